// MDownloadArchive: downloads one archive in 4 MiB ranges on several threads, recording its
// progress so that an interrupted download resumes.
//
// This unit holds the whole command: its options, its record and its run
// operation `mdownloadArchive`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logext.h"

namespace commands {

namespace {

// The command line of MDownloadArchive, filled by the option parser before the run
// operation is called.
struct MDownloadArchiveOptions {
  std::string vault;
  std::string archive;
  std::string saveas;
  int64_t expires = 0;
  bool auth = true;
  int threads = 5;
  int64_t dbinterval = 10;
  int64_t speedlimit = -1;
  bool resume = true;
};

struct MDownloadArchiveUnit {
  cli::Command cmd;
  MDownloadArchiveOptions opts;

  MDownloadArchiveUnit() {
    cmd.Run = mdownloadArchive;
    cmd.UsageLine = "MDownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]";
    cmd.Short = "download an archive within one vault";
    cmd.Long =
        "\n"
        "MDownloadArchive download an archive within one vault\n"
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
        "    --threads       mput thread number\n"
        "    --dbinterval    db write interval\n"
        "    --speedlimit    limit the upload speed\n"
        "    --resume        resume download,default true\n"
        "    ";
    cmd.Flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.Flag.StringVar(&opts.archive, "archive", "", "the archive name");
    cmd.Flag.StringVar(&opts.saveas, "saveas", "", "the local save name");
    cmd.Flag.Int64Var(&opts.expires, "expires", 0, "the expire time");
    cmd.Flag.BoolVar(&opts.auth, "auth", true, "authorization download url");
    cmd.Flag.IntVar(&opts.threads, "threads", 5, "mdownload thread number");
    cmd.Flag.Int64Var(&opts.dbinterval, "dbinterval", 10, "db write interval");
    cmd.Flag.Int64Var(&opts.speedlimit, "speedlimit", -1, "dthe total limit speed");
    cmd.Flag.BoolVar(&opts.resume, "resume", true, "resume download");
  }
};

MDownloadArchiveUnit& Unit() {
  static MDownloadArchiveUnit unit;
  return unit;
}

}  // namespace

util::Error mdownloadArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  (void)cfg;
  const MDownloadArchiveOptions& opts = Unit().opts;
  (void)opts;
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  // The work itself is not built yet; say so rather than do nothing.
  logging::Error("MDownloadArchive is not available yet");
  return util::Error("MDownloadArchive is not available yet");
}

cli::Command& CmdMDownloadArchive() { return Unit().cmd; }

}  // namespace commands
