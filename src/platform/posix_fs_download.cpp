// Writing downloaded files on POSIX systems.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/posix_error.h"
#include "platform/fs_download.h"

namespace platform {
namespace {

using posix::OsError;
using posix::Reason;

// The same limit as the system's own link resolution (Linux: 40).
constexpr int kMaxLinks = 40;

}  // namespace

// A path that names nothing, a dangling link included since stat follows links, is a success with
// exists left false; other failures are errors.
util::Error StatPath(const std::string& path, PathStatus& out) {
  out = PathStatus{};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return {};
    return OsError("stat", path, e);
  }
  out.exists = true;
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  // Drops the file-type bits and keeps the permission, set-id and sticky bits: mode 0100644 gives
  // 0644.
  out.perm = static_cast<unsigned>(st.st_mode & 07777);
  return {};
}

// Follows links in the last element one hop at a time. A failed lstat ends the walk with success,
// so out can name a file that does not exist yet. With kMaxLinks at 40 the loop looks 41 times: a
// chain of 40 links still resolves, while a circle of links ends in ELOOP.
util::Error FinalLinkTarget(const std::string& path, std::string& out) {
  std::string cur = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = cur;
      return {};
    }
    // One byte more than the reported length tells a whole target from a cut one: a 10-byte target
    // gets 11 bytes, and n = 10 proves it complete. A link that reports size 0 starts with 256.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n;
    for (;;) {
      n = ::readlink(cur.c_str(), target.data(), target.size());
      if (n < 0) return OsError("readlink", cur, errno);
      if (static_cast<size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);  // the link grew meanwhile
    }
    target.resize(static_cast<size_t>(n));
    // A relative target is read from the folder that holds the link.
    cur = (!target.empty() && target[0] == '/') ? target : JoinPath({DirName(cur), target});
  }
  return OsError("open", path, ELOOP);
}

// An existing file is emptied at once; perm, less the umask, applies only when the file is
// created.
util::Error WriteFile::Create(const std::string& path, unsigned perm, WriteFile& out) {
  (void)out.Close();
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open", path, errno);
  out.path_ = path;
  out.handle_ = fd;
  return {};
}

util::Error WriteFile::CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                  unsigned perm, WriteFile& out) {
  (void)out.Close();
  static const char k_digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::string path;
  // Starting as EEXIST lets the first round run; another error ends the draws, since a new name
  // would not help.
  int e = EEXIST;
  // Names are drawn until one is free; a clash is rare, so few tries do.
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 10; ++i) name += k_digits[rd() % 36];
    name += suffix;
    path = dir.empty() ? name : JoinPath({dir, name});
    int fd;
    do {
      // O_EXCL: never open (or follow a link to) something already there.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      out.path_ = path;
      out.handle_ = fd;
      return {};
    }
    e = errno;
  }
  // The folder is what the user can act on; the random name means nothing.
  return OsError("create temporary file in", dir.empty() ? std::string(".") : dir, e);
}

// There is no O_TRUNC, so an existing file keeps its bytes, and perm matters only if this call
// creates it. created is set on success only.
util::Error WriteFile::OpenForUpdate(const std::string& path, unsigned perm, WriteFile& out, bool* created) {
  (void)out.Close();
  int fd = -1;
  bool made = false;
  while (fd < 0) {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // O_EXCL tells this call's creation apart from another's: after an
      // EEXIST the next round opens the file that call made.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
      made = fd >= 0;
    }
    if (fd < 0 && errno != EINTR && errno != EEXIST) return OsError("open", path, errno);
  }
  if (created != nullptr) *created = made;
  out.path_ = path;
  out.handle_ = fd;
  return {};
}

util::Error WriteFile::OpenExisting(const std::string& path, WriteFile& out) {
  (void)out.Close();
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open", path, errno);
  out.path_ = path;
  out.handle_ = fd;
  return {};
}

// An existing name, even a dangling link, fails with EEXIST and is left untouched.
util::Error WriteFile::CreateNew(const std::string& path, unsigned perm, WriteFile& out) {
  (void)out.Close();
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open", path, errno);
  out.path_ = path;
  out.handle_ = fd;
  return {};
}

bool WriteFile::IsOpen() const { return handle_ >= 0; }

// The system may take only part of the data: if 6 of 10 bytes are taken, the next round sends the
// remaining 4. After an error, bytes already taken stay in the file.
util::Error WriteFile::Write(std::string_view data) {
  if (handle_ < 0) return OsError("write", path_, EBADF);
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    // No progress is reported as EIO, as retrying could spin for ever.
    if (w == 0) return OsError("write", path_, EIO);
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

// pwrite leaves the descriptor's own position alone, so this does not disturb where Write
// continues.
util::Error WriteFile::WriteAt(std::string_view data, int64_t offset) {
  if (handle_ < 0) return OsError("write", path_, EBADF);
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    ssize_t w = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    if (w == 0) return OsError("write", path_, EIO);
    data.remove_prefix(static_cast<size_t>(w));
    // Keeps the offset in step with the data: 10 bytes at 100 with 6 taken go on with 4 at 106.
    offset += w;
  }
  return {};
}

// Can also extend: a size past the end adds bytes that read as zero. The position Write uses does
// not move.
util::Error WriteFile::Truncate(int64_t size) {
  if (handle_ < 0) return OsError("truncate", path_, EBADF);
  int rc;
  do {
    rc = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return OsError("truncate", path_, errno);
  return {};
}

util::Error WriteFile::SyncData() {
  if (handle_ < 0) return OsError("sync", path_, EBADF);
  // fdatasync also writes the size and block map of a grown file: all that
  // reading the data back needs.
  if (::fdatasync(static_cast<int>(handle_)) != 0) return OsError("sync", path_, errno);
  return {};
}

// Only a hint to start writing dirty pages early, so its result is ignored; SyncData is the call
// that waits and reports errors.
void WriteFile::StartWriteBack(int64_t offset, int64_t len) {
#ifdef __linux__
  if (handle_ >= 0) ::sync_file_range(static_cast<int>(handle_), offset, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)len;
#endif
}

// fchmod sets the bits without applying the umask, unlike the perm given at creation.
util::Error WriteFile::SetPerm(unsigned perm) {
  if (handle_ < 0) return OsError("chmod", path_, EBADF);
  if (::fchmod(static_cast<int>(handle_), static_cast<mode_t>(perm)) != 0) return OsError("chmod", path_, errno);
  return {};
}

util::Error WriteFile::Close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  // Cleared before the close, so a second Close does nothing and cannot hit a descriptor number
  // that another open has reused.
  handle_ = -1;
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return OsError("close", path_, errno);
  return {};
}

// The name changes over in one step, so whoever opens it gets the old file or the new one. Both
// paths must be on the same file system.
util::Error RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    return util::Error("rename " + from + " " + to + ": " + Reason(e));
  }
  return {};
}

}  // namespace platform
