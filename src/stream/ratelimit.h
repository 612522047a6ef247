// Token-bucket rate limiting for transfers: a bucket filled at a fixed rate up
// to a capacity, and a reader that takes one token per byte it hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "stream/reader.h"
#include "util/clock.h"

namespace transfer {

// Time source of a bucket: the system's steady clock, or a test's.
using Clock = util::MonotonicClock;
inline Clock& SystemClock() { return util::SteadyClock(); }

// A bucket of `capacity` tokens, full at creation, refilled at `rate` tokens
// per second (whole tokens, spread evenly, never above capacity). Thread-safe.
// A rate or capacity of 0 or less means no limit: nothing ever waits.
class TokenBucket {
 public:
  TokenBucket(int64_t rate, int64_t capacity, Clock& clock = SystemClock());

  // Removes `count` tokens at once, letting the bucket go into debt when it
  // holds fewer, and returns how long the caller must wait for the debt to be
  // paid back by the refill (0 when enough tokens were there).
  std::chrono::nanoseconds Take(int64_t count);

  // Take, then sleep for the time it returns.
  void Wait(int64_t count);

  // Tokens available now (negative while in debt; the largest int64_t for a
  // bucket without limit).
  int64_t Available();

 private:
  // Adds the tokens earned since the last call; requires mu_.
  void Refill(int64_t tick);
  int64_t TickAt(std::chrono::nanoseconds t) const;
  std::chrono::nanoseconds TimeOfTick(int64_t tick) const;

  const int64_t rate_;
  const int64_t capacity_;
  Clock& clock_;
  const std::chrono::nanoseconds start_;

  std::mutex mu_;
  // Protected by mu_:
  int64_t avail_;      // tokens now (may be negative)
  int64_t last_tick_;  // refill count already credited
};

// Reads from `inner`, then waits until as many tokens as bytes were read can
// be taken from `bucket`. Both must outlive this reader; a bucket may be
// shared by several readers to bound their sum.
class RateLimitedReader : public Reader {
 public:
  RateLimitedReader(Reader& inner, TokenBucket& bucket) : inner_(inner), bucket_(bucket) {}
  ReadResult Read(char* buf, size_t len) override;

 private:
  Reader& inner_;
  TokenBucket& bucket_;
};

// A bucket for readers that share `rate` bytes per second between them (one
// second's worth of burst), or none for a rate of 0 or less (no limit).
std::shared_ptr<TokenBucket> SharedLimit(int64_t rate);

// The send rate of each part (or block) in bytes per second: `limit` / `threads`
// (truncated), or `limit` / `parts` when there are fewer parts than threads
// (and at least one). A result below 1 while `limit` > 0 means they go
// unthrottled. `threads` must be >= 1.
int64_t SpeedLimitThread(int64_t limit, int threads, int64_t parts);

}  // namespace transfer
