// MputArchive: uploads one file, or every file of a directory tree, as resumable
// multipart uploads whose parts go out on several threads.
//
// This unit holds the whole command: its options, its record and its run
// operation `mputArchive`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logext.h"

namespace commands {

namespace {

// The command line of MputArchive, filled by the option parser before the run
// operation is called.
struct MputArchiveOptions {
  std::string vault;
  std::string dir;
  std::string file;
  std::string archive;
  std::string trimpath;
  std::string prefix;
  int64_t speedlimit = -1;
  bool transwinsep = true;
  bool followsym = false;
  std::string uploadid;
  std::string etags;
  int64_t part = -1;
  bool resume = true;
  bool nobar = true;
  int threads = 5;
  int dbinterval = 10;
};

struct MputArchiveUnit {
  cli::Command cmd;
  MputArchiveOptions opts;

  MputArchiveUnit() {
    cmd.Run = mputArchive;
    cmd.UsageLine = "MputArchive [--vault vaultname] [--dir localfolder] [--file localfile --archive archivename] [options]";
    cmd.Short = "sharding upload local files to specified vault";
    cmd.Long =
        "\n"
        "MputArchive upload local files to specified vault by sharding upload file.\n"
        "\n"
        "The --vault option specify the upload vault\n"
        "\n"
        "The --dir specify the local folder to upload, the archive name is the absolute path of every file by default\n"
        "\n"
        "The --file specify only one file to upload, and must specify --archive as the archive name\n"
        "\n"
        "You must not specify --dir and --file at the same time\n"
        "\n"
        "The options listed below are optional and fit for both --dir option and --file option\n"
        "\n"
        "    --resume       resume upload,default true\n"
        "    --threads      mput thread number\n"
        "    --nobar        not show the process bar\n"
        "    --dbinterval   db write interval\n"
        "\n"
        "The options listed below are used for resume upload when specifing --file option and ignored when specifing --dir option\n"
        "\n"
        "    --uploadid     the uploadid when resume upload file\n"
        "    --part         resume from which part\n"
        "    --etags        the etag list of already upload part, seperated by comma\n"
        "\n"
        "The options listed below are optional when specifing --dir option and ignored when specifing --file option\n"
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
    cmd.Flag.StringVar(&opts.archive, "archive", "", "the archive name");
    cmd.Flag.StringVar(&opts.trimpath, "trimpath", "", "the trim path");
    cmd.Flag.StringVar(&opts.prefix, "prefix", "", "the prefix");
    cmd.Flag.Int64Var(&opts.speedlimit, "speedlimit", -1, "the total limit speed");
    cmd.Flag.BoolVar(&opts.transwinsep, "transwinsep", true, "trans windows path seperator");
    cmd.Flag.BoolVar(&opts.followsym, "followsym", false, "follow symlink");
    cmd.Flag.StringVar(&opts.uploadid, "uploadid", "", "upload id");
    cmd.Flag.StringVar(&opts.etags, "etags", "", "etag list");
    cmd.Flag.Int64Var(&opts.part, "part", -1, "start part");
    cmd.Flag.BoolVar(&opts.resume, "resume", true, "resume upload");
    cmd.Flag.BoolVar(&opts.nobar, "nobar", true, "not show the process bar");
    cmd.Flag.IntVar(&opts.threads, "threads", 5, "mput thread number");
    cmd.Flag.IntVar(&opts.dbinterval, "dbinterval", 10, "db write interval");
  }
};

MputArchiveUnit& Unit() {
  static MputArchiveUnit unit;
  return unit;
}

}  // namespace

util::Error mputArchive(cli::Command& cmd, std::vector<std::string> args, cli::Config& cfg) {
  (void)cfg;
  const MputArchiveOptions& opts = Unit().opts;
  (void)opts;
  if (!args.empty()) {
    std::string msg = "unknown options:";
    for (const std::string& a : args) msg += " " + a;
    logging::Error(msg);
    cmd.Usage();
    return util::Error(msg);
  }
  // The work itself is not built yet; say so rather than do nothing.
  logging::Error("MputArchive is not available yet");
  return util::Error("MputArchive is not available yet");
}

cli::Command& CmdMputArchive() { return Unit().cmd; }

}  // namespace commands
