// The signatures the emulator checks: the storage proxy's and the gateway's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth.h"
#include "codec.h"
#include "util/strings.h"

namespace emu {
namespace {

// Checks both places a proxy signature can travel in, the Authorization header and the query. The
// tests share two accounts and a fixed clock, so the expiry rows do not depend on the time of the
// run.
class ProxyAuth : public ::testing::Test {
 protected:
  // The second account makes a signature possible that comes from a real key but not from that of
  // the public key named beside it.
  Accounts accounts_{std::vector<Account>{{"pub", "secret"}, {"other", "other-secret"}}};
  const int64_t now_ = 1700000000;

  // Builds the text to sign from method, content type and resource, with an empty line after each
  // of the first two. An empty content type keeps its place, so a plain GET signs
  // "GET\n\n\n\n/v/a".
  static std::string Sign(const std::string& key, const std::string& method, const std::string& ctype,
                          const std::string& resource) {
    return ProxySignature(key, method + "\n\n" + ctype + "\n\n" + resource);
  }
  AuthResult HeaderForm(const std::string& method, const std::string& ctype, const std::string& resource,
                        const std::string& auth) {
    HeaderList h = {{"authorization", auth}};
    // An empty type sends no header at all, so the verifier must treat a missing content type as
    // an empty one when it rebuilds the text.
    if (!ctype.empty()) h.emplace_back("content-type", ctype);
    return VerifyProxy(accounts_, method, h, {}, resource, false, now_);
  }
};

TEST_F(ProxyAuth, HeaderFormChecksEverySignedPart) {
  // The resource is signed in decoded form, with a plain blank in the name.
  const std::string good = "Quorix pub:" + Sign("secret", "PUT", "text/plain", "/v/a b/c.txt");
  // A 20-byte digest takes 28 characters in padded Base64.
  EXPECT_EQ(good.size(), std::string("Quorix pub:").size() + 28);
  AuthResult ok = HeaderForm("PUT", "text/plain", "/v/a b/c.txt", good);
  EXPECT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(ok.public_key, "pub");

  static const struct {
    const char* name;
    std::string method, ctype, resource, auth;
  } refused[] = {
      {"other method", "POST", "text/plain", "/v/a b/c.txt", good},
      {"other content type", "PUT", "", "/v/a b/c.txt", good},
      {"other archive", "PUT", "text/plain", "/v/a b/c.tx", good},
      {"other vault", "PUT", "text/plain", "/w/a b/c.txt", good},
      {"other account's key", "PUT", "text/plain", "/v/a b/c.txt",
       "Quorix pub:" + Sign("other-secret", "PUT", "text/plain", "/v/a b/c.txt")},
      {"unknown public key", "PUT", "text/plain", "/v/a b/c.txt",
       "Quorix nobody:" + Sign("secret", "PUT", "text/plain", "/v/a b/c.txt")},
      {"wrong scheme", "PUT", "text/plain", "/v/a b/c.txt",
       "Basic pub:" + Sign("secret", "PUT", "text/plain", "/v/a b/c.txt")},
      {"no colon", "PUT", "text/plain", "/v/a b/c.txt", "Quorix pub"},
  };
  // Each row changes one thing against the accepted request, so a refusal shows that this one part
  // is really checked.
  for (const auto& c : refused) {
    AuthResult r = HeaderForm(c.method, c.ctype, c.resource, c.auth);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.message.empty()) << c.name;
  }
}

TEST_F(ProxyAuth, QueryFormOnlyForDownloadsAndUntilExpiry) {
  // Signed without the expiry and used in every row of the table, so only Expires and the
  // permission for the query form decide the result.
  const std::string sig = Sign("secret", "GET", "", "/v/a");
  auto query = [&](const std::string& expires) {
    QueryParams q = {{"QuorixPublicKey", "pub"}, {"Signature", sig}};
    if (!expires.empty()) q.emplace_back("Expires", expires);
    return q;
  };
  static const struct {
    const char* name;
    // The clock stands at 1700000000. That very second is still accepted and 1699999999 is not;
    // text that is no number is refused, not taken as no expiry.
    std::string expires;
    bool allowed;
    bool want;
  } cases[] = {
      {"no expiry", "", true, true},
      {"expires later", "1700000100", true, true},
      {"expires this second", "1700000000", true, true},
      {"expired", "1699999999", true, false},
      {"expiry not a number", "soon", true, false},
      {"query form not allowed", "", false, false},
  };
  for (const auto& c : cases) {
    AuthResult r = VerifyProxy(accounts_, "GET", {}, query(c.expires), "/v/a", c.allowed, now_);
    EXPECT_EQ(r.ok, c.want) << c.name << ": " << r.message;
  }
  EXPECT_FALSE(VerifyProxy(accounts_, "GET", {}, {}, "/v/a", true, now_).ok) << "unsigned";
}

TEST(GatewayAuth, SortedParametersThenPrivateKey) {
  // Given out of order on purpose. Sorted by name, each name is joined to its value without
  // separators and the private key comes last, so "a" with "z" ends up as "az" just before "sk".
  QueryParams q = {{"Offset", "0"}, {"Action", "DescribeVault"}, {"Limit", "20"}, {"PublicKey", "pk"}, {"a", "z"},
                   {"Zed", "y"}};
  // Names in byte order: upper case before lower case.
  std::string digest = Sha1Raw("ActionDescribeVaultLimit20Offset0PublicKeypkZedyazsk");
  std::string want = util::HexLower(digest);
  EXPECT_EQ(GatewaySignature(q, "sk"), want);

  Accounts accounts(std::vector<Account>{{"pk", "sk"}});
  // The signature was computed before this parameter existed, so verification has to leave
  // Signature out when it rebuilds the text.
  q.emplace_back("Signature", want);
  EXPECT_TRUE(VerifyGateway(accounts, q).ok);
  // Swaps the first hex digit for one that surely differs: a 0 becomes 1, anything else becomes 0.
  q.back().second[0] = q.back().second[0] == '0' ? '1' : '0';
  EXPECT_FALSE(VerifyGateway(accounts, q).ok);
  EXPECT_FALSE(VerifyGateway(accounts, {{"Action", "DescribeVault"}, {"PublicKey", "pk"}}).ok);
}

}  // namespace
}  // namespace emu
