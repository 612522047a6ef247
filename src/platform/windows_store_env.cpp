// The stores' environment on Windows: LevelDB's default one, with every call
// that names a file or folder done here through the wide Win32 calls.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <leveldb/env.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/store_env.h"
#include "platform/windows_error.h"

namespace platform {
namespace {

using win::Narrow;
using win::Reason;
using win::WidePath;

// A missing file or folder is NotFound (the store tells a new store from a
// damaged one by it), anything else an I/O error.
leveldb::Status Failure(const std::string& context, DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return leveldb::Status::NotFound(context, Reason(code));
  }
  return leveldb::Status::IOError(context, Reason(code));
}

// An open handle, closed by the destructor.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }
  // Gives the handle up without closing it; the factories below use it to pass ownership to the
  // new file object.
  HANDLE Release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  // The member is marked invalid before CloseHandle runs, so a handle is closed at most once, and
  // a later Close or the destructor does nothing.
  bool Close() {
    if (!Valid()) return true;
    return CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
  }

 private:
  HANDLE h_;
};

HANDLE OpenFile(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(WidePath(name).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags,
                     nullptr);
}

// Read and Skip both move the handle's one file position, so their order matters and threads must
// not use one object at the same time.
class SequentialFile : public leveldb::SequentialFile {
 public:
  SequentialFile(std::string name, HANDLE h) : name_(std::move(name)), h_(h) {}

  leveldb::Status Read(size_t n, leveldb::Slice* result, char* scratch) override {
    // The store reads a table or log in pieces far below 4 GiB.
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes; the empty slice with an OK status
    // is how the caller learns of the end.
    if (!::ReadFile(h_.Get(), scratch, static_cast<DWORD>(n), &got, nullptr)) {
      return Failure(name_, GetLastError());
    }
    *result = leveldb::Slice(scratch, got);
    return leveldb::Status::OK();
  }

  leveldb::Status Skip(uint64_t n) override {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(n);
    if (!SetFilePointerEx(h_.Get(), distance, nullptr, FILE_CURRENT)) return Failure(name_, GetLastError());
    return leveldb::Status::OK();
  }

 private:
  const std::string name_;
  Handle h_;
};

class RandomAccessFile : public leveldb::RandomAccessFile {
 public:
  RandomAccessFile(std::string name, HANDLE h) : name_(std::move(name)), h_(h) {}

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override {
    // The position travels with the call, so concurrent reads do not depend on a shared file
    // position. A read across the end comes back short: at offset 90 of a 100-byte file, asking
    // for 20 bytes gives 10.
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(h_.Get(), scratch, static_cast<DWORD>(n), &got, &ov)) {
      const DWORD e = GetLastError();
      // With an explicit offset, a read that starts at or past the end fails with this code,
      // unlike the plain read in SequentialFile. It becomes an empty slice and OK.
      if (e != ERROR_HANDLE_EOF) {
        *result = leveldb::Slice(scratch, 0);
        return Failure(name_, e);
      }
    }
    *result = leveldb::Slice(scratch, got);
    return leveldb::Status::OK();
  }

 private:
  const std::string name_;
  Handle h_;
};

// Appends go through a buffer, as the store writes many small records.
class WritableFile : public leveldb::WritableFile {
 public:
  WritableFile(std::string name, HANDLE h) : name_(std::move(name)), h_(h) {}

  // Fills the buffer first and writes only when data is left over. With 65000 bytes held, 1000
  // more put 536 into the buffer, flush it and keep 464. With an empty buffer, 200000 bytes flush
  // 65536 and send the other 134464 straight to the file, as they exceed the buffer.
  leveldb::Status Append(const leveldb::Slice& data) override {
    const char* p = data.data();
    size_t left = data.size();
    const size_t fits = std::min(left, sizeof buf_ - used_);
    std::memcpy(buf_ + used_, p, fits);
    used_ += fits;
    p += fits;
    left -= fits;
    if (left == 0) return leveldb::Status::OK();
    if (leveldb::Status st = FlushBuffer(); !st.ok()) return st;
    if (left < sizeof buf_) {
      std::memcpy(buf_, p, left);
      used_ = left;
      return leveldb::Status::OK();
    }
    return WriteAll(p, left);
  }

  // The handle is closed even when the flush fails, and the first error is the one returned. Call
  // this before destroying the object: the destructor of h_ closes the handle but does not write
  // out buf_.
  leveldb::Status Close() override {
    leveldb::Status st = FlushBuffer();
    if (!h_.Close() && st.ok()) st = Failure(name_, GetLastError());
    return st;
  }

