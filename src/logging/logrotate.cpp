// Rotating log files: size check every 100th line, next file opened before
// the old one is closed, all under one lock with the writing.
#include "logging/logrotate.h"

#include "platform/platform.h"
#include "util/format.h"

namespace logging {

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, int64_t idx,
                    std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  const std::tm tm = platform::LocalTime(static_cast<std::time_t>(secs.count()));
  return util::Sprintf("%s/%s%d%02d%02d%d%s", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, idx, suffix);
}

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, int64_t idx) {
  return LogName(dir, prefix, suffix, idx, std::chrono::system_clock::now());
}

RotateLogger::RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, int64_t idx,
                           int level)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), size_(size), idx_(idx),
      level_(level) {}

RotateLogger::~RotateLogger() { platform::CloseFd(logf_); }

std::shared_ptr<RotateLogger> RotateLogger::Open(std::string dir, std::string prefix, std::string suffix, int64_t size,
                                                 int64_t idx, int level, util::Error& err) {
  std::shared_ptr<RotateLogger> r(
      new RotateLogger(std::move(dir), std::move(prefix), std::move(suffix), size, idx, level));
  const int fd = r->OpenLogf(err);
  if (fd < 0) return nullptr;
  r->SetLogf(fd);
  return r;
}

int RotateLogger::OpenLogf(util::Error& err) {
  std::lock_guard<std::mutex> lk(mu_);
  return OpenLogfLocked(err);
}

int RotateLogger::OpenLogfLocked(util::Error& err) {
  return platform::OpenAppend(LogName(dir_, prefix_, suffix_, idx_), 0777, err);
}

void RotateLogger::SetLogf(int fd) {
  std::lock_guard<std::mutex> lk(mu_);
  SetLogfLocked(fd);
}

void RotateLogger::SetLogfLocked(int fd) {
  if (logf_ != fd) platform::CloseFd(logf_);
  logf_ = fd;
  logger_ = std::make_unique<Logger>(NewFdWriter(fd), "", kHeaderDefault);
  logger_->SetOutputLevel(Level());
}

util::Error RotateLogger::Output(std::string_view req_id, int level, const std::source_location& where,
                                 std::string_view text) {
  std::lock_guard<std::mutex> lk(mu_);
  ++cnt_;
  if (cnt_ % 100 == 0 && logf_ >= 0) {
    int64_t size = 0;
    if (platform::FileSize(logf_, size) && size >= size_) {
      ++idx_;
      util::Error err;
      const int fd = OpenLogfLocked(err);
      // When the next file cannot be opened the lines keep going to the old
      // one; idx_ stays advanced so the next check tries the index after.
      if (fd >= 0) SetLogfLocked(fd);
    }
  }
  if (!logger_) return util::Error("log file is closed");
  return logger_->Output(req_id, level, where, text);
}

void RotateLogger::SetOutputLevel(int level) {
  std::lock_guard<std::mutex> lk(mu_);
  level_.store(level, std::memory_order_relaxed);
  if (logger_) logger_->SetOutputLevel(level);
}

void RotateLogger::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  logger_.reset();
  platform::CloseFd(logf_);
  logf_ = -1;
}

void RotateLogger::SetOutputLevelString(std::string_view word) { SetOutputLevel(LevelFromWord(word)); }

std::array<int64_t, 6> RotateLogger::Stat() {
  std::lock_guard<std::mutex> lk(mu_);
  return logger_ ? logger_->Stat() : std::array<int64_t, 6>{};
}

int RotateLogger::Flags() {
  std::lock_guard<std::mutex> lk(mu_);
  return logger_ ? logger_->Flags() : kHeaderDefault;
}

void RotateLogger::SetFlags(int flags) {
  std::lock_guard<std::mutex> lk(mu_);
  if (logger_) logger_->SetFlags(flags);
}

std::string RotateLogger::Prefix() {
  std::lock_guard<std::mutex> lk(mu_);
  return logger_ ? logger_->Prefix() : std::string();
}

void RotateLogger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lk(mu_);
  if (logger_) logger_->SetPrefix(std::move(prefix));
}

int64_t RotateLogger::Index() {
  std::lock_guard<std::mutex> lk(mu_);
  return idx_;
}

}  // namespace logging
