// ETag: prints the service's ETag of one local file. Positional arguments after
// the options are not looked at.
//
// This unit holds the command's run operation `etag`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logger.h"
#include "platform/platform.h"
#include "etag/etag.h"
#include "walk/walk.h"
#include "util/escape.h"

namespace commands {

util::Error Etag(ETagOptions& opts, const cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  (void)cmd;
  (void)args;
  (void)cfg;
  if (opts.file.empty()) {
    logging::Error("miss paramter --file");
    return util::Error("miss paramter --file");
  }
  transfer::FileInfo info;
  if (util::Error err = transfer::StatPath(opts.file, true, info)) {
    logging::Error("ETag: ", util::EscapeControl(err.Message()));
    return err;
  }
  if (util::Error err = transfer::RefuseSpecialFile(opts.file)) {
    logging::Error("ETag: ", util::EscapeControl(err.Message()));
    return err;
  }
  std::string tag;
  if (util::Error err = transfer::ETag(opts.file, tag, logging::StdReporter())) {
    platform::WriteAll(platform::StdoutFd(), util::EscapeControl(err.Message()) + "\n");
    return err;
  }
  platform::WriteAll(platform::StdoutFd(), tag + "\n");
  return {};
}

}  // namespace commands
