// Sync: uploads the new and changed files of a directory into a vault, keeping an
// index of what was synchronised.
//
// This unit holds the whole command: its options, its record and its run
// operation `syncDir`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logext.h"

namespace commands {

namespace {

// The command line of Sync, filled by the option parser before the run
// operation is called.
struct SyncDirOptions {
  std::string vault;
  std::string dir;
  std::string trimpath;
  std::string prefix;
  int64_t speedlimit = -1;
  int threads = 5;
  bool followsym = false;
  bool transwinsep = true;
};

struct SyncDirUnit {
  cli::Command cmd;
  SyncDirOptions opts;

  SyncDirUnit() {
    cmd.Run = syncDir;
    cmd.UsageLine = "Sync [--vault vaultname] [--dir localdir] [options]";
    cmd.Short = "sync the modified files of specified dir to specified vault";
    cmd.Long =
        "\n"
        "Sync sync the modified files of specified dir to specified vault.\n"
        "\n"
        "The --vault option specify the vault name.\n"
        "\n"
        "The --dir option specify the local dir.\n"
        "\n"
        "The options listed below are optional.\n"
        "\n"
        "    --trimpath      trim the local path string\n"
        "    --transwinsep   trans windows path seperator to unix form, default true\n"
        "    --speedlimit    limit the upload speed\n"
        "    --prefix        specify the archivename with prefix\n"
        "    --followsym     follow symlink, default false\n"
        "\t--threads       sync thread number\n"
        "    ";
    cmd.Flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.Flag.StringVar(&opts.dir, "dir", "", "the local folder");
    cmd.Flag.StringVar(&opts.trimpath, "trimpath", "", "the trim path");
    cmd.Flag.StringVar(&opts.prefix, "prefix", "", "the prefix");
    cmd.Flag.Int64Var(&opts.speedlimit, "speedlimit", -1, "the limit speed");
    cmd.Flag.IntVar(&opts.threads, "threads", 5, "sync thread number");
    cmd.Flag.BoolVar(&opts.followsym, "followsym", false, "follow symlink");
    cmd.Flag.BoolVar(&opts.transwinsep, "transwinsep", true, "trans windows seperator");
  }
};

SyncDirUnit& Unit() {
  static SyncDirUnit unit;
  return unit;
}

}  // namespace

util::Error syncDir(cli::Command& cmd, std::vector<std::string> args, cli::Config& cfg) {
  (void)cfg;
  const SyncDirOptions& opts = Unit().opts;
  (void)opts;
  if (!args.empty()) {
    std::string msg = "unknown options:";
    for (const std::string& a : args) msg += " " + a;
    logging::Error(msg);
    cmd.Usage();
    return util::Error(msg);
  }
  // The work itself is not built yet; say so rather than do nothing.
  logging::Error("Sync is not available yet");
  return util::Error("Sync is not available yet");
}

cli::Command& CmdSyncDir() { return Unit().cmd; }

}  // namespace commands
