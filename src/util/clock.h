// Clocks: the wall clock in whole seconds, as the resume records, the DNS
// cache and signed links count time; and the monotonic clock that code which
// measures or waits for a time takes as a parameter, so that a test can hand
// in one whose time moves only when the test says.
#pragma once

#include <chrono>
#include <cstdint>

namespace util {

// Seconds since 1970-01-01 UTC. Safe from any thread.
inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A monotonic time source that can also wait. The system's clock really
// sleeps; a test's clock moves its own time on instead.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Time since an arbitrary fixed origin; never decreases.
  virtual std::chrono::nanoseconds Now() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

// The system's steady clock (thread-safe).
MonotonicClock& SteadyClock();

}  // namespace util
