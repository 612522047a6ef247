// File-system access on Windows. Paths arrive as UTF-8 and go to the wide
// Win32 calls.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/fs.h"
#include "platform/windows_error.h"

namespace platform {
namespace {

using win::Narrow;
using win::OsError;
using win::Wide;
using win::WidePath;

// The classes keep their handle as an integer, where -1 (the value of INVALID_HANDLE_VALUE) means
// nothing is open; this turns it back for the Win32 calls.
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// CREATE_NEW checks for the name and creates the file in one step, so of two callers only one
// succeeds. The file is left empty and closed; `exists` may be null and tells a taken name from
// other failures.
util::Error CreateExclusive(const std::string& path, unsigned /*perm*/, bool* exists) {
  if (exists != nullptr) *exists = false;
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (exists != nullptr) *exists = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
    return OsError("open", path, e);
  }
  CloseHandle(h);
  return {};
}

namespace {

// Locks the first byte of `h` for this handle alone, without waiting.
bool LockNow(HANDLE h) {
  // The zeroed offset places the lock at byte 0. Windows allows a lock past the end of a file, so
  // this works on the empty file Take has just created.
  OVERLAPPED ov = {};
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0;
}

// True when the file open as `h` has been marked for removal (its holder let
// it go): the name is then being freed, and the file is no lock any more.
bool RemovalPending(HANDLE h) {
  FILE_STANDARD_INFO info = {};
  // A file whose state cannot be read counts as going away, so Take starts another round instead
  // of relying on it.
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info)) return true;
  return info.DeletePending != FALSE;
}

// Take asks for DELETE access on a file that a holder may have open. Without delete sharing on
// both sides that open would fail before the lock could be tried.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// Ownership is the byte lock, not the file's existence: a file left behind without a lock is taken
// over. Success with `taken_over` false means the file was created here. An error with `busy` true
// means another run has it; with `busy` false the open failed for another reason.
util::Error LockedFile::Take(const std::string& path, LockedFile& out, bool& busy, bool& taken_over) {
  out.Close();
  busy = false;
  taken_over = false;
  // Built once so that each busy result gives the same text, whichever call found the file in use.
  const util::Error held = OsError("open", path, ERROR_FILE_EXISTS);
  const std::wstring wpath = WidePath(path);
  // A few rounds: the file can be removed or replaced between two looks by
  // a run that releases or takes it at the same time.
  for (int round = 0; round < 5; ++round) {
    // DELETE access is what later lets RemoveAndClose mark the file through this handle.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not the file it points to.
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // Another run may have opened the new file and locked it first.
      if (!LockNow(h)) {
        CloseHandle(h);
        busy = true;
        return held;
      }
      out.path_ = path;
      out.handle_ = reinterpret_cast<intptr_t>(h);
      return {};
    }
    DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return OsError("open", path, e);
    h = CreateFileW(wpath.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND) continue;  // released meanwhile: create it again
      busy = true;                              // held open without sharing, or being removed: not free
      return held;
    }
    if (!LockNow(h)) {
      CloseHandle(h);
      busy = true;
      return held;
    }
    // The previous holder may have marked the file between our open and our lock. Its name is
    // about to vanish, so a lock on it would keep nobody out; closing it lets the next round
    // create a new file.
    if (RemovalPending(h)) {
      CloseHandle(h);
      continue;
    }
    out.path_ = path;
    out.handle_ = reinterpret_cast<intptr_t>(h);
    taken_over = true;
    return {};
  }
  // Five rounds without a result mean other runs keep changing the file, which is reported as
  // busy.
  busy = true;
  return held;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  // Without this test a self-assignment would close the handle it is meant to keep. Setting the
  // source to -1 leaves one owner, so the handle is closed once.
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
  // Marked for removal through the held handle (so it is this very file),
  // while still locked; the name goes when the handle is closed.
  FILE_DISPOSITION_INFO del = {};
  del.DeleteFile = TRUE;
  (void)SetFileInformationByHandle(H(handle_), FileDispositionInfo, &del, sizeof del);
  // Runs even when the marking failed: the file then stays on disk without a lock, and a later
  // Take can take it over.
  Close();
}

