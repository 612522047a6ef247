// Addressing of storage-proxy requests: the per-vault host name that goes
// into the Host header, and the address and port the connection goes to.
//
// Errors are kLocal: a configuration that names no usable host, or a name
// the resolver cannot answer for.
//
// All functions are safe to call from any thread: the address pattern is
// compiled once (on first use) and the DNS cache locks itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "dnscache/dns_cache.h"
#include "util/error.h"

namespace re2 {
class RE2;
}

namespace service {

// The address pattern, exact. Its dots are not escaped (each matches any
// one character) and the first number needs two or three digits, so
// "10.1.2.3:81" and "http://172.16.0.9" match while "8.8.8.8" does not and
// is treated as a name.
inline constexpr const char* kIpportPattern =
    "^(http://)?(https://)?[1-9][0-9]{1,2}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}(?::[0-9]{1,5})?$";

// The compiled address pattern `ipreg`, built on first use. Check ok() before
// matching; its error() is the compile failure.
const re2::RE2& Ipreg();

// True when `text` as a whole matches the address pattern.
bool MatchesAddressPattern(std::string_view text);

// The vault's host name for the Host header, into `host`:
// - proxy_host (exactly as configured) matches the address pattern:
//   indicated_host, or the error "host is IP,then should use indicated_host"
//   when that is empty;
// - otherwise the vault name followed by proxy_host from its first "." on
//   (so a ":port" at the end stays), or "invalid proxy_host in config" when
//   proxy_host holds no ".".
util::Error VaultHostName(std::string_view vault, const config::Config& config, std::string& host);

// Turns a proxy_host text into the address and port to connect to.
// A leading "http://" and then "https://" are dropped (each only when more
// follows). The port is what follows the first ":" read as a signed 32-bit
// decimal (0 when it is not a number, clamped to the 32-bit range when
// too large), or 0 without a ":". When the text matches the address pattern
// the host part is returned as it is; otherwise the host part is resolved
// through `cache` (GetOne), whose error is returned. On failure `address` is
// "" and `port` -1.
// Callers use the configured port when `port` is below 1.
util::Error QueryIPWithCache(std::string_view domain, std::string& address, int32_t& port, dnscache::Cache& cache);
// As above, with the process-wide cache dnscache::ProcessCache().
util::Error QueryIPWithCache(std::string_view domain, std::string& address, int32_t& port);

}  // namespace service
