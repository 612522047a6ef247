// Writing downloaded files on Windows. Paths arrive as UTF-8 and go to the
// wide Win32 calls.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <random>
#include <string>

#include "platform/fs.h"
#include "platform/windows_error.h"
#include "platform/fs_download.h"

namespace platform {
namespace {

using win::OsError;
using win::Reason;
using win::WidePath;

// As an intptr_t, INVALID_HANDLE_VALUE is -1, which is why a handle_ of -1 stands for a closed
// file in the methods below.
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Opens for writing as the sole writer: a second open for writing meets a sharing violation, while
// FILE_SHARE_DELETE lets the file be renamed or removed with the handle still open. On failure
// `handle` is left as it was, so a closed WriteFile stays closed.
util::Error Open(const std::string& path, DWORD disposition, intptr_t& handle) {
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError("open", path, GetLastError());
  handle = reinterpret_cast<intptr_t>(h);
  return {};
}

}  // namespace

// A missing file or folder is an answer, not an error: the call succeeds with out.exists false.
util::Error StatPath(const std::string& path, PathStatus& out) {
  out = PathStatus{};
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return OsError("stat", path, e);
  }
  out.exists = true;
  out.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  // Only the read-only attribute counts here: with it the result is 0444, without it 0666, for
  // folders too.
  out.perm = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  return {};
}

util::Error FinalLinkTarget(const std::string& path, std::string& out) {
  // Links are rare on Windows and replacing one by a file is harmless there.
  out = path;
  return {};
}

// Empties a file that already exists. `out` takes the new path and handle only once the open has
// worked, so a failure leaves it closed.
util::Error WriteFile::Create(const std::string& path, unsigned perm, WriteFile& out) {
  (void)perm;
  (void)out.Close();
  intptr_t h = -1;
  if (util::Error err = Open(path, CREATE_ALWAYS, h)) return err;
  out.path_ = path;
  out.handle_ = h;
  return {};
}

util::Error WriteFile::CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                  unsigned perm, WriteFile& out) {
  (void)perm;
  (void)out.Close();
  static const char k_digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::string path;
  DWORD e = ERROR_FILE_EXISTS;
  // Starting `e` as ERROR_FILE_EXISTS lets the first round run. After that only a name collision
  // draws another name, up to 100 in all; a different failure, such as access denied, ends the
  // loop and is reported.
  for (int attempt = 0; attempt < 100 && (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS); ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 10; ++i) name += k_digits[rd() % 36];
    name += suffix;
    path = dir.empty() ? name : JoinPath({dir, name});
    // CREATE_NEW checks and creates in one step, so two processes that draw the same name cannot
    // both get the file.
    HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.path_ = path;
      out.handle_ = reinterpret_cast<intptr_t>(h);
      return {};
    }
    e = GetLastError();
  }
  // The folder is what the user can act on; the random name means nothing.
  return OsError("create temporary file in", dir.empty() ? std::string(".") : dir, e);
}

namespace {

// Opens `path` for writing shared with other writers: other handles write to
// the same file at their own offsets.
util::Error OpenShared(const std::string& path, DWORD disposition, intptr_t& handle, bool* created) {
  // Each writer has to grant FILE_SHARE_WRITE for several to hold the file at once; with the share
  // mode of Open the second would be refused.
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError("open", path, GetLastError());
  // OPEN_ALWAYS tells an existing file by ERROR_ALREADY_EXISTS.
  if (created != nullptr) *created = disposition == OPEN_ALWAYS && GetLastError() != ERROR_ALREADY_EXISTS;
  handle = reinterpret_cast<intptr_t>(h);
  return {};
}

}  // namespace

// Keeps the contents of an existing file, where Create empties it, and makes an empty one when
// there is none. `created` may be null.
util::Error WriteFile::OpenForUpdate(const std::string& path, unsigned perm, WriteFile& out, bool* created) {
  (void)perm;
  (void)out.Close();
  if (auto err = OpenShared(path, OPEN_ALWAYS, out.handle_, created)) return err;
  out.path_ = path;
  return {};
}

