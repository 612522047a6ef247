// File-system access for the local state and the transfer code: exclusive
// create, folders with parents, removal, paths joined and cleaned the way the
// platform writes them, and a read-only file handle.
//
// Error texts follow the form "<op> <path>: <reason>", e.g.
// "open /tmp/x: no such file or directory", so that callers can log them as
// they are.
//
// Every function here is safe to call from several threads at once; a File
// object is used by one thread at a time (ReadAt may be shared, see below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace platform {

// Atomically creates the file at `path`, failing when anything already exists
// under that name (no link is followed). The new empty file is closed at once.
// `perm` holds the permission bits where the platform has them (the process
// umask applies). Returns the operating system's reason on failure, e.g.
// "open <path>: file exists"; `exists`, when given, tells whether the failure
// was that something already exists under that name.
util::Error CreateExclusive(const std::string& path, unsigned perm = 0777, bool* exists = nullptr);

// A lock file held by this process: the file stays open with an exclusive
// operating-system lock on it (flock on POSIX, LockFileEx on Windows) for as
// long as it is held. The system drops that lock when the process ends in
// any way, so a file whose lock nobody holds was left by a process that is
// gone. Movable, not copyable; the destructor closes the file without
// removing it. One thread at a time.
class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile() { Close(); }
  LockedFile(LockedFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
  }
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Takes the lock file `path` into `out`: creates it exclusively and locks
  // it, or, when a file is already there whose lock no process holds, opens
  // and locks that one (`taken_over` is then set). A file whose lock is held
  // fails with the text CreateExclusive gives for an existing file and
  // `busy` set; any other failure is the system's reason with `busy` clear.
  // No link is followed at `path`.
  static util::Error Take(const std::string& path, LockedFile& out, bool& busy, bool& taken_over);

  bool Held() const { return handle_ != -1; }

  // Removes the file (when it still is the one this object holds) and then
  // closes it, which drops the system's lock. Nothing when nothing is held.
  void RemoveAndClose();

 private:
  void Close();
  std::string path_;
  intptr_t handle_ = -1;  // descriptor (POSIX) or HANDLE (Windows); -1 = none
};

// Creates the folder `path` and every missing parent (permission bits `perm`,
// umask applies). An existing folder is success; an existing non-folder under
// one of the names is an error.
util::Error MakeDirs(const std::string& path, unsigned perm = 0777);

// Removes the file (or empty folder) at `path`.
util::Error RemoveFile(const std::string& path);

// True when something exists at `path` (links are not followed).
bool Exists(const std::string& path);

// What a path names: its kind, size and modification time.
struct FileStatus {
  enum class Kind { kRegular, kDir, kSymlink, kOther };
  Kind kind = Kind::kOther;
  int64_t size = 0;        // bytes (of a link: of the link itself)
  int64_t mtime = 0;       // modification time, whole seconds since 1970-01-01 UTC (earlier times negative)
  int64_t mtime_nsec = 0;  // and the nanoseconds past that second (0 where the system keeps seconds only)
  bool IsDir() const { return kind == Kind::kDir; }
  bool IsSymlink() const { return kind == Kind::kSymlink; }
};

// The status of `path`, following links (`follow`) or not, in one look-up.
// Errors read "stat <path>: <reason>" (or "lstat ..."), e.g.
// "lstat x: no such file or directory".
util::Error Stat(const std::string& path, bool follow, FileStatus& out);

// One entry of a folder listing: its name and, when the listing tells it
// without a further look-up, its kind (links not followed).
struct DirEntry {
  std::string name;
  bool kind_known = false;
  FileStatus::Kind kind = FileStatus::Kind::kOther;
};

// The entries of the folder `dir`, without "." and "..", in the order the
// system lists them. Fails with "open <dir>: <reason>" when the folder cannot
// be opened and "readdirent <dir>: <reason>" when the listing breaks off.
util::Error ReadDir(const std::string& dir, std::vector<DirEntry>& out);

// True when a folder that ignores letter case takes the UTF-8 names (or
// relative paths) `a` and `b` for one: on Windows the system's own
// comparison of names without regard to case (as NTFS compares them),
// elsewhere equal once folded by Unicode simple case folding (a case-folding
// ext4, FUSE or network folder).
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

// The longest name of one path element that POSIX file systems take, in
// bytes (NTFS takes 255 UTF-16 units, which may be more bytes).
inline constexpr size_t kMaxNameBytes = 255;

// The longest whole path the platform's file calls take, in bytes.
size_t MaxPathBytes();

// How paths are spelt: POSIX uses "/" alone; Windows accepts "/" and "\",
// writes "\" and keeps a volume name ("C:" or "\\host\share") in front.
enum class PathStyle { kPosix, kWindows };

// The style of the platform this program was built for.
PathStyle NativePathStyle();

// The shortest path naming the same file by lexical processing alone:
// separators merged, "." elements dropped, ".." elements resolved against the
// element before them (a ".." at the root is dropped), trailing separators
// removed, and "." for an empty result. Pure text work; nothing is looked up.
std::string CleanPath(std::string_view path, PathStyle style);
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with the separator and cleans the result; ""
// when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems, PathStyle style);
std::string JoinPath(std::initializer_list<std::string_view> elems);

// The last element of `path` in `style` (Windows: after the volume name,
// either slash separates): trailing separators are dropped first; "." for an
// empty path, one separator for a path of separators alone.
std::string BaseName(std::string_view path, PathStyle style);
std::string BaseName(std::string_view path);