  leveldb::Status Flush() override { return FlushBuffer(); }

  // The order matters: FlushFileBuffers can force to disk only what the system has been given, so
  // buf_ is written first. Flush does just that first half.
  leveldb::Status Sync() override {
    if (leveldb::Status st = FlushBuffer(); !st.ok()) return st;
    if (!FlushFileBuffers(h_.Get())) return Failure(name_, GetLastError());
    return leveldb::Status::OK();
  }

 private:
  leveldb::Status FlushBuffer() {
    leveldb::Status st = WriteAll(buf_, used_);
    // The buffer is emptied after a failed write too, so a later flush does not try those bytes
    // again.
    used_ = 0;
    return st;
  }

  leveldb::Status WriteAll(const char* p, size_t n) {
    while (n > 0) {
      const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
      DWORD wrote = 0;
      if (!::WriteFile(h_.Get(), p, want, &wrote, nullptr)) return Failure(name_, GetLastError());
      p += wrote;
      n -= wrote;
    }
    return leveldb::Status::OK();
  }

  const std::string name_;
  Handle h_;
  char buf_[65536];
  size_t used_ = 0;
};

class FileLock : public leveldb::FileLock {
 public:
  FileLock(std::string name, HANDLE h) : name_(std::move(name)), h_(h) {}
  const std::string& Name() const { return name_; }
  HANDLE Get() const { return h_.Get(); }

 private:
  const std::string name_;
  Handle h_;
};

// The store's information log (its LOG file), one line per message.
class Logger : public leveldb::Logger {
 public:
  explicit Logger(std::FILE* f) : f_(f) {}
  ~Logger() override { std::fclose(f_); }

  void Logv(const char* format, std::va_list ap) override {
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::ostringstream thread;
    thread << std::this_thread::get_id();
    char head[96];
    // Milliseconds are shown as six digits: 7 ms gives ".007000". Cutting the thread id to 32
    // characters keeps the head at about 60, well within its 96.
    std::snprintf(head, sizeof head, "%04d/%02d/%02d-%02d:%02d:%02d.%06d %s ", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond, now.wMilliseconds * 1000, thread.str().substr(0, 32).c_str());
    std::string line = head;
    std::va_list copy;
    va_copy(copy, ap);
    // vsnprintf uses up its argument list, so this measuring pass runs on a copy and `ap` stays
    // fresh for the real one.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
      const size_t at = line.size();
      // The extra byte is for the NUL that vsnprintf writes; the second resize drops it.
      line.resize(at + static_cast<size_t>(n) + 1);
      std::vsnprintf(line.data() + at, static_cast<size_t>(n) + 1, format, ap);
      line.resize(at + static_cast<size_t>(n));
    }
    if (line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::FILE* const f_;
};

// The range is 2^64 - 1 bytes from offset 0 whatever the file's length, so even an empty file can
// be locked. LockFile does not wait: it fails at once when another handle holds the range.
bool LockWhole(HANDLE h, bool lock) {
  return lock ? ::LockFile(h, 0, 0, MAXDWORD, MAXDWORD) != 0 : ::UnlockFile(h, 0, 0, MAXDWORD, MAXDWORD) != 0;
}

// The store works as on POSIX, where a file that is open can still be
// renamed over or removed: repair renames a mended table over the one it
// read, and obsolete files go while an iterator or a read-only view may
// still read them. A reader also lets a writer go on (a view reads the log
// of a store that a run holds), and a writer lets readers in.
constexpr DWORD kReaderShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kWriterShare = FILE_SHARE_READ | FILE_SHARE_DELETE;

// EnvWrapper passes the calls that are not overridden here, such as background scheduling and the
// clock, on to the default environment.
class WideEnv : public leveldb::EnvWrapper {
 public:
  WideEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewSequentialFile(const std::string& name, leveldb::SequentialFile** out) override {
    *out = nullptr;
    Handle h(OpenFile(name, GENERIC_READ, kReaderShare, OPEN_EXISTING));
    if (!h.Valid()) return Failure(name, GetLastError());
    *out = new SequentialFile(name, h.Release());
    return leveldb::Status::OK();
  }

  leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** out) override {
    *out = nullptr;
    Handle h(OpenFile(name, GENERIC_READ, kReaderShare, OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS));
    if (!h.Valid()) return Failure(name, GetLastError());
    *out = new RandomAccessFile(name, h.Release());
    return leveldb::Status::OK();
  }

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override {
    *out = nullptr;
    Handle h(OpenFile(name, GENERIC_WRITE, kWriterShare, CREATE_ALWAYS));
    if (!h.Valid()) return Failure(name, GetLastError());
    *out = new WritableFile(name, h.Release());
    return leveldb::Status::OK();
  }

  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override {
    *out = nullptr;
    // FILE_APPEND_DATA without the general write right makes the system put each write at the end
    // of the file. OPEN_ALWAYS keeps existing contents, where NewWritableFile empties them.
    Handle h(OpenFile(name, FILE_APPEND_DATA, kWriterShare, OPEN_ALWAYS));
    if (!h.Valid()) return Failure(name, GetLastError());
    *out = new WritableFile(name, h.Release());
    return leveldb::Status::OK();
  }

  bool FileExists(const std::string& name) override {
    return GetFileAttributesW(WidePath(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  leveldb::Status GetChildren(const std::string& dir, std::vector<std::string>* out) override {
    out->clear();
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(WidePath(dir + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return Failure(dir, GetLastError());
    do {
      out->push_back(Narrow(fd.cFileName));
    } while (FindNextFileW(h, &fd));
    // Read before FindClose, which may change the last error. The loop stops on any failure, and
    // only ERROR_NO_MORE_FILES means the listing is complete.
    const DWORD e = GetLastError();
    FindClose(h);
    if (e != ERROR_NO_MORE_FILES) return Failure(dir, e);
    return leveldb::Status::OK();
  }

  leveldb::Status RemoveFile(const std::string& name) override {
    if (!DeleteFileW(WidePath(name).c_str())) return Failure(name, GetLastError());
    return leveldb::Status::OK();
  }

  leveldb::Status CreateDir(const std::string& name) override {
    if (!CreateDirectoryW(WidePath(name).c_str(), nullptr)) return Failure(name, GetLastError());
    return leveldb::Status::OK();
  }

  leveldb::Status RemoveDir(const std::string& name) override {
    if (!RemoveDirectoryW(WidePath(name).c_str())) return Failure(name, GetLastError());
    return leveldb::Status::OK();
  }

  leveldb::Status GetFileSize(const std::string& name, uint64_t* size) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(WidePath(name).c_str(), GetFileExInfoStandard, &data)) {
      *size = 0;
      return Failure(name, GetLastError());
    }
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return leveldb::Status::OK();
  }

  leveldb::Status RenameFile(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return Failure(from, GetLastError());
    }
    return leveldb::Status::OK();
  }

  leveldb::Status LockFile(const std::string& name, leveldb::FileLock** lock) override {
    *lock = nullptr;
    // Writers are not shared, so while the lock is held a second LockFile on this name already
    // fails at the open, even within this process.
    Handle h(OpenFile(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS));
    if (!h.Valid()) return Failure(name, GetLastError());
    // `h` still owns the handle here, so a failed lock closes it; it is released to the FileLock
    // only once the range is held.
    if (!LockWhole(h.Get(), true)) return Failure("lock " + name, GetLastError());
    *lock = new FileLock(name, h.Release());
    return leveldb::Status::OK();
  }

  // `lock` must come from LockFile, as the cast is unchecked. On failure the object stays alive
  // and locked in the caller's hands; on success it is deleted, which closes the handle.
  leveldb::Status UnlockFile(leveldb::FileLock* lock) override {
    auto* held = static_cast<FileLock*>(lock);
    if (!LockWhole(held->Get(), false)) return Failure("unlock " + held->Name(), GetLastError());
    delete held;
    return leveldb::Status::OK();
  }

  leveldb::Status NewLogger(const std::string& name, leveldb::Logger** out) override {
    *out = nullptr;
    std::FILE* f = _wfopen(WidePath(name).c_str(), L"w");
    // The C runtime reports through errno, not a Win32 code, so Failure does not fit here and a
    // missing folder is an I/O error, not NotFound.
    if (f == nullptr) return leveldb::Status::IOError(name, std::strerror(errno));
    *out = new Logger(f);
    return leveldb::Status::OK();
  }
};

}  // namespace

leveldb::Env* StoreEnv() {
  // Built on first use, which C++ guards against concurrent callers, and never deleted, so code
  // still running during exit finds it intact.
  static WideEnv* const env = new WideEnv();
  return env;
}

}  // namespace platform
