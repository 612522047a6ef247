#include "body_sink.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace emu {

namespace {

size_t BufferSizeFor(int64_t hint) {
  if (hint < 0) return BodySink::kBufferSize;
  return static_cast<size_t>(std::clamp<int64_t>(hint, 1, static_cast<int64_t>(BodySink::kBufferSize)));
}

// Whole-size buffers kept by the thread that let them go, for the next body
// it receives. A fresh 1 MiB block per body comes from the allocator as
// untouched pages, and faulting those in on every receive cost more than
// hashing the data; a connection thread reuses its own instead. At most
// one sink's worth per thread, freed when the thread ends.
std::vector<std::unique_ptr<char[]>>& SpareBuffers() {
  thread_local std::vector<std::unique_ptr<char[]>> spare;
  return spare;
}

}  // namespace

BodySink::BodySink(platform::WriteFile& file, EtagBuilder& etag, int64_t size_hint, bool writeback, int64_t offset)
    : file_(file), offset_(offset), etag_(etag), buffer_size_(BufferSizeFor(size_hint)), writeback_(writeback) {}

BodySink::~BodySink() {
  // A sink destroyed without close() belongs to a request that already
  // failed: its write error has no one left to report to.
  (void)Close();
  // close() joined the worker: no other thread touches the buffers now.
  if (buffer_size_ != kBufferSize) return;
  auto& spare = SpareBuffers();
  for (size_t i = 0; i < allocated_ && spare.size() < kBuffers; ++i) spare.push_back(std::move(buffers_[i]));
}

char* BodySink::Buffer() {
  if (held_) {
    // More follows the held buffer: from here on the body streams through
    // the worker.
    try {
      worker_ = std::thread([this] { Run(); });
      worker_started_ = true;
    } catch (const std::system_error&) {
      // No thread to be had (the process is at its limit): store every
      // buffer on this thread instead, slower but complete.
      no_worker_ = true;
    }
    if (worker_started_) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        queued_.push_back(*held_);
      }
      cv_.notify_all();
    } else {
      StoreHere(held_->first, held_->second);
    }
    held_.reset();
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (free_.empty() && allocated_ < kBuffers) {
    // Not zero-filled: a small body never pays for memory it does not use.
    auto& spare = SpareBuffers();
    if (buffer_size_ == kBufferSize && !spare.empty()) {
      buffers_[allocated_] = std::move(spare.back());
      spare.pop_back();
    } else {
      buffers_[allocated_].reset(new char[buffer_size_]);
    }
    current_ = static_cast<int>(allocated_++);
  } else {
    cv_.wait(lock, [&] { return !free_.empty(); });
    current_ = free_.front();
    free_.pop_front();
  }
  return buffers_[current_].get();
}

void BodySink::Commit(size_t n) {
  if (no_worker_) {
    StoreHere(current_, n);
    current_ = -1;
    return;
  }
  if (!worker_started_) {
    // The body may end with this buffer: keep it for close() to store inline.
    held_.emplace(current_, n);
    current_ = -1;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.emplace_back(current_, n);
    current_ = -1;
  }
  cv_.notify_all();
}

bool BodySink::Failed() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(error_);
}

void BodySink::StoreHere(int index, size_t n) {
  bool ok;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ok = !error_;
  }
  util::Error err = ok ? Store(buffers_[index].get(), n) : util::Error();
  std::lock_guard<std::mutex> lock(mu_);
  if (err && !error_) error_ = err;
  free_.push_back(index);
}

util::Error BodySink::Close() {
  if (held_) {
    // The whole body is in one buffer and no worker runs.
    StoreHere(held_->first, held_->second);
    held_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_ >= 0) {  // handed out but never committed
      free_.push_back(current_);
      current_ = -1;
    }
    closing_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

util::Error BodySink::Store(const char* data, size_t n) {
  etag_.Update(data, n);
  if (auto err = file_.WriteAt(std::string_view(data, n), offset_ + written_))
    return util::Error("cannot store the body: " + err.Message());
  written_ += static_cast<int64_t>(n);
  if (writeback_ && written_ - kicked_ >= kWritebackEvery) {
    file_.StartWriteBack(offset_ + kicked_, written_ - kicked_);
    kicked_ = written_;
  }
  return {};
}

void BodySink::Run() {
  for (;;) {
    std::pair<int, size_t> job;
    bool ok;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !queued_.empty() || closing_; });
      if (queued_.empty()) return;
      job = queued_.front();
      queued_.pop_front();
      ok = !error_;
    }
    // After a failure the rest is only given back, so the reader never waits.
    util::Error err = ok ? Store(buffers_[job.first].get(), job.second) : util::Error();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (err && !error_) error_ = err;
      free_.push_back(job.first);
    }
    cv_.notify_all();
  }
}

}  // namespace emu
