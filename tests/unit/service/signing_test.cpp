// Signature vectors: every expected value was computed outside this code
// (openssl dgst -sha1 -hmac ... | base64, sha1sum, Python's hmac module).
#include "service/signing.h"

#include <gtest/gtest.h>

#include "http/url.h"

namespace service {
namespace {

config::Config Keys() {
  config::Config c;
  c.public_key = "pk";
  c.private_key = "sk";
  return c;
}

TEST(SignatureProxy, KnownVectors) {
  static const struct {
    const char* name;
    const char* method;
    const char* md5;
    const char* date;
    const char* mime;
    const char* resource;
    const char* key;
    HeaderMap headers;
    const char* want;
  } cases[] = {
      // "DELETE\n\n\n\n/v/a/b.txt": the archive's "/" is signed as it is.
      {"delete", "DELETE", "", "", "", "/v/a/b.txt", "secretkey", {}, "WjkNxzqM7P4Vw32UCpA6XyK3zpM="},
      // A multipart part: the content type stands before the (empty) date.
      {"part",
       "PUT",
       "",
       "",
       "application/octet-stream",
       "/v/big.bin",
       "secretkey",
       {},
       "OlP2f3Crdv93ncIDN8tf4/eDyNc="},
      // A listing: nothing after the vault's slash.
      {"listing", "POST", "", "", "", "/v/", "secretkey", {}, "bYz+fYbHEA1vl+cN1iXkk2TRpZM="},
      // The resource is never escaped, even where the URL path is.
      {"blank in name", "PUT", "", "", "", "/v/dir/file name.txt", "secretkey", {}, "/ctGaDNorJQcvPzyqmOgWChMX48="},
      // Every field filled in, headers in mixed case with blanks around values.
      {"all fields",
       "GET",
       "abc",
       "Thu",
       "text/plain",
       "/r",
       "secretkey",
       {{"X-Quorix-B", " 2 "}, {"x-quorix-a", "1"}},
       "9m0fGEcsuaIGhPbk0tlynXC4OUQ="},
      // An empty private key is still a key (of no bytes).
      {"empty key", "GET", "", "", "", "/v/k", "", {}, "dT4IwrfpyKd0qa1+5k6ED3K1QeM="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sig;
    util::Error err = SignatureProxy(c.method, c.md5, c.date, c.mime, c.resource, c.key, c.headers, sig);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(sig, c.want);
    EXPECT_EQ(sig.size(), 28u);
    EXPECT_EQ(sig.find('='), 27u);  // exactly one "=", at the end
  }
}

TEST(CanonicalizedQuorixHeaders, LowerCasesTrimsAndSorts) {
  HeaderMap headers = {{"X-Quorix-Zeta", "\t z value \r\n"}, {"x-quorix-alpha", "a"}, {"X-QUORIX-MID", ""}};
  const HeaderMap before = headers;
  EXPECT_EQ(CanonicalizedQuorixHeaders(headers), "x-quorix-alpha:a\nx-quorix-mid:\nx-quorix-zeta:z value\n");
  EXPECT_EQ(headers, before);
  EXPECT_EQ(CanonicalizedQuorixHeaders({}), "");
}

TEST(SignatureApiGateway, SortsNamesByteWiseAndAppendsKey) {
  // sha1("ActionDescribeVaultLimit20Offset0PublicKeypksk")
  EXPECT_EQ(
      SignatureApiGateway(Keys(), {{"Offset", "0"}, {"PublicKey", "pk"}, {"Action", "DescribeVault"}, {"Limit", "20"}}),
      "f8563211d86d14ee77dd18003c3e99371b67b833");
  // Upper-case names sort before lower-case ones: sha1("PublicKeypkZeta1alpha2sk").
  EXPECT_EQ(SignatureApiGateway(Keys(), {{"alpha", "2"}, {"Zeta", "1"}, {"PublicKey", "pk"}}),
            "b970dbe4e231d6d4c357639158ab2768c9052130");
}

TEST(GenApiUrl, BuildsSignedUrl) {
  static const struct {
    const char* api_host;
    const char* want_prefix;  // everything before the query
  } cases[] = {
      {"api.example.com", "http://api.example.com/?"},
      {"api.example.com:8080", "http://api.example.com:8080/?"},
      {"http://gw.example.com:8080/api", "http://gw.example.com:8080/api/?"},
      // Used as it is: not "http://https://...".
      {"https://gw.example.com/api", "https://gw.example.com/api/?"},
      // The path is decoded and escaped again.
      {"http://gw/a%20b", "http://gw/a%20b/?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_host);
    config::Config config = Keys();
    config.api_host = c.api_host;
    QueryMap query = {{"Action", "DescribeVault"}, {"Limit", "20"}, {"Offset", "0"}};
    std::string url;
    util::Error err = GenApiUrl(config, query, url);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(url, std::string(c.want_prefix) +
                       "Action=DescribeVault&Limit=20&Offset=0&PublicKey=pk"
                       "&Signature=f8563211d86d14ee77dd18003c3e99371b67b833");
    // The caller's map gains the public key, not the signature.
    EXPECT_EQ(query.at("PublicKey"), "pk");
    EXPECT_EQ(query.count("Signature"), 0u);
  }
}

TEST(GenApiUrl, SignsRawValuesAndEscapesThemInTheQuery) {
  config::Config config = Keys();
  config.api_host = "gw";
  QueryMap query = {{"Action", "CreateVault"}, {"VaultName", "my vault/1"}};
  std::string url;
  ASSERT_FALSE(GenApiUrl(config, query, url));
  // sha1("ActionCreateVaultPublicKeypkVaultNamemy vault/1sk")
  EXPECT_EQ(url,
            "http://gw/?Action=CreateVault&PublicKey=pk"
            "&Signature=6c1513549f1d67eae3cb8eda8869e54aec18a119&VaultName=my+vault%2F1");
}

TEST(GenApiUrl, BadBaseIsAnError) {
  static const struct {
    const char* api_host;
    const char* want;
  } cases[] = {
      {"gw example", "parse \"http://gw example\": invalid character \" \" in host name"},
      {"gw:80x", "parse \"http://gw:80x\": invalid port \":80x\" after host"},
      {"gw/%zz", "parse \"http://gw/%zz\": invalid URL escape \"%zz\""},
      {"gw\n", "parse \"http://gw\\x0a\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_host);
    config::Config config = Keys();
    config.api_host = c.api_host;
    QueryMap query;
    std::string url;
    util::Error err = GenApiUrl(config, query, url);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(UrlEncoding, PathKeepsSeparatorsAndEscapesTheRest) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/dir/file name.txt", "/dir/file%20name.txt"},
      {"/a?b#c%d", "/a%3Fb%23c%25d"},
      {"/-_.~$&+,/:;=@", "/-_.~$&+,/:;=@"},
      {"/\xc3\xa9t\xc3\xa9", "/%C3%A9t%C3%A9"},
      {"/\"<>\\^`{|}!'()*", "/%22%3C%3E%5C%5E%60%7B%7C%7D%21%27%28%29%2A"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::EscapePath(c.in), c.want) << c.in;
}

TEST(UrlEncoding, QueryFormSortsAndEscapes) {
  EXPECT_EQ(http::EscapeQuery("a b+c/d~e_f.g-h&=%\xff"), "a+b%2Bc%2Fd~e_f.g-h%26%3D%25%FF");
  EXPECT_EQ(http::EncodeQuery({{"b", "2"}, {"B", "1"}, {"a b", "x y"}, {"", ""}}), "=&B=1&a+b=x+y&b=2");
  EXPECT_EQ(http::EncodeQuery({}), "");
}

}  // namespace
}  // namespace service