// Everything but the last element of `path`, cleaned ("." when `path` has a
// single relative element).
std::string DirName(std::string_view path, PathStyle style);
std::string DirName(std::string_view path);

// True when `path` names one place whatever the working directory: POSIX, a
// leading "/"; Windows, a drive letter followed by a separator ("C:\x") or a
// UNC path ("\\host\share\x"). "\x" and "C:x" are not absolute on Windows:
// they depend on the current drive or on that drive's working folder.
bool IsAbsPath(std::string_view path, PathStyle style);
bool IsAbsPath(std::string_view path);

// True when `path` is read from the working directory alone (neither
// absolute, nor rooted, nor naming a drive), so that joining it to the
// working directory gives its absolute form.
bool IsCwdRelative(std::string_view path, PathStyle style);
bool IsCwdRelative(std::string_view path);

// The longest path, in UTF-16 units, that every wide Win32 file call takes
// as it stands: MAX_PATH less the room a folder's call keeps for an 8.3
// name (CreateDirectoryW refuses more) and the terminating zero.
inline constexpr size_t kShortPathLimit = 247;

// The spelling of `path` that the file calls of `style` take whatever its
// length. Windows: an absolute path longer than kShortPathLimit UTF-16 units
// becomes its extended-length form, cleaned first (separators as "\", "."
// and ".." resolved), because the system takes such a path as it stands:
// "C:\x\..\y" -> "\\?\C:\y", "\\host\share\x" -> "\\?\UNC\host\share\x".
// A shorter path, a relative one, and one already in a device form
// ("\\?\", "\\.\") come back unchanged; so does every path on POSIX.
// Pure text work, so both styles are testable on any build host.
std::string LongPathForm(std::string_view path, PathStyle style);

// The working directory; fails with "getwd: <reason>".
util::Error CurrentDir(std::string& out);

// The absolute, cleaned form of `path`: an absolute path cleaned; otherwise
// joined to the working directory (Windows: the system's full-path rules, so
// "\x" lands on the current drive and "D:x" in D:'s working folder).
util::Error AbsolutePath(const std::string& path, std::string& out);

// Renames `from` to `to` (a folder with everything in it). Errors read
// "rename <from> <to>: <reason>".
util::Error Rename(const std::string& from, const std::string& to);

// Writes the names in the folder `dir` to the disk, so that a file created,
// renamed or linked into it keeps its name after a crash. Errors read
// "sync <dir>: <reason>". Nothing to do on Windows, whose file system
// journals names.
util::Error SyncDir(const std::string& dir);

// Gives the file `from` the further name `to` (a hard link: both name the
// same data). Fails when `to` exists. Errors read "link <from> <to>: <reason>".
util::Error HardLink(const std::string& from, const std::string& to);

// Removes `dir` and everything below it; nothing there is success. Errors
// read "remove <dir>: <reason>".
util::Error RemoveTree(const std::string& dir);

// The absolute path of `path` with every link resolved and no "." or ".."
// left. Errors read "<op> <path>: <reason>" (reason in lower case).
util::Error CanonicalPath(std::string_view op, const std::string& path, std::string& out);

// The canonical form of the folder that holds `path` as written (its text
// up to the last element; "." for a single relative element).
util::Error CanonicalParent(const std::string& path, std::string& out);

// True when the path `p` is `base` or lies below it, element by element
// (both absolute and canonical, as CanonicalPath gives them).
bool PathIsWithin(const std::string& base, const std::string& p);

// A std::filesystem path for the UTF-8 `path`, and the UTF-8 text of a
// std::filesystem path. POSIX: the bytes as they are; Windows: through
// UTF-16 (the library's own narrow conversion uses the ANSI code page).
std::filesystem::path FsPath(const std::string& path);
std::string FsString(const std::filesystem::path& path);

// A file opened for reading. Closed by the destructor; movable, not copyable.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` for reading into `out` (closing what `out` held before).
  // A FIFO, socket or device is refused with "open <path>: not a regular
  // file", without waiting for a writer at the other end of a FIFO: only
  // stored data is uploaded or hashed. Folders open (their reads fail).
  // `status`, when given, receives the status of the opened file (as
  // Status() would, without asking the system again).
  static util::Error Open(const std::string& path, File& out, FileStatus* status = nullptr);

  bool IsOpen() const;

  // The size of the open file, from the status of the open handle.
  util::Error Size(int64_t& size) const;

  // The status of the open file (kind, size, modification time), from the
  // open handle.
  util::Error Status(FileStatus& out) const;

  // Reads up to `n` bytes at the current position into `buf`; `got` is 0 only
  // at the end of the file. Retries interrupted calls.
  util::Error Read(char* buf, size_t n, size_t& got);

  // Reads up to `n` bytes at `offset`; safe to call from several threads on
  // one File at once. Leaves the position of Read where it was.
  util::Error ReadAt(char* buf, size_t n, int64_t offset, size_t& got) const;

  void Close();

  const std::string& Path() const { return path_; }

  // The system's handle of the open file (a descriptor on POSIX, a HANDLE on
  // Windows), for a call that hands the file to the system as it stands (a
  // socket's sendfile); -1 when closed. The File still owns it.
  intptr_t NativeHandle() const { return handle_; }

 private:
  std::string path_;
  intptr_t handle_ = -1;  // descriptor (POSIX) or HANDLE (Windows); -1 = closed
  // Where Read goes on, on Windows: a positioned read there moves the
  // handle's own position, so Read keeps one of its own.
  int64_t pos_ = 0;
};

}  // namespace platform
