#include "state/locks.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/fs.h"
#include "util/escape.h"

namespace state {
namespace {

// The lock files this process holds. One mutex covers the create and the
// record together, so ReleaseAllLocks never misses a lock that is being taken
// on another thread.
// Each take gets a new number, so a guard whose lock was released and taken
// again by other code does not release the newer take.
struct HeldLock {
  uint64_t take = 0;
  platform::LockedFile file;  // open and locked while held
};

struct Registry {
  std::mutex mu;
  std::map<std::string, HeldLock> held;  // lock file -> its take; protected by mu
  uint64_t takes = 0;                    // protected by mu
  bool closed = false;                   // protected by mu
};

Registry& Locks() {
  static Registry* r = new Registry;  // never destroyed: usable until exit
  return *r;
}

util::Error TakePath(const std::string& path, util::Reporter& report, uint64_t* take = nullptr) {
  Registry& r = Locks();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.closed) return util::Error("open " + path + ": the process is ending");
  // The folder's own failure names the real cause (a file in the way, no
  // permission), where the create would only say that the name is missing.
  if (util::Error err = platform::MakeDirs(platform::DirName(path))) return err;
  // A second take inside this process is refused here: the system's lock
  // belongs to the open file, and this process already has it open.
  if (r.held.count(path) != 0) {
    bool exists = false;
    util::Error err = platform::CreateExclusive(path, 0777, &exists);
    return exists ? util::Error::Busy(err.Message()) : err;
  }
  HeldLock lock_file;
  bool busy = false;
  bool taken_over = false;
  if (util::Error err = platform::LockedFile::Take(path, lock_file.file, busy, taken_over)) {
    return busy ? util::Error::Busy(err.Message()) : err;
  }
  if (taken_over) {
    report.Warn("lock file [" + util::EscapeControl(path) + "] was left by a process that has ended; taking it over");
  }
  lock_file.take = ++r.takes;
  r.held[path] = std::move(lock_file);
  if (take) *take = r.takes;
  return {};
}

// Releases the lock at `path` if held, and when `take` is set only if it is
// still that take.
void ReleasePath(const std::string& path, uint64_t take = 0) {
  Registry& r = Locks();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.held.find(path);
  if (it == r.held.end() || (take != 0 && it->second.take != take)) return;
  it->second.file.RemoveAndClose();
  r.held.erase(it);
}

}  // namespace

util::Error TryToLock(const LockParam& p, util::Reporter& report) { return TakePath(DirLockPath(p), report); }

void Unlock(const LockParam& p) { ReleasePath(DirLockPath(p)); }

util::Error TryToLockArchive(std::string_view vault, std::string_view archive, util::Reporter& report) {
  return TakePath(ArchiveLockPath(vault, archive), report);
}

void UnlockArchive(std::string_view vault, std::string_view archive) { ReleasePath(ArchiveLockPath(vault, archive)); }

util::Error AdoptTypedState(const LockParam& key, const LockParam& typed, util::Reporter& report) {
  const std::string old_lock = DirLockPath(typed);
  if (old_lock == DirLockPath(key)) return {};
  if (platform::Exists(old_lock)) {
    if (util::Error err = TakePath(old_lock, report)) return err;
    ReleasePath(old_lock);
  }
  for (auto store : {MputLevelDbDir, SyncLevelDbDir, RestoreLevelDbDir}) {
    const std::string from = store(typed);
    const std::string to = store(key);
    if (from == to || !platform::Exists(from) || platform::Exists(to)) continue;
    util::Error err = platform::MakeDirs(platform::DirName(to));
    if (!err) err = platform::Rename(from, to);
    if (err) {
      report.Warn("cannot move the store [" + util::EscapeControl(from) + "] to [" + util::EscapeControl(to) +
                  "]: " + util::EscapeControl(err.Message()));
    } else {
      report.Warn("moved the store [" + util::EscapeControl(from) + "] to [" + util::EscapeControl(to) +
                  "], the key of this folder's canonical path");
    }
  }
  return {};
}

void ReleaseAllLocks() {
  Registry& r = Locks();
  std::lock_guard<std::mutex> lock(r.mu);
  r.closed = true;
  for (auto& [path, lock_file] : r.held) lock_file.file.RemoveAndClose();
  r.held.clear();
}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    take_ = other.take_;
    other.path_.clear();
  }
  return *this;
}

util::Error LockGuard::Dir(const LockParam& p, LockGuard& out, util::Reporter& report) {
  out.Release();
  std::string path = DirLockPath(p);
  if (util::Error err = TakePath(path, report, &out.take_)) return err;
  out.path_ = std::move(path);
  return {};
}

util::Error LockGuard::Archive(std::string_view vault, std::string_view archive, LockGuard& out,
                               util::Reporter& report) {
  out.Release();
  std::string path = ArchiveLockPath(vault, archive);
  if (util::Error err = TakePath(path, report, &out.take_)) return err;
  out.path_ = std::move(path);
  return {};
}

void LockGuard::Release() {
  if (path_.empty()) return;
  ReleasePath(path_, take_);
  path_.clear();
}

}  // namespace state
