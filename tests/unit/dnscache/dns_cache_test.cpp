#include "dnscache/dns_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace dnscache {
namespace {

// A cache whose clock and resolver the test controls. The resolver answers
// "<name>-addr" for every name not in `failing` and counts calls per name.
struct Fixture {
  int64_t now = 1000;
  std::map<std::string, int> calls;
  std::set<std::string> failing;
  std::map<std::string, std::vector<std::string>> answers;
  Cache cache;

  explicit Fixture(int64_t max_item = kMaxItems)
      : cache(
            kTtl, max_item,
            [this](const std::string& name, std::vector<std::string>& out) -> util::Error {
              ++calls[name];
              if (failing.count(name)) return util::Error("lookup " + name + ": no such host");
              auto it = answers.find(name);
              out = it != answers.end() ? it->second : std::vector<std::string>{name + "-addr"};
              return {};
            },
            [this] { return now; }) {}

  std::vector<std::string> Get(const std::string& name) {
    std::vector<std::string> out;
    util::Error err = cache.GetAll(name, out);
    EXPECT_FALSE(err) << name << ": " << err.Message();
    return out;
  }
};

TEST(Cache, AnswersFromMemoryUntilExpiry) {
  Fixture f;
  EXPECT_EQ(f.Get("a.example"), std::vector<std::string>{"a.example-addr"});
  f.now += kTtl - 1;
  f.Get("a.example");
  EXPECT_EQ(f.calls["a.example"], 1);
  f.now += 1;  // expiry reached: resolved again
  f.Get("a.example");
  EXPECT_EQ(f.calls["a.example"], 2);
  f.Get("http://a.example");  // the scheme is dropped before the look-up
  EXPECT_EQ(f.calls["a.example"], 2);
}

TEST(Cache, FailureCachesNothing) {
  Fixture f;
  f.Get("a.example");
  f.now += kTtl;
  f.failing.insert("a.example");
  std::vector<std::string> out = {"stale"};
  util::Error err = f.cache.GetAll("a.example", out);
  EXPECT_EQ(err.Message(), "lookup a.example: no such host");
  // The expired answer was dropped, not kept as a fallback, and the next
  // look-up asks the resolver again.
  f.failing.clear();
  f.Get("a.example");
  EXPECT_EQ(f.calls["a.example"], 3);
}

TEST(Cache, EvictsTheEntryThatExpiresFirst) {
  Fixture f(3);
  f.Get("c.example");  // expires 1300
  f.now += 1;
  f.Get("a.example");  // 1301
  f.now += 1;
  f.Get("b.example");  // 1302
  f.Get("d.example");  // full: c goes, although it sorts after a
  f.Get("a.example");
  f.Get("b.example");
  f.Get("d.example");
  EXPECT_EQ(f.calls["a.example"] + f.calls["b.example"] + f.calls["d.example"], 3);
  f.Get("c.example");  // resolved again; pushes out a (1301)
  EXPECT_EQ(f.calls["c.example"], 2);
  f.Get("b.example");
  EXPECT_EQ(f.calls["b.example"], 1);
  f.Get("a.example");
  EXPECT_EQ(f.calls["a.example"], 2);
}

TEST(Cache, EqualExpiriesDropTheFirstNameInOrder) {
  Fixture f(2);
  f.Get("b.example");
  f.Get("a.example");  // same second as b
  f.Get("z.example");  // a goes: first of the two equal expiries in name order
  f.Get("b.example");
  EXPECT_EQ(f.calls["b.example"], 1);
  f.Get("a.example");
  EXPECT_EQ(f.calls["a.example"], 2);
}

TEST(Cache, GetOnePicksEveryAddressAndOnlyThose) {
  Fixture f;
  f.answers["m.example"] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string addr;
    ASSERT_FALSE(f.cache.GetOne("m.example", addr));
    seen.insert(addr);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(f.calls["m.example"], 1);

  f.failing.insert("bad.example");
  std::string addr;
  EXPECT_EQ(f.cache.GetOne("bad.example", addr).Message(), "lookup bad.example: no such host");
}

TEST(Cache, ConcurrentFirstLookupsShareOneResolution) {
  std::atomic<int> calls{0};
  Cache cache(kTtl, kMaxItems, [&calls](const std::string&, std::vector<std::string>& out) {
    ++calls;
    // Keeps the resolution open while the other threads arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out = {"192.0.2.9"};
    return util::Error();
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::string addr;
      if (!cache.GetOne("shared.example", addr) && addr == "192.0.2.9") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(calls.load(), 1);
}

TEST(SystemResolve, ResolvesLocalNamesToIPv4) {
  static const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"localhost", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},  // the shortened form the local tests use
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> addrs;
    util::Error err = SystemResolve(c.name, addrs);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), c.want), addrs.end()) << c.name;
    for (const auto& a : addrs) EXPECT_EQ(a.find(':'), std::string::npos) << a;  // no IPv6
  }
  EXPECT_EQ(&ProcessCache(), &ProcessCache());
  EXPECT_EQ(ProcessCache().Ttl(), 300);
  EXPECT_EQ(ProcessCache().MaxItem(), 100);
}

}  // namespace
}  // namespace dnscache
