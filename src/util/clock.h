// The wall clock in whole seconds, as the resume records, the DNS cache and
// signed links count time. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace util {

// Seconds since 1970-01-01 UTC.
inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace util
