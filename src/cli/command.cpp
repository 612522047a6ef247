#include "cli/command.h"

#include "platform/platform.h"

namespace cli {

std::string Command::Name() const {
  const std::string line = usage_line;
  size_t blank = line.find(' ');
  if (blank == std::string::npos || blank == 0) return line;
  return line.substr(0, blank);
}

void Command::Usage() const {
  // One write, so the text never interleaves with log lines of other threads.
  platform::WriteAll(platform::StdoutFd(), std::string("usage: ") + usage_line + "\n\n" + help + "\n");
}

util::ExitStatus Run(const Command& cmd, const std::vector<std::string>& args, config::Config& cfg) {
  std::unique_ptr<Action> action = cmd.make();
  FlagSet flags;
  action->Declare(flags);
  flags.SetUsage([&cmd] { cmd.Usage(); });
  // The parser has written its message (none for -h) and the command's
  // usage. A command line that does not parse runs nothing: whatever was
  // parsed before the bad argument (a mistyped option, a missing value) must
  // not act half-understood. Asking for help is not a failure.
  if (util::Error parse_err = flags.Parse(args)) {
    return IsErrHelp(parse_err) ? util::ExitStatus::kOk : util::ExitStatus::kFailed;
  }
  return action->Run(cmd, flags.Args(), cfg) ? util::ExitStatus::kFailed : util::ExitStatus::kOk;
}

util::Error LeftOverArgs(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  std::string msg = "unknown options:";
  for (const std::string& a : args) msg += " " + a;
  return util::Error(msg);
}

}  // namespace cli
