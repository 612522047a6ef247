// Stores a request body in a file while a second thread hashes and writes
// it, so that reading from the socket overlaps with SHA-1 and disk writes.
//
// Usage, from one thread: fill buffer() with up to capacity() bytes, hand it
// over with commit(n), repeat; then close(). The worker also starts the
// kernel's write-back every few MiB so the final fsync has little left to do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "etag.h"
#include "util/error.h"

namespace emu {

class BodySink {
 public:
  // `fd` must stay open until close() returns; `etag` receives every byte.
  BodySink(int fd, EtagBuilder& etag);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // A free buffer to fill; waits while every buffer is in flight.
  char* buffer();
  size_t capacity() const { return kBufferSize; }
  // Queues the first `n` bytes of the buffer last returned by buffer().
  void commit(size_t n);
  // True once a write failed; the caller should stop reading.
  bool failed();
  // Waits for the queued buffers and returns the first write error.
  util::Error close();

 private:
  static constexpr size_t kBufferSize = 1 << 20;
  static constexpr size_t kBuffers = 4;
  static constexpr int64_t kWritebackEvery = 8 << 20;
  void run();

  int fd_;
  EtagBuilder& etag_;
  std::vector<std::vector<char>> buffers_;
  int current_ = -1;  // buffer handed out by buffer(); owned by the caller

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> free_;                       // protected by mu_
  std::deque<std::pair<int, size_t>> queued_;  // protected by mu_
  bool closing_ = false;                       // protected by mu_
  util::Error error_;                          // protected by mu_
  std::thread worker_;
};

}  // namespace emu
