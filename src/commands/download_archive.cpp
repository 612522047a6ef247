// DownloadArchive: downloads one archive in a single request through a signed URL, or only
// shows that URL.
//
// This unit holds the whole command: its options, its record and its run
// operation `downloadArchive`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logext.h"

namespace commands {

namespace {

// The command line of DownloadArchive, filled by the option parser before the run
// operation is called.
struct DownloadArchiveOptions {
  std::string vault;
  std::string archive;
  std::string saveas;
  int64_t expires = 0;
  bool auth = true;
  bool showurl = false;
  bool progressbar = true;
};

struct DownloadArchiveUnit {
  cli::Command cmd;
  DownloadArchiveOptions opts;

  DownloadArchiveUnit() {
    cmd.Run = downloadArchive;
    cmd.UsageLine = "DownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]";
    cmd.Short = "download an archive within one vault";
    cmd.Long =
        "\n"
        "DownloadArchive download an archive within one vault\n"
        "\n"
        "The --vault option specify the vault name\n"
        "\n"
        "The --archive option specify the archive name\n"
        "\n"
        "The --saveas option specify the local save name\n"
        "\n"
        "The options listed below are optional\n"
        "\n"
        "    --expires       the download url expire time, default unlimit\n"
        "    --auth          authorization download url, default true\n"
        "    --showurl       show the download url rather download, default false\n"
        "    --progressbar   show the progressbar, default true\n"
        "    ";
    cmd.Flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.Flag.StringVar(&opts.archive, "archive", "", "the archive name");
    cmd.Flag.StringVar(&opts.saveas, "saveas", "", "the local save name");
    cmd.Flag.Int64Var(&opts.expires, "expires", 0, "the expire time");
    cmd.Flag.BoolVar(&opts.auth, "auth", true, "authorization download url");
    cmd.Flag.BoolVar(&opts.showurl, "showurl", false, "show the url rather than download");
    cmd.Flag.BoolVar(&opts.progressbar, "progressbar", true, "show the progressbar");
  }
};

DownloadArchiveUnit& Unit() {
  static DownloadArchiveUnit unit;
  return unit;
}

}  // namespace

util::Error downloadArchive(cli::Command& cmd, std::vector<std::string> args, cli::Config& cfg) {
  (void)cfg;
  const DownloadArchiveOptions& opts = Unit().opts;
  (void)opts;
  if (!args.empty()) {
    cmd.Usage();
    return {};
  }
  // The work itself is not built yet; say so rather than do nothing.
  logging::Error("DownloadArchive is not available yet");
  return util::Error("DownloadArchive is not available yet");
}

cli::Command& CmdDownloadArchive() { return Unit().cmd; }

}  // namespace commands
