#include "config/config.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "unit/state/scratch.h"

namespace {

constexpr const char* kKeys =
    R"("public_key":"pub","private_key":"priv","api_host":"api.example:8080","proxy_host":"proxy.example.com")";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.Path(); }

  // Writes `text` to a file in the test folder and returns its path.
  std::string Write(const std::string& text, const std::string& name = "x.cfg") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  testutil::ScratchDir scratch_;
  std::string dir_;
};

TEST_F(ConfigTest, RequiredKeysOnlyGetDefaults) {
  config::Config cfg;
  ASSERT_FALSE(config::ParseConfig(Write(std::string("{") + kKeys + "}"), cfg));
  EXPECT_EQ(cfg.public_key, "pub");
  EXPECT_EQ(cfg.private_key, "priv");
  EXPECT_EQ(cfg.api_host, "api.example:8080");
  EXPECT_EQ(cfg.proxy_host, "proxy.example.com");
  EXPECT_EQ(cfg.indicated_host, "");
  EXPECT_EQ(cfg.port, 80);
  EXPECT_EQ(cfg.threads, 20);
  EXPECT_EQ(cfg.log_level, 0);  // corrected by the entry point, not here
}

TEST_F(ConfigTest, KeysInAnyCaseAndTrailingText) {
  config::Config cfg;
  ASSERT_FALSE(
      config::ParseConfig(Write(R"({"PUBLIC_KEY":"p","Private_Key":"k","API_HOST":"a","Proxy_Host":"127.0.1:9000",
               "INDICATED_HOST":"v.local","Log_Level":4,"PORT":8080,"Threads":3,"extra":[1,2]}
             and then anything at all {)"),
                          cfg));
  EXPECT_EQ(cfg.public_key, "p");
  EXPECT_EQ(cfg.private_key, "k");
  EXPECT_EQ(cfg.api_host, "a");
  EXPECT_EQ(cfg.proxy_host, "127.0.1:9000");
  EXPECT_EQ(cfg.indicated_host, "v.local");
  EXPECT_EQ(cfg.log_level, 4);
  EXPECT_EQ(cfg.port, 8080);
  EXPECT_EQ(cfg.threads, 3);
}

