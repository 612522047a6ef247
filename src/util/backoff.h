// Pauses between the attempts of a request or an upload.
//
// After a failure that another attempt may not meet (Error::Transient: a
// transport failure, a 5xx reply, and for some callers a 408) the next attempt
// waits, so that a service that is restarting or shedding load gets time to
// recover: 100 ms after the first failure, doubling after each further one,
// never more than 2 s. A busy lock is not such a failure and is not paused
// for.
//
//   util::Backoff pause;
//   for (int attempt = 0; attempt < kMax; ++attempt) {
//     err = Attempt();
//     if (!err.Transient()) break;
//     pause.Wait();
//   }
//
// Thread safety: one Backoff per retry loop; no shared state.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace util {

class Backoff {
 public:
  using Duration = std::chrono::milliseconds;
  using Sleeper = std::function<void(Duration)>;

  static constexpr Duration kFirst = std::chrono::milliseconds(100);
  static constexpr Duration kMax = std::chrono::seconds(2);

  // `sleep` waits for the given time (tests pass one that records instead).
  explicit Backoff(Sleeper sleep = [](Duration d) { std::this_thread::sleep_for(d); }) : sleep_(std::move(sleep)) {}

  // The pause the next Wait makes.
  Duration Next() const { return next_; }

  // Waits Next(), then doubles it up to kMax.
  void Wait() {
    const Duration d = next_;
    next_ = next_ * 2 > kMax ? kMax : next_ * 2;
    sleep_(d);
  }

 private:
  Sleeper sleep_;
  Duration next_ = kFirst;
};

}  // namespace util
