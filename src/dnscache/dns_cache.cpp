#include "dnscache/dns_cache.h"

#include <chrono>
#include <iterator>
#include <random>
#include <utility>

#include "platform/resolver.h"

namespace dnscache {
namespace {

// One generator for the whole process, never seeded from outside, so that
// every run picks the same sequence of addresses (as an unseeded
// generator does). Guarded by its own lock: GetOne picks after GetAll has
// released the cache's lock.
std::mt19937_64& Generator(std::unique_lock<std::mutex>& lock) {
  static std::mutex mu;
  static std::mt19937_64 gen(1);
  lock = std::unique_lock<std::mutex>(mu);
  return gen;
}

std::string_view DropHttp(std::string_view name) {
  constexpr std::string_view kHttp = "http://";
  if (name.size() > kHttp.size() && name.substr(0, kHttp.size()) == kHttp) name.remove_prefix(kHttp.size());
  return name;
}

}  // namespace

util::Error SystemResolve(const std::string& name, std::vector<std::string>& addrs) {
  return platform::ResolveIPv4(name, addrs);
}

Cache::Cache(int64_t ttl, int64_t max_item, Resolver resolver, Clock clock)
    : ttl_(ttl), max_item_(max_item), resolve_(std::move(resolver)), now_(std::move(clock)) {}

util::Error Cache::GetAll(std::string_view domain, std::vector<std::string>& addrs) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string name(DropHttp(domain));

  auto it = domain_to_ips_.find(name);
  if (it != domain_to_ips_.end()) {
    if (now_() < domain_to_expiry_[name]) {
      addrs = it->second;
      return {};
    }
    domain_to_ips_.erase(it);
    domain_to_expiry_.erase(name);
  }

  std::vector<std::string> fresh;
  if (util::Error err = resolve_(name, fresh)) return err;
  if (fresh.empty()) return util::Error("lookup " + name + ": no such host");

  if (static_cast<int64_t>(domain_to_ips_.size()) >= max_item_) DeleteOldestItem();
  domain_to_expiry_[name] = now_() + ttl_;
  addrs = fresh;
  domain_to_ips_[name] = std::move(fresh);
  return {};
}

util::Error Cache::GetOne(std::string_view domain, std::string& addr) {
  std::vector<std::string> all;
  if (util::Error err = GetAll(domain, all)) return err;
  std::unique_lock<std::mutex> lock;
  std::mt19937_64& gen = Generator(lock);
  std::uniform_int_distribution<size_t> pick(0, all.size() - 1);
  addr = all[pick(gen)];
  return {};
}

void Cache::DeleteOldestItem() {
  if (domain_to_expiry_.empty()) return;
  auto oldest = domain_to_expiry_.begin();
  for (auto it = std::next(oldest); it != domain_to_expiry_.end(); ++it) {
    if (it->second < oldest->second) oldest = it;
  }
  domain_to_ips_.erase(oldest->first);
  domain_to_expiry_.erase(oldest);
}

Cache& ProcessCache() {
  // Built on first use; C++ guarantees one construction even when several
  // threads arrive at once. Never destroyed, so worker threads still
  // running at exit cannot meet a dead cache.
  static Cache* cache = new Cache(kTtl, kMaxItems);
  return *cache;
}

}  // namespace dnscache
