// ActivateArchive: asks the service to activate one archive (the cold-archive step before
// reading it back) with one storage-proxy request. Positional arguments after
// the options are not looked at.
//
// This unit holds the whole command: its options, its record and its run
// operation `activateArchive`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logext.h"

namespace commands {

namespace {

// The command line of ActivateArchive, filled by the option parser before the run
// operation is called.
struct ActivateArchiveOptions {
  std::string vault;
  std::string archive;
};

struct ActivateArchiveUnit {
  cli::Command cmd;
  ActivateArchiveOptions opts;

  ActivateArchiveUnit() {
    cmd.Run = activateArchive;
    cmd.UsageLine = "ActivateArchive [--vault vaultname] [--archive archivename]";
    cmd.Short = "activate an archive within one vault";
    cmd.Long =
        "\n"
        "ActivateArchive activate an archive within one vault\n"
        "\n"
        "The --vault option specify the vaultname\n"
        "\n"
        "The --archive option specify the archivename\n"
        "    ";
    cmd.Flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.Flag.StringVar(&opts.archive, "archive", "", "the archive name");
  }
};

ActivateArchiveUnit& Unit() {
  static ActivateArchiveUnit unit;
  return unit;
}

}  // namespace

util::Error activateArchive(cli::Command& cmd, std::vector<std::string> args, cli::Config& cfg) {
  (void)cfg;
  const ActivateArchiveOptions& opts = Unit().opts;
  (void)opts;
  (void)cmd;
  (void)args;
  // The work itself is not built yet; say so rather than do nothing.
  logging::Error("ActivateArchive is not available yet");
  return util::Error("ActivateArchive is not available yet");
}

cli::Command& CmdActivateArchive() { return Unit().cmd; }

}  // namespace commands
