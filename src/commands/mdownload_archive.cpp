// MDownloadArchive: downloads one archive in 4 MiB ranges on several threads, recording its
// progress so that an interrupted download resumes.
//
// This unit holds the whole command: its options, its record and its run
// operation `MdownloadArchive`.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logger.h"
#include "platform/platform.h"
#include "state/run_guard.h"
#include "state/appdir.h"
#include "state/locks.h"
#include "state/mdownload_record_ops.h"
#include "download/mdownload.h"
#include "util/chan.h"
#include "util/escape.h"
#include "util/format.h"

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
    cmd.run = MdownloadArchive;
    cmd.usage_line = "MDownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]";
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
    cmd.flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.flag.StringVar(&opts.archive, "archive", "", "the archive name");
    cmd.flag.StringVar(&opts.saveas, "saveas", "", "the local save name");
    cmd.flag.Int64Var(&opts.expires, "expires", 0, "the expire time");
    cmd.flag.BoolVar(&opts.auth, "auth", true, "authorization download url");
    cmd.flag.IntVar(&opts.threads, "threads", 5, "mdownload thread number");
    cmd.flag.Int64Var(&opts.dbinterval, "dbinterval", 10, "db write interval");
    cmd.flag.Int64Var(&opts.speedlimit, "speedlimit", -1, "dthe total limit speed");
    cmd.flag.BoolVar(&opts.resume, "resume", true, "resume download");
  }
};

MDownloadArchiveUnit& Unit() {
  static MDownloadArchiveUnit unit;
  return unit;
}

}  // namespace

util::Error MdownloadArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  const MDownloadArchiveOptions& opts = Unit().opts;
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  if (opts.vault.empty() || opts.archive.empty() || opts.saveas.empty()) {
    logging::Error("mdownload archive must indicate vault, archive and local save name at the same time");
    return util::Error("mdownload archive must indicate vault, archive and local save name at the same time");
  }
  if (opts.expires < 0) {
    logging::Error("mdownload expire time must not be less than 0");
    return util::Error("mdownload expire time must not be less than 0");
  }
  // Without a worker no block would ever be fetched.
  if (opts.threads < 1) {
    util::Error err(util::Sprintf("mdownload threads must be 1 or more, got %d", opts.threads));
    logging::Error(err);
    return err;
  }
  CapThreads(Unit().opts.threads);

  transfer::MdownloadParam p;
  p.vault = opts.vault;
  p.archive = opts.archive;
  p.save_as = opts.saveas;
  p.expires = opts.expires;
  p.auth = opts.auth;
  p.threads = opts.threads;
  p.db_interval = opts.dbinterval;
  p.speed_limit = opts.speedlimit;
  p.resume = opts.resume;
  p.cfg = &cfg;

  state::MDownloadRecordMgr store(state::MdownloadLevelDbDir(opts.vault, opts.archive), logging::StdReporter());
  state::RunGuard run(logging::StdReporter());
  if (util::Error err = run.LockArchive(
          opts.vault, opts.archive,
          {"another process is also uploading files in this dir, we have to exit", "cannot lock this archive:"})) {
    return err;
  }
  if (util::Error err = run.OpenStore(store)) return err;

  // An interrupt releases every lock the process holds and ends the
  // process (status 255); the partly written file and the last recorded
  // progress stay for the next run.
  run.Watch();
  std::unique_ptr<http::Client> client = transfer::NewMdownloadClient(p.stall_timeout);
  transfer::ArchiveHead head;
  util::Error result = transfer::FetchArchiveSize(p, *client, head);
  if (result) {
    logging::Error(result);
    return result;
  }
  return transfer::MdownloadRun(p, &store, head, *client);
}

cli::Command& CmdMDownloadArchive() { return Unit().cmd; }

}  // namespace commands
