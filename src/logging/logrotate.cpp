// The rotating log file: one append per line, the size read before it, a
// rotation only under the lock file and only of the file that `path` still
// names.
#include "logging/logrotate.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/fs_download.h"
#include "platform/platform.h"

namespace logging {

namespace {

// How long a rotation waits for another process's: renaming a handful of
// files takes milliseconds, so a lock held longer belongs to a stuck run.
constexpr auto kLockWait = std::chrono::seconds(5);
// How long after a failed rotation the next one is tried (the lines go on
// into the full file meanwhile).
constexpr auto kRetryAfter = std::chrono::seconds(1);

// Takes the lock file `path`, waiting while another process holds it, at
// most kLockWait. False when it was not taken.
bool TakeLock(const std::string& path, platform::LockedFile& lock) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    bool busy = false;
    bool taken_over = false;
    if (!platform::LockedFile::Take(path, lock, busy, taken_over)) return true;
    if (!busy || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string RotatedName(std::string_view path, int k) { return std::string(path) + "." + std::to_string(k); }

RotatingFile::RotatingFile(std::string path, int64_t max_bytes, int keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {}

RotatingFile::~RotatingFile() { platform::CloseFd(fd_); }

util::Error RotatingFile::Open(std::string path, int64_t max_bytes, int keep, std::shared_ptr<RotatingFile>& out) {
  std::shared_ptr<RotatingFile> file(new RotatingFile(std::move(path), max_bytes, keep));
  if (util::Error err = file->Reopen()) return err;
  out = std::move(file);
  return {};
}

util::Error RotatingFile::Reopen() {
  util::Error err;
  const int fd = platform::OpenAppend(path_, 0666, err);
  if (fd < 0) return err;
  platform::CloseFd(fd_);
  fd_ = fd;
  return {};
}

void RotatingFile::RotateOrReopen() {
  platform::LockedFile lock;
  if (!TakeLock(path_ + ".lock", lock)) {
    retry_after_ = std::chrono::steady_clock::now() + kRetryAfter;
    return;
  }
  // Another process moved the full file aside first: write on at `path`.
  if (!platform::IsOpenFileAt(fd_, path_)) {
    (void)Reopen();
    lock.RemoveAndClose();
    return;
  }
  // Oldest first, so that every rename finds its target name free but the
  // last kept one, which it replaces.
  util::Error err;
  for (int k = keep_ - 1; k >= 1 && !err; --k) {
    if (platform::Exists(RotatedName(path_, k))) {
      err = platform::RenameReplacing(RotatedName(path_, k), RotatedName(path_, k + 1));
    }
  }
  // Keeping none, the file is still moved aside before it is removed: a file
  // that another process holds open may keep its name until that process
  // lets it go (Windows), and the name is needed for the new file now.
  if (!err) err = platform::RenameReplacing(path_, RotatedName(path_, 1));
  if (!err) {
    // Not removed now, it is replaced at the next rotation.
    if (keep_ == 0) (void)platform::RemoveFile(RotatedName(path_, 1));
    err = Reopen();
  }
  if (err) retry_after_ = std::chrono::steady_clock::now() + kRetryAfter;
  lock.RemoveAndClose();
}

util::Error RotatingFile::Write(std::string_view line) {
  std::lock_guard<std::mutex> lk(mu_);
  // A few rounds: a line that went into a file removed meanwhile is written
  // again, and the new file may be rotated away as quickly.
  for (int round = 0; round < 3; ++round) {
    platform::OpenFileState state;
    if (platform::InspectOpenFile(fd_, state)) {
      if (state.removed) {
        if (util::Error err = Reopen()) return err;
      } else if (state.size >= max_bytes_ && std::chrono::steady_clock::now() >= retry_after_) {
        RotateOrReopen();
      }
    }
    if (!platform::WriteAll(fd_, line)) return util::Error("write " + path_ + " failed");
    if (!platform::InspectOpenFile(fd_, state) || !state.removed) return {};
    if (util::Error err = Reopen()) return err;
  }
  return {};
}

}  // namespace logging
