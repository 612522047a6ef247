// A small in-memory name -> addresses cache in front of the system resolver.
//
// The program keeps one process-wide cache (ProcessCache(), TTL 300 s, at most
// 100 names). One lock is held around a whole look-up, resolver call
// included, so threads that ask for the same new name at the same moment
// wait for one resolution and then share its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace dnscache {

// Lifetime of a cached name in seconds, and the most names held at once.
inline constexpr int64_t kTtl = 300;
inline constexpr int64_t kMaxItems = 100;

// Resolves `name` into the texts of all its addresses (at least one on
// success). Must be safe to call from any thread.
using Resolver = std::function<util::Error(const std::string& name, std::vector<std::string>& addrs)>;
// The current Unix time in whole seconds.
using Clock = std::function<int64_t()>;

// The system resolver (platform::ResolveIPv4): IPv4 addresses only, since the request URL joins
// address and port with ":". Thread-safe.
util::Error SystemResolve(const std::string& name, std::vector<std::string>& addrs);

class Cache {
 public:
  // An empty cache. `resolver` and `clock` default to the system's; tests
  // replace them to control answers and time.
  Cache(int64_t ttl, int64_t max_item, Resolver resolver = SystemResolve, Clock clock = util::UnixNow);

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // All addresses of `domain` (a leading "http://" is dropped first when
  // more follows it). Answers from the cache while the current time is
  // below the entry's expiry; otherwise drops the entry, resolves, and on
  // success stores the answer for TTL seconds, first evicting the entry
  // that expires first when MaxItem names are held. On a resolver failure,
  // or an answer without addresses ("lookup NAME: no such host"), returns the
  // error (kLocal) and caches nothing. Thread-safe: the whole call runs under
  // one lock.
  util::Error GetAll(std::string_view domain, std::vector<std::string>& addrs);

  // One address of `domain`, picked uniformly at random from GetAll's list
  // with the process-wide generator (fixed seed: every run makes the same
  // sequence of picks). Thread-safe.
  util::Error GetOne(std::string_view domain, std::string& addr);

  int64_t Ttl() const { return ttl_; }
  int64_t MaxItem() const { return max_item_; }

 private:
  // Drops the entry with the smallest expiry; among equal expiries the one
  // whose name sorts first. No-op when empty. Caller holds mu_.
  void DeleteOldestItem();

  const int64_t ttl_;
  const int64_t max_item_;
  Resolver resolve_;
  Clock now_;

  std::mutex mu_;
  // protected by mu_:
  std::map<std::string, std::vector<std::string>> domain_to_ips_;
  std::map<std::string, int64_t> domain_to_expiry_;
};

// The process-wide cache (TTL kTtl, MaxItem kMaxItems, system
// resolver and clock), created on first use and kept until exit.
// Thread-safe, including the first call.
Cache& ProcessCache();

}  // namespace dnscache
