// The platform layer on Linux and other POSIX systems.
#include <atomic>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/reason.h"

namespace platform {

void InitStdio() {}

void InitThreads() {
#ifdef __GLIBC__
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  (void)pthread_attr_setstacksize(&attr, kThreadStack);
  (void)pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
#endif
}

void ReturnFreeMemory() {
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::FILE* OpenStdioFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

util::Error OpenRegularStdioFile(const std::string& path, std::FILE*& out) {
  out = nullptr;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  if (fd < 0) {
    const int e = errno;
    // A socket cannot be opened at all and would give a puzzling reason.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return util::Error("not a regular file");
    }
    return util::Error(ErrnoReason(e));
  }
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return util::Error(ErrnoReason(e));
  }
  if (!S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return util::Error(dir ? ErrnoReason(EISDIR) : "not a regular file");
  }
  // Reads block as usual from here on.
  (void)::fcntl(fd, F_SETFL, 0);
  out = ::fdopen(fd, "rb");
  if (out == nullptr) {
    const int e = errno;
    ::close(fd);
    return util::Error(ErrnoReason(e));
  }
  return {};
}

int ConsoleWidth() {
  const int fd = STDOUT_FILENO;
  if (!::isatty(fd)) return 0;
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string ProfileBase() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int StdoutFd() { return STDOUT_FILENO; }
int StderrFd() { return STDERR_FILENO; }

namespace {

// Write end of the self-pipe; the handler may only touch this. -1 until a
// command asks for notifications.
std::atomic<int> g_signal_pipe_w{-1};

extern "C" void OnSignal(int signo) {
  // Only async-signal-safe calls here: one non-blocking write of one byte,
  // or, while no command listens, _exit with the interrupt status (such a
  // command holds nothing that must be released).
  const int fd = g_signal_pipe_w.load(std::memory_order_acquire);
  if (fd < 0) ::_exit(static_cast<int>(util::ExitStatus::kInterrupted) & 0xFF);
  // A full pipe means notifications are already pending; dropping is fine.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  ssize_t ignored = ::write(fd, &b, 1);
  (void)ignored;
  errno = saved;
}

util::Chan<int>* StartInterruptWatch() {
  // Never destroyed: the watcher thread and late signals may use it until the
  // process ends.
  auto* ch = new util::Chan<int>(1);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ch;  // no notification, default handling stays
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_signal_pipe_w.store(fds[1], std::memory_order_release);
  const int read_fd = fds[0];
  std::thread([ch, read_fd] {
    unsigned char b;
    for (;;) {
      const ssize_t n = ::read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // A notification that finds the channel full (or closed) is dropped
      // rather than blocking the watcher: one pending interrupt is enough.
      ch->TrySend(static_cast<int>(b));
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Restart interrupted system calls in whatever thread takes the signal;
  // the watcher does the real work.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return ch;
}

}  // namespace

void InitInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the process was started to ignore stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

util::Chan<int>& InterruptChannel() {
  static util::Chan<int>* ch = StartInterruptWatch();
  return *ch;
}

void ExitProcess(util::ExitStatus status) { ::_exit(static_cast<int>(status) & 0xFF); }

char PathSeparator() { return '/'; }

std::string OsName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unix";
#endif
}

std::string ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

int OpenAppend(const std::string& path, int mode, util::Error& err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) err = util::Error("open " + path + ": " + std::strerror(errno));
  return fd;
}

bool FileSize(int fd, int64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  size = static_cast<int64_t>(st.st_size);
  return true;
}

bool InspectOpenFile(int fd, OpenFileState& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out.size = static_cast<int64_t>(st.st_size);
  out.removed = st.st_nlink == 0;
  return true;
}

bool IsOpenFileAt(int fd, const std::string& path) {
  struct stat open_st {};
  struct stat path_st {};
  return ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
         open_st.st_ino == path_st.st_ino;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
