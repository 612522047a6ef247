// A bounded queue between threads, with close and timed receive.
//
// Chan<T>(n) holds at most n items; Send waits while it is full. Chan<T>(0) is
// a hand-over: Send waits until a receiver has taken the item. Close ends
// sending; receivers still drain what was queued, then see the end.
//
// Send on a closed channel returns false, and a Send blocked when the channel is closed returns
// false (a hand-over item not yet taken is withdrawn, so no receiver sees it).
// Closing twice is harmless.
//
// Thread safety: every operation may be called from any thread at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

enum class RecvStatus { kOk, kTimeout, kClosed };

template <typename T>
class Chan {
 public:
  // A channel of `capacity` slots (0 = hand-over).
  explicit Chan(size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Puts v in the channel, waiting for room (or, with capacity 0, until a
  // receiver has taken it). False when the channel is or gets closed first.
  bool Send(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    // A hand-over channel still parks one item at a time in the queue; the
    // sender then waits for it to be taken.
    const size_t room = cap_ == 0 ? 1 : cap_;
    not_full_.wait(lk, [&] { return closed_ || q_.size() < room; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    const uint64_t seq = ++pushed_;
    not_empty_.notify_one();
    if (cap_ > 0) return true;
    taken_cv_.wait(lk, [&] { return closed_ || taken_ >= seq; });
    if (taken_ >= seq) return true;
    // Closed before anyone took it: withdraw the item so no receiver sees a
    // value whose sender reported failure.
    q_.erase(q_.begin() + static_cast<std::ptrdiff_t>(seq - taken_ - 1));
    --pushed_;
    not_full_.notify_all();
    return false;
  }

  // Puts v in the channel only if that needs no waiting: a free slot, or with
  // capacity 0 a receiver already waiting. False otherwise or when closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    if (cap_ == 0) {
      if (waiting_receivers_ <= q_.size()) return false;
    } else if (q_.size() >= cap_) {
      return false;
    }
    q_.push_back(std::move(v));
    ++pushed_;
    not_empty_.notify_one();
    return true;
  }

  // Takes the next item, waiting for one. nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_receivers_;
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    --waiting_receivers_;
    if (q_.empty()) return std::nullopt;
    return Take(lk);
  }

  // Takes the next item into `out`, waiting at most `timeout`.
  RecvStatus RecvFor(std::chrono::milliseconds timeout, T& out) {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_receivers_;
    const bool ready = not_empty_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
    --waiting_receivers_;
    if (!q_.empty()) {
      out = Take(lk);
      return RecvStatus::kOk;
    }
    return ready ? RecvStatus::kClosed : RecvStatus::kTimeout;
  }

  // Takes an item into `out` only if one is there now (with capacity 0: a
  // sender is waiting). False otherwise, also when closed and drained.
  bool TryRecv(T& out) {
    std::unique_lock<std::mutex> lk(mu_);
    if (q_.empty()) return false;
    out = Take(lk);
    return true;
  }

  // Ends sending and wakes every waiter. Items already queued stay receivable.
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  // Items queued now; always 0 for a hand-over channel.
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return cap_ == 0 ? 0 : q_.size();
  }

  size_t Capacity() const { return cap_; }

 private:
  T Take(std::unique_lock<std::mutex>&) {
    T v = std::move(q_.front());
    q_.pop_front();
    if (cap_ == 0) {
      // Items leave in the order they came, so the count taken follows.
      taken_ = pushed_ - q_.size();
      taken_cv_.notify_all();
    }
    not_full_.notify_all();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;  // an item arrived or the channel closed
  std::condition_variable not_full_;   // a slot was freed or the channel closed
  std::condition_variable taken_cv_;   // a hand-over item was taken
  // protected by mu_
  std::deque<T> q_;
  bool closed_ = false;
  uint64_t pushed_ = 0;  // items ever queued
  uint64_t taken_ = 0;   // items ever taken (hand-over channels)
  size_t waiting_receivers_ = 0;
};

}  // namespace util
