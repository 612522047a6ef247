// DeleteArchive: deletes one archive of a vault with one storage-proxy request.
// Positional arguments after the options are not looked at.
//
// This unit holds the whole command: its options, its record and its run
// operation `deleteArchive`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logext.h"

namespace commands {

namespace {

// The command line of DeleteArchive, filled by the option parser before the run
// operation is called.
struct DeleteArchiveOptions {
  std::string vault;
  std::string archive;
};

struct DeleteArchiveUnit {
  cli::Command cmd;
  DeleteArchiveOptions opts;

  DeleteArchiveUnit() {
    cmd.Run = deleteArchive;
    cmd.UsageLine = "DeleteArchive [--vault vaultname] [--archive archivename]";
    cmd.Short = "delete one archive in the specified vault";
    cmd.Long =
        "\n"
        "DeleteArchive delete one archive in the specified vault\n"
        "\n"
        "The --vault flag specify vault name.\n"
        "\n"
        "The --archive flag specify archivename.\n"
        "    ";
    cmd.Flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.Flag.StringVar(&opts.archive, "archive", "", "the archive name");
  }
};

DeleteArchiveUnit& Unit() {
  static DeleteArchiveUnit unit;
  return unit;
}

}  // namespace

util::Error deleteArchive(cli::Command& cmd, std::vector<std::string> args, cli::Config& cfg) {
  (void)cfg;
  const DeleteArchiveOptions& opts = Unit().opts;
  (void)opts;
  (void)cmd;
  (void)args;
  // The work itself is not built yet; say so rather than do nothing.
  logging::Error("DeleteArchive is not available yet");
  return util::Error("DeleteArchive is not available yet");
}

cli::Command& CmdDeleteArchive() { return Unit().cmd; }

}  // namespace commands
