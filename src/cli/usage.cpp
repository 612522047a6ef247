/*
 * Forms each text as one complete string before platform::WriteAll sends it, so UsageText and
 * HelpText write nothing themselves. Help chooses by argument count first and by name second, and
 * reports its outcome only through the text and the stream it goes to.
 */
#include "cli/usage.h"

#include "platform/platform.h"
#include "util/format.h"

namespace cli {

std::string UsageText(std::span<const Command> commands) {
  std::string out =
      "\nzephloremgr is a tool for manage zephlore.\n\nUsage:\n\n"
      "    zephloremgr --config conf_path command [arguments]\n"
      "\t--config is to specify config path and is optional, if not specified use config.cfg in "
      "working dir\n\nThe commands are:\n";
  for (const Command& c : commands) {
    if (!c.Runnable()) continue;
    // Longer names are not cut.
    out += util::Sprintf("\n    %-20s %s", c.Name(), c.summary);
  }
  // Entries begin with a line feed and do not end with one, so the first of these two closes the
  // last entry and the second leaves a blank line.
  out += "\n\nUse \"zephloremgr help [command]\" for more information about a command\n";
  return out;
}

std::string HelpText(const Command& command) {
  std::string out = "\n";
  if (command.Runnable()) out += std::string("usage: zephloremgr ") + command.usage_line + "\n\n";
  out += std::string(command.help) + "\n";
  return out;
}

void PrintUsage(int fd, std::span<const Command> commands) { platform::WriteAll(fd, UsageText(commands)); }

void Help(std::span<const Command> commands, const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage(platform::StdoutFd(), commands);
    return;
  }
  if (args.size() > 1) {
    platform::WriteAll(platform::StderrFd(), "usage: zephloremgr help command\n\nTwo many arguments given.\n");
    return;
  }
  // Exactly one argument remains here, so args[0] exists. Runnable() is not tested, so an entry
  // left out of the listing still shows its help text.
  for (const Command& c : commands) {
    if (c.Name() == args[0]) {
      platform::WriteAll(platform::StdoutFd(), HelpText(c));
      return;
    }
  }
  platform::WriteAll(platform::StderrFd(), "Unknown subcommand. Run zephloremgr help.\n");
}

}  // namespace cli
