#include "platform/platform.h"

#include <unistd.h>
#include <cstdlib>

namespace platform {
int ConsoleWidth() { return 0; }
std::string ProfileBase() { return ""; }
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
int StdoutFd() { return 1; }
int StderrFd() { return 2; }
util::Chan<int>& InterruptChannel() { static util::Chan<int> c(1); return c; }
void ExitProcess(int status) { ::_exit(status); }
char PathSeparator() { return '/'; }
std::string OsName() { return "linux"; }
std::string ArchName() { return "amd64"; }
}  // namespace platform
