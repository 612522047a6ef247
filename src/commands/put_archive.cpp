// PutArchive: uploads one file, or every file of a directory tree, each in a single
// request.
//
// This unit holds the command's run operation `PutArchive`.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logger.h"
#include "platform/platform.h"
#include "state/run_guard.h"
#include "stream/ratelimit.h"
#include "upload/upload.h"
#include "upload/dir_upload.h"
#include "util/escape.h"

namespace commands {

namespace {

// The command-line check: the first failing rule gives the error.
util::Error CheckPutarchiveParams(const PutArchiveOptions& opts, const std::vector<std::string>& args) {
  if (util::Error err = cli::LeftOverArgs(args)) return err;
  if (opts.vault.empty()) return util::Error("must specify vault name");
  if (opts.dir.empty() && opts.file.empty()) return util::Error("must specify dir or file");
  if (!opts.dir.empty() && !opts.file.empty()) return util::Error("must not specify dir and file at the same time");
  if (!opts.file.empty() && opts.archive.empty()) return util::Error("must specify file and archive at the same time");
  if (opts.dryrun && opts.dir.empty()) return util::Error("dryrun needs dir");
  return {};
}

// --dryrun: what the directory upload would send; nothing is sent, no lock
// taken.
util::Error DryRun(const PutArchiveOptions& opts, const config::Config& cfg) {
  transfer::DirPipeline pipe;
  pipe.dir = transfer::WalkRoot(opts.dir);
  pipe.follow_sym = opts.followsym;
  pipe.naming = transfer::LocalNaming(opts.trimpath, opts.prefix, opts.transwinsep);
  pipe.threads = cfg.threads;
  pipe.failure_format = "Put local file [%s] faile, reason: [%s], sessionid: [%s]";
  const transfer::DirOutcome outcome = transfer::DryRunDir(pipe, opts.vault, logging::StdReporter());
  if (!outcome.Ok()) return util::Error(util::Sprintf("%d of the files found would not be uploaded", outcome.failed));
  return {};
}

}  // namespace

util::Error PutArchive(PutArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                       config::Config& cfg) {
  if (util::Error err = CheckPutarchiveParams(opts, args)) {
    logging::Error(err);
    cmd.Usage();
    return err;
  }

  if (!opts.file.empty()) {
    // One file gets the limit shared out between the uploads a tree could
    // run at once.
    int64_t limit = opts.speedlimit;
    if (limit >= 0) limit /= cfg.threads > 0 ? cfg.threads : 1;
    if (util::Error err = transfer::RefuseSpecialFile(opts.file)) {
      logging::Error("PutArchive: ", util::EscapeControl(err.Message()));
      return err;
    }
    transfer::PutParam param;
    param.vault = opts.vault;
    param.archive = opts.transwinsep ? transfer::TransWinSep(opts.archive) : opts.archive;
    param.file_path = opts.file;
    param.limit_speed = limit;
    param.show_progress_bar = true;
    param.cfg = &cfg;
    // An interrupt must not leave the archive lock behind: the next upload
    // of the same archive would be refused until someone deleted it.
    state::RunGuard run(logging::StdReporter());
    run.Watch();
    const transfer::UploadRet ret = transfer::PutWithRetry(param, logging::StdReporter());
    if (ret.err) logging::Error(transfer::PutFailureText(ret));
    return ret.err;
  }

  transfer::FileInfo info;
  if (util::Error err = transfer::StatPath(opts.dir, true, info)) {
    logging::Error("PutArchive: ", util::EscapeControl(err.Message()));
    return err;
  }

  if (opts.dryrun) return DryRun(opts, cfg);

  const state::LockParam typed{opts.vault, opts.dir, opts.trimpath, opts.prefix};
  const state::LockParam lp = state::LocalLockParam(opts.vault, opts.dir, opts.trimpath, opts.prefix);
  state::RunGuard run(logging::StdReporter());
  if (util::Error err = run.LockDir(
          lp, {"another process is uploading this dir, we have to exit", "cannot lock this dir:"}, &typed)) {
    return err;
  }
  run.Watch();

  transfer::DirPipeline pipe;
  pipe.dir = transfer::WalkRoot(opts.dir);
  pipe.follow_sym = opts.followsym;
  pipe.naming = transfer::LocalNaming(opts.trimpath, opts.prefix, opts.transwinsep);
  pipe.threads = cfg.threads;
  pipe.success_format = "Put archive [%s:%s] success";
  pipe.failure_format = "Put local file [%s] faile, reason: [%s], sessionid: [%s]";
  const std::string vault = opts.vault;
  const config::Config* config = &cfg;
  // The limit of a tree is the rate of the whole run: every file in flight
  // draws from one bucket, so one file alone gets all of it.
  const std::shared_ptr<transfer::TokenBucket> run_limit = transfer::SharedLimit(opts.speedlimit);
  util::Reporter& report = logging::StdReporter();
  const transfer::DirOutcome outcome = transfer::RunDirPipeline(
      pipe,
      [vault, run_limit, config, &report](const transfer::FileJob& job) {
        transfer::PutParam param;
        param.vault = vault;
        param.archive = job.archive;
        param.file_path = job.file_path;
        param.run_limit = run_limit;
        param.show_progress_bar = false;
        param.cfg = config;
        return transfer::PutWithRetry(param, report);
      },
      report);
  logging::Debug("return");
  // Every file that was not uploaded has had its own line; the run as a
  // whole failed.
  if (!outcome.Ok()) {
    return util::Error(util::Sprintf("%d of the files found were not uploaded", outcome.failed));
  }
  return {};
}

}  // namespace commands
