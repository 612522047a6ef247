/*
 * Checks how the text of proxy_host becomes an address, a port and a Host name. The address
 * pattern decides the path: text that matches needs no lookup but does need indicated_host as its
 * Host, while a name is looked up and lends its tail to the vault's host name. Lookups go through
 * a dnscache::Cache, which the table test fills from a recording FakeResolver, so it can tell a
 * lookup from a bypass. The last test passes no cache and so depends on the resolver of the
 * machine it runs on.
 */
#include "service/endpoints.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <limits>
#include <vector>

namespace service {
namespace {

TEST(AddressPattern, MatchesWholeTextWithLooseDots) {
  static const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},
      {"10.1.2.3:81", true},
      {"http://172.16.0.9", true},
      {"https://172.16.0.9:8080", true},
      {"http://https://172.16.0.9", true},  // both optional prefixes, in that order
      {"127x0y0z1", true},                  // the dots match any character
      {"127.1:8080", true},                 // ... so a shortened address matches too
      {"8.8.8.8", false},                   // the first number needs two or three digits
      {"01.2.3.4", false},
      {"1000.2.3.4", false},
      {"10.1.2.3:123456", false},
      {"10.1.2.3:", false},
      {"10.1.2.3/path", false},
      {" 10.1.2.3", false},
      {"https://http://10.1.2.3", false},
      {"127.0.1:8080", false},  // what the local tests use as a name
      {"proxy.example.com", false},
      {"", false},
  };
  // A pattern that failed to compile is reported here with its own error, before the rows produce
  // misleading mismatches.
  ASSERT_TRUE(Ipreg().ok()) << Ipreg().error();
  for (const auto& c : cases) EXPECT_EQ(MatchesAddressPattern(c.text), c.want) << c.text;
}

TEST(VaultHostName, DerivesVaultHostName) {
  static const struct {
    const char* proxy_host;
    const char* indicated_host;
    const char* want_host;
    const char* want_err;
  } cases[] = {
      {"proxy.example.com", "", "v.example.com", ""},
      {"proxy.example.com:8080", "", "v.example.com:8080", ""},
      {"http://proxy.example.com", "", "v.example.com", ""},
      {"8.8.8.8", "", "v.8.8.8", ""},
      {"127.0.1:8080", "", "v.0.1:8080", ""},
      {"10.0.0.5:81", "vault.local", "vault.local", ""},
      {"http://10.0.0.5", "vault.local", "vault.local", ""},
      {"10.0.0.5:81", "", "", "host is IP,then should use indicated_host"},
      {"localhost:8080", "", "", "invalid proxy_host in config"},
      {"", "", "", "invalid proxy_host in config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_host);
    config::Config config;
    config.proxy_host = c.proxy_host;
    config.indicated_host = c.indicated_host;
    // The rows that fail want an empty host, so this old value shows that a failure clears the
    // output.
    std::string host = "stale";
    util::Error err = VaultHostName("v", config, host);
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_EQ(host, c.want_host);
  }
}

// A resolver that records its calls and answers from a fixed table.
struct FakeResolver {
  std::vector<std::string> calls;
  util::Error operator()(const std::string& name, std::vector<std::string>& out) {
    calls.push_back(name);
    if (name == "proxy.example.com") {
      out = {"192.0.2.7"};
      return {};
    }
    // The text carries the name exactly as it was asked, which lets the failing rows show that the
    // port was cut off before the lookup.
    return util::Error("lookup " + name + ": no such host");
  }
};

TEST(QueryIPWithCache, AddressesNamesAndPorts) {
  static const struct {
    const char* domain;
    const char* want_addr;
    int32_t want_port;
    const char* want_err;
    bool resolves;
  } cases[] = {
      {"10.0.0.5:81", "10.0.0.5", 81, "", false},
      {"http://10.0.0.5", "10.0.0.5", 0, "", false},
      {"https://10.0.0.5:443", "10.0.0.5", 443, "", false},
      {"http://https://10.0.0.5:9", "10.0.0.5", 9, "", false},
      {"proxy.example.com", "192.0.2.7", 0, "", true},
      {"http://proxy.example.com:8080", "192.0.2.7", 8080, "", true},
      {"proxy.example.com:http", "192.0.2.7", 0, "", true},  // not a number: 0
      {"proxy.example.com:-5", "192.0.2.7", -5, "", true},   // caller falls back on port < 1
      {"proxy.example.com:+7", "192.0.2.7", 7, "", true},
      {"proxy.example.com:99999999999", "192.0.2.7", std::numeric_limits<int32_t>::max(), "", true},
      {"proxy.example.com:-99999999999", "192.0.2.7", std::numeric_limits<int32_t>::min(), "", true},
      {"8.8.8.8", "", -1, "lookup 8.8.8.8: no such host", true},  // a name, not an address
      {"nowhere.invalid:80", "", -1, "lookup nowhere.invalid: no such host", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    FakeResolver fake;
    // Each row gets its own cache. With a shared one, the second row for proxy.example.com could
    // be answered from memory and the count of resolver calls would be wrong.
    dnscache::Cache cache(
        300, 100, [&fake](const std::string& n, std::vector<std::string>& o) { return fake(n, o); },
        [] { return int64_t{1000}; });
    // Neither start value is wanted by a row, so both outputs must be written: a failed lookup
    // gives "" and -1, a missing port gives 0.
    std::string addr = "stale";
    int32_t port = 12345;
    util::Error err = QueryIPWithCache(c.domain, addr, port, cache);
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_EQ(addr, c.want_addr);
    EXPECT_EQ(port, c.want_port);
    // One call for a name, none for an address that the pattern accepts.
    EXPECT_EQ(fake.calls.size(), c.resolves ? 1u : 0u);
  }
}

TEST(QueryIPWithCache, ProcessCacheUsesSystemResolver) {
  // "127.0.1" is no address to the pattern; the system resolver reads it as 127.0.0.1.
  std::string addr;
  int32_t port = 0;
  util::Error err = QueryIPWithCache("127.0.1:8080", addr, port);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(addr, "127.0.0.1");
  EXPECT_EQ(port, 8080);
}

}  // namespace
}  // namespace service
