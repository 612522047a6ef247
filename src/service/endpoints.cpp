#include "service/endpoints.h"

#include <re2/re2.h>

#include <limits>

namespace service {
namespace {

// Signed 32-bit decimal with an optional sign: 0 for anything that is not
// such a number, the nearest 32-bit limit for a number out of range.
int32_t ParsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  int64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (!overflow) {
      value = value * 10 + (c - '0');
      if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) overflow = true;
    }
  }
  if (negative) {
    if (overflow || -value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(-value);
  }
  if (overflow || value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

util::Error PatternError() { return util::Error("bad address pattern: " + Ipreg().error()); }

}  // namespace

const re2::RE2& Ipreg() {
  // Compiled once; C++ makes the first-use construction thread-safe and a
  // compiled RE2 is safe to share between threads. Never destroyed, like the
  // DNS cache and the shared client: a worker thread still sending when main
  // returns must not meet a pattern torn down by the exit handlers.
  static const re2::RE2* re = new re2::RE2(kIpportPattern);
  return *re;
}

bool MatchesAddressPattern(std::string_view text) {
  // The pattern carries its own anchors; a partial match is a whole match.
  return Ipreg().ok() && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), Ipreg());
}

util::Error VaultHostName(std::string_view vault, const config::Config& config, std::string& host) {
  host.clear();
  if (!Ipreg().ok()) return PatternError();
  if (MatchesAddressPattern(config.proxy_host)) {
    if (config.indicated_host.empty()) return util::Error("host is IP,then should use indicated_host");
    host = config.indicated_host;
    return {};
  }
  size_t dot = config.proxy_host.find('.');
  if (dot == std::string::npos) return util::Error("invalid proxy_host in config");
  host = std::string(vault) + config.proxy_host.substr(dot);
  return {};
}

util::Error QueryIPWithCache(std::string_view domain, std::string& address, int32_t& port, dnscache::Cache& cache) {
  address.clear();
  port = -1;
  if (domain.size() > 7 && domain.starts_with("http://")) domain.remove_prefix(7);
  if (domain.size() > 8 && domain.starts_with("https://")) domain.remove_prefix(8);
  if (!Ipreg().ok()) return PatternError();

  std::string_view hostpart = domain;
  int32_t parsed_port = 0;
  size_t colon = domain.find(':');
  if (colon != std::string_view::npos) {
    hostpart = domain.substr(0, colon);
    parsed_port = ParsePort(domain.substr(colon + 1));
  }
  if (MatchesAddressPattern(domain)) {
    address = std::string(hostpart);
    port = parsed_port;
    return {};
  }
  std::string picked;
  if (util::Error err = cache.GetOne(hostpart, picked)) return err;
  address = std::move(picked);
  port = parsed_port;
  return {};
}

util::Error QueryIPWithCache(std::string_view domain, std::string& address, int32_t& port) {
  return QueryIPWithCache(domain, address, port, dnscache::ProcessCache());
}

}  // namespace service