util::Error WriteFile::OpenExisting(const std::string& path, WriteFile& out) {
  (void)out.Close();
  if (auto err = OpenShared(path, OPEN_EXISTING, out.handle_, nullptr)) return err;
  out.path_ = path;
  return {};
}

util::Error WriteFile::CreateNew(const std::string& path, unsigned perm, WriteFile& out) {
  (void)perm;
  (void)out.Close();
  if (auto err = Open(path, CREATE_NEW, out.handle_)) return err;
  out.path_ = path;
  return {};
}

bool WriteFile::IsOpen() const { return handle_ != -1; }

util::Error WriteFile::Write(std::string_view data) {
  if (handle_ == -1) return OsError("write", path_, ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    // WriteFile counts in a 32-bit DWORD, so 2.5 GiB goes out as 1, 1 and 0.5 GiB. A short write
    // is no failure: the loop goes on with the rest.
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(H(handle_), data.data(), chunk, &written, nullptr)) return OsError("write", path_, GetLastError());
    // No progress without an error would keep the loop running for ever, so it counts as a write
    // fault.
    if (written == 0) return OsError("write", path_, ERROR_WRITE_FAULT);
    data.remove_prefix(written);
  }
  return {};
}

util::Error WriteFile::WriteAt(std::string_view data, int64_t offset) {
  if (handle_ == -1) return OsError("write", path_, ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    // The handle is synchronous: the OVERLAPPED only carries the position, and the call still
    // waits. An offset of 0x140000010 splits into Offset 0x40000010 and OffsetHigh 1.
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD written = 0;
    if (!::WriteFile(H(handle_), data.data(), chunk, &written, &ov)) return OsError("write", path_, GetLastError());
    if (written == 0) return OsError("write", path_, ERROR_WRITE_FAULT);
    data.remove_prefix(written);
    offset += written;
  }
  return {};
}

util::Error WriteFile::Truncate(int64_t size) {
  if (handle_ == -1) return OsError("truncate", path_, ERROR_INVALID_HANDLE);
  // Sets the length without moving the file position; a size beyond the present end extends the
  // file.
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(H(handle_), FileEndOfFileInfo, &info, sizeof info)) {
    return OsError("truncate", path_, GetLastError());
  }
  return {};
}

util::Error WriteFile::SyncData() {
  if (handle_ == -1) return OsError("sync", path_, ERROR_INVALID_HANDLE);
  if (!FlushFileBuffers(H(handle_))) return OsError("sync", path_, GetLastError());
  return {};
}

void WriteFile::StartWriteBack(int64_t offset, int64_t len) {
  (void)offset;
  (void)len;
}

util::Error WriteFile::SetPerm(unsigned perm) {
  (void)perm;
  return {};
}

util::Error WriteFile::Close() {
  if (handle_ == -1) return {};
  HANDLE h = H(handle_);
  // Cleared before CloseHandle, so that a handle whose close failed is not closed a second time; a
  // later Close returns success.
  handle_ = -1;
  if (!CloseHandle(h)) return OsError("close", path_, GetLastError());
  return {};
}

namespace {

// True when another program holds the file at `path` open without letting
// others delete it: opening it for deletion, with everything shared, meets
// a sharing violation.
bool HeldByAnotherProgram(const std::string& path) {
  // The flag probes a link itself, not its target. A failure other than a sharing violation, such
  // as a missing file, counts as not held.
  HANDLE h = CreateFileW(WidePath(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

util::Error RenameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Saved at once, because HeldByAnotherProgram makes calls that overwrite the last error.
    const DWORD e = GetLastError();
    // A file open in an editor or a mail program cannot be replaced, and the
    // system mostly says "Access denied." for it: name the cause the user
    // can act on.
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ||
        (e == ERROR_ACCESS_DENIED && HeldByAnotherProgram(to))) {
      return util::Error("rename " + from + " " + to + ": the file is in use by another program");
    }
    return util::Error("rename " + from + " " + to + ": " + Reason(e));
  }
  return {};
}

}  // namespace platform
