// MDownloadArchive: downloads one archive in 4 MiB ranges on several threads, recording its
// progress so that an interrupted download resumes.
//
// This unit holds the command's run operation `MdownloadArchive`.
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

util::Error MdownloadArchive(MDownloadArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                             config::Config& cfg) {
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
  CapThreads(opts.threads);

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
  p.report = &logging::StdReporter();

  state::MdownloadRecordMgr store(state::MdownloadLevelDbDir(opts.vault, opts.archive), logging::StdReporter());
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

}  // namespace commands
