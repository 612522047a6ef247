// version: prints the tool's version and the system it was built for.
#include <string>
#include <vector>

#include "commands/commands.h"
#include "platform/platform.h"
#include "util/format.h"

namespace commands {

namespace {

struct VersionUnit {
  cli::Command cmd;

  VersionUnit() {
    cmd.run = RunVersion;
    cmd.usage_line = "version";
    cmd.Short = "print zephloremgr version";
    cmd.Long =
        "\n"
        "Version print the zephloremgr version, as reported by runtime\n"
        "    ";
  }
};

VersionUnit& Unit() {
  static VersionUnit unit;
  return unit;
}

}  // namespace

util::Error RunVersion(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  (void)cfg;
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  platform::WriteAll(platform::StdoutFd(), util::Sprintf("zephloremgr version %s %s/%s\n", kToolVersion,
                                                         platform::OsName(), platform::ArchName()));
  return {};
}

cli::Command& CmdVersion() { return Unit().cmd; }

}  // namespace commands
