// ETag: prints the service's ETag of one local file. Positional arguments after
// the options are not looked at.
//
// This unit holds the whole command: its options, its record and its run
// operation `etag`.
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

namespace {

// The command line of ETag, filled by the option parser before the run
// operation is called.
struct ETagOptions {
  std::string file;
};

struct ETagUnit {
  cli::Command cmd;
  ETagOptions opts;

  ETagUnit() {
    cmd.run = Etag;
    cmd.usage_line = "ETag [--file localfile]";
    cmd.Short = "calculate etag of local files";
    cmd.Long =
        "\n"
        "ETag local files.\n"
        "\n"
        "The --file specify only one file to calculate\n"
        "    ";
    cmd.flag.StringVar(&opts.file, "file", "", "the local file");
  }
};

ETagUnit& Unit() {
  static ETagUnit unit;
  return unit;
}

}  // namespace

util::Error Etag(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  (void)cmd;
  (void)args;
  (void)cfg;
  const ETagOptions& opts = Unit().opts;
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

cli::Command& CmdEtag() { return Unit().cmd; }

}  // namespace commands