// Gives up the lock but leaves the file on disk. The reset to -1 makes a second call harmless.
void LockedFile::Close() {
  if (handle_ == -1) return;
  CloseHandle(H(handle_));
  handle_ = -1;
}

util::Error SyncDir(const std::string& dir) {
  (void)dir;
  return {};
}

util::Error MakeDirs(const std::string& path, unsigned perm) {
  DWORD attr = GetFileAttributesW(WidePath(path).c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return OsError("mkdir", path, ERROR_DIRECTORY);
  }
  const std::string parent = DirName(path, PathStyle::kWindows);
  // A parent equal to the path, or ".", ends the recursion; there is nothing above it to create.
  if (parent != path && parent != ".") {
    if (util::Error err = MakeDirs(parent, perm)) return err;
  }
  if (!CreateDirectoryW(WidePath(path).c_str(), nullptr)) {
    // Another process may have made the folder since the first look, which counts as success. The
    // code is saved first because the second look can overwrite it.
    DWORD e = GetLastError();
    attr = GetFileAttributesW(WidePath(path).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return OsError("mkdir", path, e);
  }
  return {};
}

util::Error RemoveFile(const std::string& path) {
  const std::wstring w = WidePath(path);
  if (DeleteFileW(w.c_str())) return {};
  // DeleteFileW refuses folders, so RemoveDirectoryW, which removes only empty ones, is tried
  // next. If both fail, the first call's reason is reported.
  DWORD e = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return {};
  return OsError("remove", path, e);
}

// MAX_PATH is 260 and counts the terminating zero, which leaves 259.
size_t MaxPathBytes() { return MAX_PATH - 1; }

// Any failure to read the attributes counts as absent. A link is looked at itself, so one with a
// missing target still exists.
bool Exists(const std::string& path) { return GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

namespace {

// FILETIME counts 100 ns from 1601-01-01; whole seconds since 1970, rounded
// down (also before 1970).
int64_t Since1970(FILETIME ft) {
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // The constant is the 134774 days from 1601 to 1970 in 100 ns ticks; earlier times come out
  // negative.
  return ticks - 116444736000000000LL;
}
int64_t UnixSeconds(FILETIME ft) {
  const int64_t since1970 = Since1970(ft);
  // Division truncates toward zero, so negative ticks are rounded up in size first. One tick
  // before 1970 gives -1 second, and NanosPastSecond gives 999999900, which together are -100 ns.
  return since1970 >= 0 ? since1970 / 10000000 : -((-since1970 + 9999999) / 10000000);
}
// The nanoseconds past UnixSeconds(ft).
int64_t NanosPastSecond(FILETIME ft) { return ((Since1970(ft) % 10000000 + 10000000) % 10000000) * 100; }

// Symbolic links and junctions are links; other reparse points (cloud
// placeholders, deduplicated files) are the files and folders they stand for.
bool IsLinkTag(DWORD attr, DWORD tag) {
  // The attribute is tested first because the tag field has a meaning only when that bit is set.
  return (attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// The reparse tag of `path` (0 when it cannot be read).
DWORD ReparseTag(const std::string& path) {
  // The listing carries the tag in dwReserved0, so the file need not be opened. A result of 0
  // matches neither link tag, so IsLinkTag then says no.
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(WidePath(path).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FindClose(h);
  return fd.dwReserved0;
}

}  // namespace

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::wstring wa = Wide(std::string(a));
  const std::wstring wb = Wide(std::string(b));
  // Ordinal comparison uses the system's own case table, not the user's locale: "README" equals
  // "readme" under every language setting.
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

util::Error ReadDir(const std::string& dir, std::vector<DirEntry>& out) {
  // If the listing breaks off midway, the entries read so far stay in `out` beside the returned
  // error.
  out.clear();
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(WidePath(JoinPath({dir, "*"}, PathStyle::kWindows)).c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return OsError("open", dir, GetLastError());
  util::Error err;
  for (;;) {
    const wchar_t* n = fd.cFileName;
    // Skips just "." and ".."; names such as ".git" or "..a" fail the test for the terminating
    // zero and are kept.
    if (!(n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0')))) {
      DirEntry entry;
      // The length -1 makes the count include the terminating zero: "a.txt" gives 6, the name is
      // sized to 5, and the second call writes its zero over the string's own.
      const int len = WideCharToMultiByte(CP_UTF8, 0, n, -1, nullptr, 0, nullptr, nullptr);
      if (len > 1) {
        entry.name.resize(static_cast<size_t>(len - 1));
        WideCharToMultiByte(CP_UTF8, 0, n, -1, entry.name.data(), len, nullptr, nullptr);
      }
      entry.kind_known = true;
      // Tested before the folder bit because a junction carries both and would otherwise be listed
      // as a plain folder.
      if (IsLinkTag(fd.dwFileAttributes, fd.dwReserved0)) {
        entry.kind = FileStatus::Kind::kSymlink;
      } else if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        entry.kind = FileStatus::Kind::kDir;
      } else {
        entry.kind = FileStatus::Kind::kRegular;
      }
      out.push_back(std::move(entry));
    }
    if (!FindNextFileW(h, &fd)) {
      const DWORD e = GetLastError();
      if (e != ERROR_NO_MORE_FILES) err = OsError("readdirent", dir, e);
      break;
    }
  }
  FindClose(h);
  return err;
}

util::Error Stat(const std::string& path, bool follow, FileStatus& out) {
  out = FileStatus{};
  const char* op = follow ? "stat" : "lstat";
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data)) {
    return OsError(op, path, GetLastError());
  }
  DWORD attr = data.dwFileAttributes;
  FILETIME mtime = data.ftLastWriteTime;
  uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // The extra lookup for the tag is made only for reparse points; other files need one call.
  const bool link = (attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(attr, ReparseTag(path));
  if (link && follow) {
    // The attributes above are the link's own; open the target for its own.
    HANDLE h = CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A link whose target is missing fails here, while the same path with `follow` false succeeds.
    if (h == INVALID_HANDLE_VALUE) return OsError(op, path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(h, &info);
    // Read before CloseHandle, which may change the last error.
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (!ok) return OsError(op, path, e);
    attr = info.dwFileAttributes;
    mtime = info.ftLastWriteTime;
    size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  if (link && !follow) {
    out.kind = FileStatus::Kind::kSymlink;
  } else if ((attr & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.kind = FileStatus::Kind::kDir;
  } else if ((attr & FILE_ATTRIBUTE_DEVICE) == 0) {
    out.kind = FileStatus::Kind::kRegular;
  }
  out.size = static_cast<int64_t>(size);
  out.mtime = UnixSeconds(mtime);
  out.mtime_nsec = NanosPastSecond(mtime);
  return {};
}

util::Error File::Open(const std::string& path, File& out, FileStatus* status) {
  out.Close();
  // FILE_FLAG_BACKUP_SEMANTICS is needed for CreateFileW to open a folder.
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError("open", path, GetLastError());
  // Pipes, consoles and devices hold no stored data; files and folders are
  // disk handles.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return util::Error("open " + path + ": not a regular file");
  }
  out.path_ = path;
  out.handle_ = reinterpret_cast<intptr_t>(h);
  // Status reads the handle and path of `out`, so both are set before this call; if it fails,
  // `out` is closed again.
  if (status != nullptr) {
    if (util::Error err = out.Status(*status)) {
      out.Close();
      return err;
    }
  }
  return {};
}

bool File::IsOpen() const { return handle_ != -1; }

util::Error File::Size(int64_t& size) const {
  size = 0;
  LARGE_INTEGER li;
  if (!GetFileSizeEx(H(handle_), &li)) return OsError("stat", path_, GetLastError());
  size = li.QuadPart;
  return {};
}

// Asks the handle, not the name, so the answer stays about the open file even after a rename. Open
// followed any link, so the kind is not kSymlink here.
util::Error File::Status(FileStatus& out) const {
  out = FileStatus{};
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(H(handle_), &info)) return OsError("stat", path_, GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.kind = FileStatus::Kind::kDir;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
    out.kind = FileStatus::Kind::kRegular;
  }
  out.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  out.mtime = UnixSeconds(info.ftLastWriteTime);
  out.mtime_nsec = NanosPastSecond(info.ftLastWriteTime);
  return {};
}

util::Error File::Read(char* buf, size_t n, size_t& got) {
  util::Error err = ReadAt(buf, n, pos_, got);
  // ReadAt sets `got` to 0 on failure, so a failed read leaves the position where it was.
  pos_ += static_cast<int64_t>(got);
  return err;
}

util::Error File::ReadAt(char* buf, size_t n, int64_t offset, size_t& got) const {
  got = 0;
  // One call reads at most 1 GiB, which fits the 32-bit count; a caller wanting more must call
  // again.
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  // The offset travels with each request, split in two halves: 0x100000005 becomes Offset 5 and
  // OffsetHigh 1. ReadAt therefore leaves `pos_` alone.
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD r = 0;
  if (!ReadFile(H(handle_), buf, want, &r, &ov)) {
    DWORD e = GetLastError();
    // With an explicit offset, reading at or past the end is reported as an error; it becomes
    // success with `got` 0.
    if (e == ERROR_HANDLE_EOF) return {};
    return OsError("read", path_, e);
  }
  got = r;
  return {};
}

void File::Close() {
  if (handle_ != -1) {
    CloseHandle(H(handle_));
    handle_ = -1;
  }
}

}  // namespace platform

namespace platform {

std::wstring win::WidePath(const std::string& path) {
  if (!IsAbsPath(path, PathStyle::kWindows) && !path.empty()) {
    // GetCurrentDirectoryW with no buffer gives the length it needs (the
    // terminating zero included) without copying anything.
    const size_t cwd = GetCurrentDirectoryW(0, nullptr);
    // The counted zero stands in for the joining backslash: C:\work gives 8, and a\b.txt adds 7,
    // which is the 15 characters of C:\work\a\b.txt.
    if (cwd + path.size() > kShortPathLimit) {
      std::string full;
      // If the full path cannot be found, the relative path is used below.
      if (!AbsolutePath(path, full)) return Wide(LongPathForm(full, PathStyle::kWindows));
    }
  }
  return Wide(LongPathForm(path, PathStyle::kWindows));
}

util::Error CurrentDir(std::string& out) {
  std::wstring buf(MAX_PATH, L'\0');
  // Another thread may change the working folder between two calls, so the size is checked again
  // each time. On success `n` leaves out the zero and is smaller than the buffer.
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return util::Error("getwd: " + win::Reason(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);  // n is the size needed, with the terminating zero
  }
  out = Narrow(buf);
  return {};
}

util::Error AbsolutePath(const std::string& path, std::string& out) {
  if (IsAbsPath(path)) {
    out = CleanPath(path);
    return {};
  }
  // Wide rather than WidePath, which itself calls this function for long relative paths. An empty
  // path means the working folder; the result need not exist.
  const std::wstring w = Wide(path.empty() ? std::string(".") : path);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return OsError("getwd", path, GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  out = CleanPath(Narrow(buf));
  return {};
}

// Built from wide text because a narrow string would be read in the local code page, not as UTF-8.
std::filesystem::path FsPath(const std::string& path) { return std::filesystem::path(Wide(path)); }

std::string FsString(const std::filesystem::path& path) { return Narrow(path.native()); }

}  // namespace platform
