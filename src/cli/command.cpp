#include "cli/command.h"

#include "platform/platform.h"

namespace cli {

std::string Command::Name() const {
  size_t blank = usage_line.find(' ');
  if (blank == std::string::npos || blank == 0) return usage_line;
  return usage_line.substr(0, blank);
}

void Command::Usage() const {
  // One write, so the text never interleaves with log lines of other threads.
  platform::WriteAll(platform::StdoutFd(), "usage: " + usage_line + "\n\n" + Long + "\n");
}

util::Error LeftOverArgs(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  std::string msg = "unknown options:";
  for (const std::string& a : args) msg += " " + a;
  return util::Error(msg);
}

}  // namespace cli
