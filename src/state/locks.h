// Lock files that keep two processes (or two workers of one process) off the
// same local directory or the same archive.
//
// A lock is an empty file in LockDir() named by the directory key or the
// archive key (fitted to the file system's limits, appdir.h). A key
// containing "/" places the file in nested folders, which are created before
// the file. Taking a lock creates the file exclusively, and the process keeps
// it open with an exclusive operating-system lock on it until the release
// (which removes the file) or the end of the process. The system drops that
// lock however the process ends (a kill, a crash), so a lock file that no
// live process holds is stale: the next take opens it, locks it and takes it
// over with a warning naming the file. A lock file whose lock is held stays a
// busy lock, as does one that cannot be opened to test it.
//
// The process keeps a record of the lock files it holds. Unlock and
// UnlockArchive remove only a lock this process holds, so a late or stray
// release never deletes a lock that another process has taken meanwhile.
// ReleaseAllLocks removes every held lock before the process ends on an
// interrupt.
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/appdir.h"
#include "util/error.h"
#include "util/report.h"

namespace state {

// Takes the directory lock of `p`: creates the lock file's folder (and
// parents) if needed, then creates the lock file (DirLockPath) exclusively
// (permission bits 0777 where the platform has them), or takes over a stale
// one (reported at warning level to `report`). A lock file that a live process holds fails
// with the system's text for an existing file as util::ErrorKind::kBusy;
// any other failure (a folder that cannot be made, access denied, ...) is a
// local error with the system's text, which names the path and the reason. After ReleaseAllLocks every take fails
// (kLocal, "open <path>: the process is ending").
util::Error TryToLock(const LockParam& p, util::Reporter& report);

// Releases the directory lock of `p` if this process holds it; errors are
// ignored.
void Unlock(const LockParam& p);

// As TryToLock and Unlock, with the archive lock file ArchiveLockPath.
util::Error TryToLockArchive(std::string_view vault, std::string_view archive, util::Reporter& report);
void UnlockArchive(std::string_view vault, std::string_view archive);

// Takes over the state that `typed` (the parameters as the command line
// spelt them) keys, when it differs from that of `key` (LocalLockParam of
// the same values; POSIX: never), so that a folder keeps the lock and stores
// it had under an earlier spelling-sensitive key. Call with the directory
// lock of `key` held. A lock file under the old key is taken over and removed
// (a live process holding it fails this as util::ErrorKind::kBusy, with
// TryToLock's text); the multipart, sync and restore stores under the old key
// are renamed to the new key's folders unless those exist already (each move
// reported at warning level; a move that fails is reported and the run goes on
// with the new folder).
util::Error AdoptTypedState(const LockParam& key, const LockParam& typed, util::Reporter& report);

// Removes every lock file this process holds and refuses every later take
// (the process is about to end: a worker must not take a new lock that
// nobody would release). Meant for interrupt handlers, just before
// platform::ExitProcess.
void ReleaseAllLocks();

// Owns one held lock and releases it when destroyed, on every way out.
// Movable, not copyable. Not thread-safe itself (one owner at a time).
class LockGuard {
 public:
  LockGuard() = default;
  ~LockGuard() { Release(); }
  LockGuard(LockGuard&& other) noexcept : path_(std::move(other.path_)), take_(other.take_) { other.path_.clear(); }
  LockGuard& operator=(LockGuard&& other) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  // Takes the directory lock of `p` into `out` (releasing what `out` held).
  // The error is TryToLock's.
  static util::Error Dir(const LockParam& p, LockGuard& out, util::Reporter& report);
  // Takes the archive lock of (vault, archive) into `out`.
  static util::Error Archive(std::string_view vault, std::string_view archive, LockGuard& out, util::Reporter& report);

  bool Held() const { return !path_.empty(); }
  // Releases the lock now (nothing when none is held, or when it was already
  // released by other means).
  void Release();

 private:
  std::string path_;   // the lock file; empty when nothing is held
  uint64_t take_ = 0;  // which take of that file this guard owns
};

}  // namespace state
