#include "stream/ratelimit.h"

#include <limits>
#include <thread>

#include "platform/muldiv.h"

namespace transfer {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

}  // namespace

TokenBucket::TokenBucket(int64_t rate, int64_t capacity, Clock& clock)
    : rate_(rate), capacity_(capacity), clock_(clock), start_(clock.Now()), avail_(capacity), last_tick_(0) {}

// The refill is counted in whole tokens since the bucket was made, computed
// from the elapsed time alone, so no rounding error builds up over a long
// transfer. 128-bit products keep hours at gigabytes per second exact.
int64_t TokenBucket::TickAt(std::chrono::nanoseconds t) const {
  const int64_t elapsed = (t - start_).count();
  if (elapsed <= 0) return 0;
  return platform::MulDivFloor(elapsed, rate_, kNanosPerSecond);
}

std::chrono::nanoseconds TokenBucket::TimeOfTick(int64_t tick) const {
  // The first instant at which `tick` tokens have been earned (rounded up).
  return start_ + std::chrono::nanoseconds(platform::MulDivCeil(tick, kNanosPerSecond, rate_));
}

void TokenBucket::Refill(int64_t tick) {
  if (avail_ < capacity_) {
    const int64_t earned = tick - last_tick_;
    avail_ = (earned >= capacity_ - avail_) ? capacity_ : avail_ + earned;
  }
  last_tick_ = tick;
}

std::chrono::nanoseconds TokenBucket::Take(int64_t count) {
  if (rate_ <= 0 || capacity_ <= 0 || count <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard<std::mutex> lock(mu_);
  const std::chrono::nanoseconds now = clock_.Now();
  const int64_t tick = TickAt(now);
  Refill(tick);
  avail_ -= count;
  if (avail_ >= 0) return std::chrono::nanoseconds(0);
  // The debt is paid once -avail_ more tokens have been earned.
  const std::chrono::nanoseconds ready = TimeOfTick(tick - avail_);
  return ready > now ? ready - now : std::chrono::nanoseconds(0);
}

void TokenBucket::Wait(int64_t count) {
  const std::chrono::nanoseconds d = Take(count);
  if (d.count() > 0) clock_.Sleep(d);
}

int64_t TokenBucket::Available() {
  if (rate_ <= 0 || capacity_ <= 0) return std::numeric_limits<int64_t>::max();
  std::lock_guard<std::mutex> lock(mu_);
  Refill(TickAt(clock_.Now()));
  return avail_;
}

ReadResult RateLimitedReader::Read(char* buf, size_t len) {
  ReadResult r = inner_.Read(buf, len);
  if (r.n > 0) bucket_.Wait(static_cast<int64_t>(r.n));
  return r;
}

std::shared_ptr<TokenBucket> SharedLimit(int64_t rate) {
  if (rate <= 0) return nullptr;
  return std::make_shared<TokenBucket>(rate, rate);
}

int64_t SpeedLimitThread(int64_t limit, int threads, int64_t parts) {
  if (threads < 1) threads = 1;
  if (parts > 0 && parts < threads) return limit / parts;
  return limit / threads;
}

}  // namespace transfer
