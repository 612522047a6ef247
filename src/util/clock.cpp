/*
 * Implements the monotonic clock interface with the standard steady clock and a real thread sleep.
 */
#include "util/clock.h"

#include <thread>

namespace util {
namespace {

class SystemSteadyClock : public MonotonicClock {
 public:
  std::chrono::nanoseconds Now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

MonotonicClock& SteadyClock() {
  // Built once on the first call, even when threads race.
  static SystemSteadyClock clock;
  return clock;
}

}  // namespace util
