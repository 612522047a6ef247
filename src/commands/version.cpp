// version: prints the tool's version and the system it was built for.
#include <string>
#include <vector>

#include "commands/commands.h"
#include "platform/platform.h"
#include "util/format.h"

namespace commands {

util::Error RunVersion(NoOptions& opts, const cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  (void)opts;
  (void)cfg;
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  platform::WriteAll(platform::StdoutFd(), util::Sprintf("zephloremgr version %s %s/%s\n", kToolVersion,
                                                         platform::OsName(), platform::ArchName()));
  return {};
}

}  // namespace commands
