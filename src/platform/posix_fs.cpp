// File-system access on POSIX systems.

#include <climits>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/posix_error.h"
#include "util/casefold.h"

namespace platform {
using posix::OsError;

util::Error CreateExclusive(const std::string& path, unsigned perm, bool* exists) {
  if (exists != nullptr) *exists = false;
  int fd;
  do {
    // O_EXCL with O_CREAT also refuses a symbolic link in the last element.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (exists != nullptr) *exists = errno == EEXIST;
    return OsError("open", path, errno);
  }
  ::close(fd);
  return {};
}

util::Error SyncDir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("sync", dir, errno);
  util::Error err;
  if (::fsync(fd) != 0) err = OsError("sync", dir, errno);
  ::close(fd);
  return err;
}

namespace {

// True when the open `fd` is the file that `path` names now (not one that was
// removed, or replaced by a new file under the same name).
bool IsFileAt(int fd, const std::string& path) {
  struct stat open_st, path_st;
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
         open_st.st_ino == path_st.st_ino;
}

int LockNow(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

util::Error LockedFile::Take(const std::string& path, LockedFile& out, bool& busy, bool& taken_over) {
  out.Close();
  busy = false;
  taken_over = false;
  const util::Error held = OsError("open", path, EEXIST);
  // A few rounds: the file can be removed or replaced between two looks by
  // a run that releases or takes it at the same time.
  for (int round = 0; round < 5; ++round) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      // Another run may have opened the new file and locked it first: it
      // holds the lock then.
      if (LockNow(fd) != 0) {
        ::close(fd);
        busy = true;
        return held;
      }
      out.path_ = path;
      out.handle_ = fd;
      return {};
    }
    if (errno != EEXIST) return OsError("open", path, errno);
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // released meanwhile: create it again
      busy = true;                    // a file there that cannot be opened to test it
      return held;
    }
    if (LockNow(fd) != 0) {
      ::close(fd);
      busy = true;
      return held;
    }
    // Locked, but the holder may have removed it just before letting go;
    // then the name is free (or already taken anew) and the round repeats.
    if (!IsFileAt(fd, path)) {
      ::close(fd);
      continue;
    }
    out.path_ = path;
    out.handle_ = fd;
    taken_over = true;
    return {};
  }
  busy = true;
  return held;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void LockedFile::RemoveAndClose() {
  if (handle_ == -1) return;
  // Removed while still locked, so no other run takes over a file that is
  // about to go away.
  if (IsFileAt(static_cast<int>(handle_), path_)) (void)::unlink(path_.c_str());
  Close();
}

void LockedFile::Close() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

util::Error MakeDirs(const std::string& path, unsigned perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, ENOTDIR);
  }
  // Create the parents first, then this folder.
  const std::string parent = DirName(path, PathStyle::kPosix);
  if (parent != path && parent != "." && parent != "/") {
    if (util::Error err = MakeDirs(parent, perm)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    const int e = errno;
    // Another process or thread may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, e);
  }
  return {};
}

util::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
  }
  return OsError("remove", path, e);
}

size_t MaxPathBytes() { return PATH_MAX - 1; }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Regular files and folders hold stored data; a FIFO, socket or device does not.
bool Special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

util::Error NotRegular(const std::string& path) { return util::Error("open " + path + ": not a regular file"); }

void FillStatus(const struct stat& st, FileStatus& out) {
  out = FileStatus{};
  if (S_ISREG(st.st_mode)) {
    out.kind = FileStatus::Kind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = FileStatus::Kind::kDir;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = FileStatus::Kind::kSymlink;
  }
  out.size = static_cast<int64_t>(st.st_size);
  out.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  out.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
}

}  // namespace

util::Error Stat(const std::string& path, bool follow, FileStatus& out) {
  out = FileStatus{};
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return OsError(follow ? "stat" : "lstat", path, errno);
  }
  FillStatus(st, out);
  return {};
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a == b || util::FoldCaseUnicode(a) == util::FoldCaseUnicode(b);
}

