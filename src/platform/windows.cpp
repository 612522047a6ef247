// The platform layer on Windows. Texts cross this boundary as UTF-8; the
// wide Win32 calls are used underneath.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <atomic>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>
#include <shellapi.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_error.h"

namespace platform {
namespace {
using win::Narrow;
using win::Wide;

std::atomic<util::Chan<int>*> g_interrupts{nullptr};

// Console control events arrive on a thread of their own, so the handler may
// hand the notification over directly. The numbers are those of the POSIX
// signals the commands know.
BOOL WINAPI OnConsoleEvent(DWORD type) {
  int sig;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: sig = SIGINT; break;
    case CTRL_CLOSE_EVENT: sig = 1; break;  // SIGHUP: the console window went away
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: sig = SIGTERM; break;
    default: return FALSE;
  }
  util::Chan<int>* ch = g_interrupts.load(std::memory_order_acquire);
  // While no command listens, the event ends the process with the interrupt
  // status (such a command holds nothing that must be released).
  if (ch == nullptr) platform::ExitProcess(util::ExitStatus::kInterrupted);
  const bool delivered = ch->TrySend(sig);
  // Ctrl-C and Ctrl-Break let the process go on: the command's watcher ends
  // it. After a close, log-off or shut-down event the system ends the process
  // as soon as this handler returns, so give the watcher the time to release
  // the locks and exit first (the process ends inside that wait).
  if (delivered && type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(5000);
  return TRUE;
}

util::Chan<int>* StartInterruptWatch() {
  // Never destroyed: late events may still arrive while the process ends.
  auto* ch = new util::Chan<int>(1);
  g_interrupts.store(ch, std::memory_order_release);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  return ch;
}

}  // namespace

void InitInterrupts() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

void InitStdio() {
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

void InitThreads() {}

void ReturnFreeMemory() { (void)_heapmin(); }

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wide == nullptr) {
    // Out of memory: the ANSI arguments are the best there is.
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
  }
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

std::FILE* OpenStdioFile(const std::string& path, const char* mode) {
  return _wfopen(win::WidePath(path).c_str(), Wide(mode).c_str());
}

util::Error OpenRegularStdioFile(const std::string& path, std::FILE*& out) {
  // Opening a console or a device does not wait; reading it would. A folder
  // is refused by the open itself.
  out = _wfopen(Wide(path).c_str(), L"rb");
  if (out == nullptr) return util::Error(LastCReason());
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)))) != FILE_TYPE_DISK) {
    std::fclose(out);
    out = nullptr;
    return util::Error("not a regular file");
  }
  return {};
}

int ConsoleWidth() {
  // The console is opened by name so that a redirected standard output
  // still finds it, then closed again.
  HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  int width = 0;
  if (GetConsoleScreenBufferInfo(h, &info)) width = info.srWindow.Right - info.srWindow.Left + 1;
  CloseHandle(h);
  return width;
}

bool StderrIsTerminal() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

std::string ProfileBase() {
  for (const wchar_t* name : {L"USERPROFILE", L"HOME"}) {
    const wchar_t* v = _wgetenv(name);
    if (v != nullptr && *v != L'\0') return Narrow(v);
  }
  return "";
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    const int n = _write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int StdoutFd() { return 1; }
int StderrFd() { return 2; }

util::Chan<int>& InterruptChannel() {
  static util::Chan<int>* ch = StartInterruptWatch();
  return *ch;
}

// TerminateProcess, not ExitProcess: ExitProcess runs the libraries' detach
// routines while other threads may still be inside them (a worker asleep in
// the threads library faulted there, and the process ended with a status that
// was not the one given). Everything written so far went straight to its
// descriptor, so nothing is lost.
void ExitProcess(util::ExitStatus status) {
  const UINT code = static_cast<UINT>(static_cast<int>(status));
  ::TerminateProcess(GetCurrentProcess(), code);
  ::ExitProcess(code);  // not reached
}

char PathSeparator() { return '\\'; }

std::string OsName() { return "windows"; }

std::string ArchName() {
#if defined(_M_X64) || defined(__x86_64__)
  return "amd64";
#elif defined(_M_ARM64) || defined(__aarch64__)
  return "arm64";
#else
  return "386";
#endif
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

int OpenAppend(const std::string& path, int mode, util::Error& err) {
  // Append access alone (no FILE_WRITE_DATA): the system then puts every
  // write at the end of the file as it is at that moment, whoever else
  // appends. Shared for renaming and removal, so that another process can
  // rotate the file while this one holds it.
  const DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(win::WidePath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = win::OsError("open", path, GetLastError());
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    err = util::Error("open " + path + ": " + std::strerror(errno));
  }
  return fd;
}

bool FileSize(int fd, int64_t& size) {
  struct _stat64 st {};
  if (_fstat64(fd, &st) != 0) return false;
  size = static_cast<int64_t>(st.st_size);
  return true;
}

bool InspectOpenFile(int fd, OpenFileState& out) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  FILE_STANDARD_INFO info = {};
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info)) {
    return false;
  }
  out.size = static_cast<int64_t>(info.EndOfFile.QuadPart);
  out.removed = info.DeletePending != FALSE || info.NumberOfLinks == 0;
  return true;
}

bool IsOpenFileAt(int fd, const std::string& path) {
  const auto open_h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION open_info = {}, path_info = {};
  if (open_h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(open_h, &open_info)) return false;
  HANDLE path_h = CreateFileW(win::WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (path_h == INVALID_HANDLE_VALUE) return false;
  const bool same = GetFileInformationByHandle(path_h, &path_info) &&
                    open_info.dwVolumeSerialNumber == path_info.dwVolumeSerialNumber &&
                    open_info.nFileIndexHigh == path_info.nFileIndexHigh &&
                    open_info.nFileIndexLow == path_info.nFileIndexLow;
  CloseHandle(path_h);
  return same;
}

void CloseFd(int fd) {
  if (fd >= 0) _close(fd);
}

}  // namespace platform
