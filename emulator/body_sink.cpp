#include "body_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace emu {

BodySink::BodySink(int fd, EtagBuilder& etag) : fd_(fd), etag_(etag) {
  buffers_.resize(kBuffers);
  for (size_t i = 0; i < kBuffers; ++i) {
    buffers_[i].resize(kBufferSize);
    free_.push_back(static_cast<int>(i));
  }
  worker_ = std::thread([this] { run(); });
}

BodySink::~BodySink() { close(); }

char* BodySink::buffer() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !free_.empty(); });
  current_ = free_.front();
  free_.pop_front();
  return buffers_[current_].data();
}

void BodySink::commit(size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.emplace_back(current_, n);
    current_ = -1;
  }
  cv_.notify_all();
}

bool BodySink::failed() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(error_);
}

util::Error BodySink::close() {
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

void BodySink::run() {
  int64_t written = 0, kicked = 0;
  for (;;) {
    std::pair<int, size_t> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !queued_.empty() || closing_; });
      if (queued_.empty()) return;
      job = queued_.front();
      queued_.pop_front();
    }
    const char* data = buffers_[job.first].data();
    bool ok;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ok = !error_;
    }
    if (ok) {
      etag_.update(data, job.second);
      std::string err;
      for (size_t off = 0; off < job.second;) {
        ssize_t w = ::write(fd_, data + off, job.second - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          err = std::string("cannot store the body: ") + std::strerror(errno);
          break;
        }
        off += static_cast<size_t>(w);
      }
      written += static_cast<int64_t>(job.second);
      if (written - kicked >= kWritebackEvery) {
        // Start write-back of what is written so far without waiting for it.
        ::sync_file_range(fd_, kicked, written - kicked, SYNC_FILE_RANGE_WRITE);
        kicked = written;
      }
      if (!err.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!error_) error_ = util::Error(err);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(job.first);
    }
    cv_.notify_all();
  }
}

}  // namespace emu
