// PutArchive: uploads one file, or every file of a directory tree, each in a single
// request.
//
// This unit holds the whole command: its options, its record and its run
// operation `putArchive`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logext.h"

namespace commands {

namespace {

// The command line of PutArchive, filled by the option parser before the run
// operation is called.
struct PutArchiveOptions {
  std::string vault;
  std::string dir;
  std::string file;
  std::string archive;
  std::string trimpath;
  std::string prefix;
  int64_t speedlimit = -1;
  bool transwinsep = true;
  bool followsym = false;
};

struct PutArchiveUnit {
  cli::Command cmd;
  PutArchiveOptions opts;

  PutArchiveUnit() {
    cmd.Run = putArchive;
    cmd.UsageLine = "PutArchive [--vault vaultname] [--dir localfolder] [--file localfile --archive archivename] [options]";
    cmd.Short = "upload local files to specified vault";
    cmd.Long =
        "\n"
        "PutArchive upload local files to specifide vault.\n"
        "\n"
        "The --vault specify the upload vault\n"
        "\n"
        "The --dir specify the local folder to upload, the archivename is the absolute path name of every file by default\n"
        "\n"
        "The --file specify only one file to upload, and must specify --archive as the archivename\n"
        "\n"
        "You must not specify --dir and --file at the same time\n"
        "\n"
        "The options listed below are optional when specifing --dir option and ignored when specify --file option.\n"
        "\n"
        "    --trimpath      trim the local path string\n"
        "    --transwinsep   trans windows path seperator to unix form, default true\n"
        "    --speedlimit    limit the upload speed\n"
        "    --prefix        specify the archivename with prefix\n"
        "    --followsym     follow symlink, default false\n"
        "    ";
    cmd.Flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.Flag.StringVar(&opts.dir, "dir", "", "the local folder");
    cmd.Flag.StringVar(&opts.file, "file", "", "the local file");
    cmd.Flag.StringVar(&opts.archive, "archive", "", "the archivename");
    cmd.Flag.StringVar(&opts.trimpath, "trimpath", "", "the path string to trim");
    cmd.Flag.StringVar(&opts.prefix, "prefix", "", "the prefix of archivename");
    cmd.Flag.Int64Var(&opts.speedlimit, "speedlimit", -1, "the total limit speed");
    cmd.Flag.BoolVar(&opts.transwinsep, "transwinsep", true, "trans windows path seperator");
    cmd.Flag.BoolVar(&opts.followsym, "followsym", false, "follow symlink");
  }
};

PutArchiveUnit& Unit() {
  static PutArchiveUnit unit;
  return unit;
}

}  // namespace

util::Error putArchive(cli::Command& cmd, std::vector<std::string> args, cli::Config& cfg) {
  (void)cfg;
  const PutArchiveOptions& opts = Unit().opts;
  (void)opts;
  if (!args.empty()) {
    std::string msg = "unknown options:";
    for (const std::string& a : args) msg += " " + a;
    logging::Error(msg);
    cmd.Usage();
    return util::Error(msg);
  }
  // The work itself is not built yet; say so rather than do nothing.
  logging::Error("PutArchive is not available yet");
  return util::Error("PutArchive is not available yet");
}

cli::Command& CmdPutArchive() { return Unit().cmd; }

}  // namespace commands
