// Stores a request body in a file and feeds it to an ETag builder.
//
// A body that fits in one buffer is hashed and written on the caller's thread
// when it is closed: no second thread, and a buffer only as large as the
// declared length. A larger body is handed to a worker thread buffer by
// buffer, so that reading from the socket overlaps with SHA-1 and disk
// writes; with write-back on, the worker also starts the kernel's write-back
// every few MiB so that a final fsync has little left to do.
//
// Usage, from one thread: fill Buffer() with up to capacity() bytes (fill it
// whole unless the body ends: a partly filled buffer that is not the last one
// costs the inline path), hand it over with Commit(n), repeat; then close().
// Buffers are not zero-filled; only committed bytes are ever read.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "etag.h"
#include "platform/fs_download.h"
#include "util/error.h"

namespace emu {

class BodySink {
 public:
  // `file` must stay open until close() returns; the body is written at
  // positioned writes from `offset` on (the file's own position is not
  // used or moved, so several sinks may write disjoint ranges of one file at
  // once). `etag` receives every byte. `size_hint` is the body's declared
  // length, or -1 when it is not known (chunked): it sizes the buffers.
  // `writeback` starts the kernel's write-back of large bodies early (useful
  // only when an fsync follows).
  BodySink(platform::WriteFile& file, EtagBuilder& etag, int64_t size_hint, bool writeback, int64_t offset = 0);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // The largest buffer a BodySink uses.
  static constexpr size_t kBufferSize = 1 << 20;

  // A free buffer to fill; waits while every buffer is in flight. Starts the
  // worker when a committed buffer is still waiting to be stored.
  char* Buffer();
  size_t Capacity() const { return buffer_size_; }
  // Queues the first `n` bytes of the buffer last returned by Buffer().
  void Commit(size_t n);
  // True once a write failed; the caller should stop reading.
  bool Failed();
  // Stores what is still queued and returns the first write error.
  util::Error Close();

  // Whether a worker thread was started (for tests and diagnostics).
  bool Threaded() const { return worker_started_; }

 private:
  static constexpr size_t kBuffers = 4;
  static constexpr int64_t kWritebackEvery = 8 << 20;
  void Run();
  // Hashes and writes one buffer; called by one thread at a time (the
  // caller before the worker starts, the worker afterwards).
  util::Error Store(const char* data, size_t n);
  // Stores buffer `index` on the caller's thread (unless a write failed
  // before) and frees it.
  void StoreHere(int index, size_t n);

  platform::WriteFile& file_;
  const int64_t offset_;
  EtagBuilder& etag_;
  const size_t buffer_size_;
  const bool writeback_;
  int64_t written_ = 0;  // bytes stored (from offset_ on); see store()
  int64_t kicked_ = 0;   // bytes whose write-back was started; see store()
  // Allocated on first use by Buffer() on the caller's thread; an element is
  // read by the worker only after it was queued under mu_.
  std::array<std::unique_ptr<char[]>, kBuffers> buffers_;
  size_t allocated_ = 0;
  int current_ = -1;  // buffer handed out by Buffer(); owned by the caller
  // A committed buffer held back until it is known whether more follow.
  std::optional<std::pair<int, size_t>> held_;
  bool worker_started_ = false;
  bool no_worker_ = false;  // a worker could not be started: store inline

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> free_;                       // protected by mu_
  std::deque<std::pair<int, size_t>> queued_;  // protected by mu_
  bool closing_ = false;                       // protected by mu_
  util::Error error_;                          // protected by mu_
  std::thread worker_;
};

}  // namespace emu