util::Error ReadDir(const std::string& dir, std::vector<DirEntry>& out) {
  out.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return OsError("open", dir, errno);
  util::Error err;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = OsError("readdirent", dir, errno);
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    DirEntry entry;
    entry.name = n;
    // The listing's type saves a status look-up per entry; file systems that
    // do not fill it say DT_UNKNOWN.
    switch (e->d_type) {
      case DT_REG:
        entry.kind_known = true;
        entry.kind = FileStatus::Kind::kRegular;
        break;
      case DT_DIR:
        entry.kind_known = true;
        entry.kind = FileStatus::Kind::kDir;
        break;
      case DT_LNK:
        entry.kind_known = true;
        entry.kind = FileStatus::Kind::kSymlink;
        break;
      case DT_UNKNOWN: break;
      default:
        entry.kind_known = true;
        entry.kind = FileStatus::Kind::kOther;
        break;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return err;
}

util::Error File::Open(const std::string& path, File& out, FileStatus* status) {
  out.Close();
  // Without O_NONBLOCK, opening a FIFO waits for a writer, possibly for ever.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  if (fd < 0) {
    const int e = errno;
    // A socket cannot be opened at all and would give a puzzling reason.
    if (::stat(path.c_str(), &st) == 0 && Special(st.st_mode)) return NotRegular(path);
    return OsError("open", path, e);
  }
  // The type is checked on the open handle: the name may name something
  // else by now than when it was listed.
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return OsError("stat", path, e);
  }
  if (Special(st.st_mode)) {
    ::close(fd);
    return NotRegular(path);
  }
  // Reads block as usual from here on (the only status flag set is
  // O_NONBLOCK; the close-on-exec flag is not a status flag).
  (void)::fcntl(fd, F_SETFL, 0);
  if (status != nullptr) FillStatus(st, *status);
  out.path_ = path;
  out.handle_ = fd;
  return {};
}

bool File::IsOpen() const { return handle_ >= 0; }

util::Error File::Size(int64_t& size) const {
  size = 0;
  if (handle_ < 0) return OsError("stat", path_, EBADF);
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return OsError("stat", path_, errno);
  size = static_cast<int64_t>(st.st_size);
  return {};
}

util::Error File::Status(FileStatus& out) const {
  out = FileStatus{};
  if (handle_ < 0) return OsError("stat", path_, EBADF);
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return OsError("stat", path_, errno);
  FillStatus(st, out);
  return {};
}

util::Error File::Read(char* buf, size_t n, size_t& got) {
  got = 0;
  if (handle_ < 0) return OsError("read", path_, EBADF);
  ssize_t r;
  do {
    r = ::read(static_cast<int>(handle_), buf, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return OsError("read", path_, errno);
  got = static_cast<size_t>(r);
  return {};
}

util::Error File::ReadAt(char* buf, size_t n, int64_t offset, size_t& got) const {
  got = 0;
  if (handle_ < 0) return OsError("read", path_, EBADF);
  if (offset < 0) return OsError("read", path_, EINVAL);
  ssize_t r;
  do {
    r = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return OsError("read", path_, errno);
  got = static_cast<size_t>(r);
  return {};
}

void File::Close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace platform

namespace platform {

util::Error CurrentDir(std::string& out) {
  std::string buf(PATH_MAX, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return util::Error("getwd: " + posix::Reason(errno));
    buf.resize(buf.size() * 2);
  }
  out.assign(buf.c_str());
  return {};
}

util::Error AbsolutePath(const std::string& path, std::string& out) {
  if (IsAbsPath(path)) {
    out = CleanPath(path);
    return {};
  }
  std::string cwd;
  if (CurrentDir(cwd)) return OsError("getwd", path, errno);
  out = JoinPath({cwd, path});
  return {};
}

std::filesystem::path FsPath(const std::string& path) { return std::filesystem::path(path); }

std::string FsString(const std::filesystem::path& path) { return path.string(); }

}  // namespace platform