TEST_F(ConfigTest, PortAndThreadsDefaults) {
  struct {
    const char* extra;
    int port;
    int64_t threads;
  } cases[] = {
      {R"("threads":999)", 80, 999},
      {R"("threads":1)", 80, 1},
      {R"("threads":1000)", 80, 20},
      {R"("threads":0)", 80, 20},
      {R"("threads":-5)", 80, 20},
      {R"("threads":-9223372036854775808)", 80, 20},
      {R"("port":65536)", 65536, 20},
      {R"("port":1)", 1, 20},
      {R"("port":0)", 80, 20},
      {R"("port":-1)", 80, 20},
      {R"("port":null,"threads":null)", 80, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    config::Config cfg;
    ASSERT_FALSE(config::ParseConfig(Write(std::string("{") + kKeys + "," + c.extra + "}"), cfg));
    EXPECT_EQ(cfg.port, c.port);
    EXPECT_EQ(cfg.threads, c.threads);
    // Only a port the file really gave counts as given (an https proxy
    // without one of its own uses 443 otherwise).
    EXPECT_EQ(cfg.port_given, std::string(c.extra).find("\"port\":") != std::string::npos && c.port != 80);
  }
}

// The log file's size in MiB (fractions too) becomes bytes; sizes and counts
// out of range are refused, at their bounds taken.
TEST_F(ConfigTest, LogFileSizeAndCount) {
  const struct {
    const char* extra;
    int64_t max_bytes;
    int64_t keep;
    const char* error;
  } cases[] = {
      {"", 64 << 20, 5, ""},
      {R"(,"log_file":"run.log","log_max_mb":0.01,"log_keep":0)", 10486, 0, ""},
      {R"(,"log_max_mb":1048576,"log_keep":1000)", int64_t{1} << 40, 1000, ""},
      {R"(,"log_max_mb":1e-9)", 1, 5, ""},
      {R"(,"log_max_mb":null,"log_keep":null)", 64 << 20, 5, ""},
      {R"(,"log_max_mb":0)", 0, 0,
       "invalid log_max_mb in the config: 0 (a size in MiB above 0 and at most 1048576, such as 64 or 0.5)"},
      {R"(,"log_max_mb":1048576.5)", 0, 0,
       "invalid log_max_mb in the config: 1.0485765e+06 (a size in MiB above 0 and at most 1048576, such as 64 "
       "or 0.5)"},
      {R"(,"log_keep":-1)", 0, 0, "invalid log_keep in the config: -1 (a count of old log files from 0 to 1000)"},
      {R"(,"log_keep":1001)", 0, 0, "invalid log_keep in the config: 1001 (a count of old log files from 0 to 1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    config::Config cfg;
    const util::Error err = config::ParseConfig(Write(std::string("{") + kKeys + c.extra + "}"), cfg);
    EXPECT_EQ(err.Message(), c.error);
    if (err) continue;
    EXPECT_EQ(cfg.log_max_bytes, c.max_bytes);
    EXPECT_EQ(cfg.log_keep, c.keep);
  }
}

TEST_F(ConfigTest, ChecksInOrderAndNameTheDefaultFile) {
  struct {
    const char* doc;
    const char* error;
  } cases[] = {
      // The key pair is checked first, even when the hosts are missing too.
      {R"({"public_key":"p"})", "invalid public_key/private_key in the config: config.cfg"},
      {R"({"private_key":"k","api_host":"a","proxy_host":"p"})",
       "invalid public_key/private_key in the config: config.cfg"},
      {R"({"public_key":"p","private_key":"k","proxy_host":"p"})", "invalid api host in the config: config.cfg"},
      {R"({"public_key":"p","private_key":"k","api_host":"","proxy_host":"p"})",
       "invalid api host in the config: config.cfg"},
      {R"({"public_key":"p","private_key":"k","api_host":"a"})", "invalid proxy host in the config: config.cfg"},
      {"null", "invalid public_key/private_key in the config: config.cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    config::Config cfg;
    EXPECT_EQ(config::ParseConfig(Write(c.doc, "other-name.json"), cfg).Message(), c.error);
  }
}

TEST_F(ConfigTest, DecodeFailures) {
  const std::string prefix = "config is invalid json format: ";
  struct {
    std::string doc;
    std::string error;  // "" = only the prefix is checked
  } cases[] = {
      {std::string("{") + kKeys + R"(,"port":"80"})",
       "json: cannot unmarshal string into field Config.port of type int"},
      {std::string("{") + kKeys + R"(,"threads":2.5})",
       "json: cannot unmarshal number 2.5 into field Config.threads of type int64"},
      {std::string("{") + kKeys + R"(,"log_level":true})",
       "json: cannot unmarshal bool into field Config.log_level of type int"},
      {std::string("{") + kKeys + R"(,"public_key":["p"]})",
       "json: cannot unmarshal array into field Config.public_key of type string"},
      {"[]", "json: cannot unmarshal array into value of type Config"},
      {"", ""},
      {"  \n", ""},
      {std::string("{") + kKeys, ""},
      {"{\"public_key\":", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    config::Config cfg;
    cfg.public_key = "untouched";
    std::string msg = config::ParseConfig(Write(c.doc), cfg).Message();
    ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_GT(msg.size(), prefix.size());
    if (!c.error.empty()) {
      EXPECT_EQ(msg.substr(prefix.size()), c.error);
    }
    EXPECT_EQ(cfg.public_key, "untouched");  // a failed read leaves the record alone
  }
}

// A PEM certificate (a throwaway CA's): the shape the ca_file check looks for.
constexpr const char* kPemCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBeDCCAR2gAwIBAgIULmdt29rWZE2bW8iVLi1njb6zgO0wCgYIKoZIzj0EAwIw\n"
    "ETEPMA0GA1UEAwwGdGVzdGNhMB4XDTI2MTIxNjA1MzUxMloXDTI2MTIxODA1MzUx\n"
    "MlowETEPMA0GA1UEAwwGdGVzdGNhMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n"
    "92qrxdnJ05IOC0AKncy0IsCayym3dax06iJ2O4Lzp2JWTH13rF7d/Roqd41SB2jP\n"
    "C7agOtEZogxjSucdb0DoraNTMFEwHQYDVR0OBBYEFHv0PAmlPg30EDhpwpJJiwZ6\n"
    "+BA0MB8GA1UdIwQYMBaAFHv0PAmlPg30EDhpwpJJiwZ6+BA0MA8GA1UdEwEB/wQF\n"
    "MAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAKihNhMXcLrR7jeT9gLq3APnJ+e8wY03\n"
    "Z7eo4aRatip8AiEAq6uEW+ePGjJRhtzM2F0nuSlW8RH+hdRZ0vJrIXAbGTo=\n"
    "-----END CERTIFICATE-----\n";

// The configuration naming `ca_file` (backslashes of a Windows path escaped
// for JSON).
std::string WithCaFile(const std::string& ca_file) {
  std::string quoted;
  for (char c : ca_file) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return std::string("{") + kKeys + R"(,"ca_file":")" + quoted + R"("})";
}

TEST_F(ConfigTest, CaFileIsReadAndChecked) {
  const std::string good = Write(kPemCertificate, "ca.pem");
  config::Config cfg;
  std::string doc = WithCaFile(good);
  doc.replace(doc.find("ca_file"), 7, "CA_File");  // keys in any letter case
  ASSERT_FALSE(config::ParseConfig(Write(doc), cfg));
  EXPECT_EQ(cfg.ca_file, good);
  EXPECT_EQ(cfg.ca_bundle, kPemCertificate) << "the bytes that were checked are the ones trusted";

  ASSERT_FALSE(config::ParseConfig(Write(std::string("{") + kKeys + R"(,"ca_file":""})"), cfg));
  EXPECT_EQ(cfg.ca_bundle, "") << "no ca_file: the system's roots";

  const std::string no_cert = "ca_file %s holds no certificate (a PEM block -----BEGIN CERTIFICATE-----)";
  const std::string body(kPemCertificate);
  static const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty.pem", "", false},
      {"text.pem", "not a certificate at all\n", false},
      {"key.pem",
       "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n",
       false},
      {"unended.pem", body.substr(0, body.find("-----END")), false},
      {"notbase64.pem", "-----BEGIN CERTIFICATE-----\nMIIB*not*base64\n-----END CERTIFICATE-----\n", false},
      {"badpad.pem", "-----BEGIN CERTIFICATE-----\nMI=A\n-----END CERTIFICATE-----\n", false},
      {"emptyblock.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", false},
      {"second.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n" + body, true},
      {"crlf.pem", "# comment\r\n" + body, true},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.text, c.name);
    config::Config out;
    out.public_key = "untouched";
    util::Error err = config::ParseConfig(Write(WithCaFile(path)), out);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    char want[512];
    std::snprintf(want, sizeof want, no_cert.c_str(), path.c_str());
    EXPECT_EQ(err.Message(), want) << c.name;
    EXPECT_EQ(out.public_key, "untouched") << c.name;
  }

  const std::string missing = dir_ + "/nope.pem";
  EXPECT_EQ(config::ParseConfig(Write(WithCaFile(missing)), cfg).Message(),
            "cannot read ca_file " + missing + ": no such file or directory");
}

// Files as Windows tools save them are read; other text that is not UTF-8
// is named as such, with where it stops being UTF-8.
TEST_F(ConfigTest, EncodingsOfTheFile) {
  const std::string doc = std::string("{") + kKeys + R"(,"indicated_host":"Jos)" + "\xc3\xa9" + R"(.local"})";
  auto utf16 = [](const std::string& ascii_or_e, bool big_endian) {
    std::string out = big_endian ? "\xfe\xff" : "\xff\xfe";
    for (size_t i = 0; i < ascii_or_e.size(); ++i) {
      unsigned unit = static_cast<unsigned char>(ascii_or_e[i]);
      if (unit == 0xc3) unit = 0xe9, ++i;  // the one non-ASCII letter of `doc`
      const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xff);
      out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  for (const std::string& raw : {doc, "\xef\xbb\xbf" + doc, utf16(doc, false), utf16(doc, true)}) {
    config::Config cfg;
    util::Error err = config::ParseConfig(Write(raw), cfg);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(cfg.indicated_host, "Jos\xc3\xa9.local");
    EXPECT_EQ(cfg.public_key, "pub");
  }

  const std::string path = Write(std::string("{") + kKeys + ",\n \"indicated_host\":\"Jos\xe9.local\"}");
  config::Config cfg;
  EXPECT_EQ(config::ParseConfig(path, cfg).Message(),
            "config file " + path +
                " is not UTF-8 text: byte 0xE9 at line 2, column 23; save it as UTF-8 (or as UTF-16 with a "
                "byte-order mark)");
  // UTF-16 without its mark: the NUL after the first character.
  const std::string unmarked = Write(utf16(doc, false).substr(2));
  EXPECT_EQ(config::ParseConfig(unmarked, cfg).Message(),
            "config file " + unmarked +
                " is not UTF-8 text: byte 0x00 at line 1, column 2; save it as UTF-8 (or as UTF-16 with a "
                "byte-order mark)");
  const std::string cut = Write(utf16(doc, false).substr(0, 9));
  EXPECT_EQ(config::ParseConfig(cut, cfg).Message(),
            "config file " + cut + " is not valid: UTF-16 text ends in the middle of a character");
  EXPECT_EQ(cfg.public_key, "") << "nothing read on a failure";
}

// A Windows path written with single backslashes in JSON ("C:\bin\free.pem")
// holds a backspace and a form feed: the message shows them escaped, with the
// hint that explains them.
TEST_F(ConfigTest, CaFilePathWithControlCharactersIsEscapedAndExplained) {
  config::Config cfg;
  const std::string doc = std::string("{") + kKeys + R"(,"ca_file":"C:\bin\free.pem"})";
  const std::string msg = config::ParseConfig(Write(doc), cfg).Message();
  const std::string shown =
      "cannot read ca_file C:\\x08in\\x0cree.pem (the path holds control characters: write backslashes as "
      "\\\\ in JSON): ";
  EXPECT_EQ(msg.substr(0, shown.size()), shown);
  EXPECT_EQ(msg.find_first_of("\x08\x0c"), std::string::npos) << msg;
}

TEST_F(ConfigTest, FilesThatCannotBeRead) {
  config::Config cfg;
  std::string missing = dir_ + "/nope.cfg";
  EXPECT_EQ(config::ParseConfig(missing, cfg).Message(), "open " + missing + ": no such file or directory");
#ifdef _WIN32
  // The C runtime of Windows opens no folder: its reason is the one for access.
  EXPECT_EQ(config::ParseConfig(dir_, cfg).Message(), "open " + dir_ + ": permission denied");
#else
  // Refused at the open, as anything that is not a regular file is.
  EXPECT_EQ(config::ParseConfig(dir_, cfg).Message(), "open " + dir_ + ": is a directory");
#endif
}

}  // namespace
