// MputArchive: uploads one file, or every file of a directory tree, as resumable
// multipart uploads whose parts go out on several threads.
//
// This unit holds the command's run operation `MputArchive`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "state/run_guard.h"
#include "state/appdir.h"
#include "state/locks.h"
#include "state/mput_record_ops.h"
#include "stream/ratelimit.h"
#include "etag/etag.h"
#include "upload/mput_engine.h"
#include "upload/dir_upload.h"
#include "util/escape.h"

namespace commands {

namespace {

// The command-line check: the first failing rule gives the error.
util::Error CheckMputarchiveParams(const MputArchiveOptions& opts, const std::vector<std::string>& args) {
  if (util::Error err = cli::LeftOverArgs(args)) return err;
  if (opts.vault.empty()) return util::Error("must specify vault name");
  if (opts.dir.empty() && opts.file.empty()) return util::Error("must specify dir or file");
  if (!opts.dir.empty() && !opts.file.empty()) return util::Error("must not specify dir and file at the same time");
  if (!opts.file.empty() && opts.archive.empty()) return util::Error("must specify file and archive at the same time");
  if (opts.dryrun && opts.dir.empty()) return util::Error("dryrun needs dir");
  if (opts.part != -1 && (opts.uploadid.empty() || opts.etags.empty())) {
    return util::Error("part, uploadid and etags must be indicated at the sametime");
  }
  // Without a part thread no part would ever be sent.
  if (opts.threads < 1) return util::Error(util::Sprintf("threads must be 1 or more, got %d", opts.threads));
  return {};
}

// The upload parameters shared by every file of the run.
transfer::MputParam BaseParams(const MputArchiveOptions& opts, int64_t limit, const config::Config& cfg) {
  transfer::MputParam p;
  p.vault = opts.vault;
  p.limit_speed = limit;
  p.resume = opts.resume;
  p.upload_id = opts.uploadid;
  p.part = opts.part;
  p.etags = transfer::SplitEtags(opts.etags);
  p.blk_size = transfer::kBlockSize;
  p.threads = opts.threads;
  p.db_interval = opts.dbinterval;
  // --nobar is accepted but has nothing to switch off: these uploads never draw a bar.
  p.show_progress = false;
  p.cfg = &cfg;
  return p;
}

util::Error RunUploads(const MputArchiveOptions& opts, const transfer::MputParam& base, const config::Config& cfg,
                       state::MputRecordMgr& store) {
  if (!opts.file.empty()) {
    transfer::MputParam p = base;
    p.archive = opts.archive;
    p.file_path = opts.file;
    const transfer::UploadRet ret = transfer::MputWithRetry(p, &store, logging::StdReporter());
    if (ret.err) {
      logging::Error(transfer::MputFailureText(ret));
    } else {
      logging::Infof("Mput archive [%s:%s] success", util::EscapeControl(p.vault), util::EscapeControl(p.archive));
    }
    return ret.err;
  }

  transfer::FileInfo info;
  if (util::Error err = transfer::StatPath(opts.dir, true, info)) {
    logging::Error("MputArchive: ", util::EscapeControl(err.Message()));
    return err;
  }
  transfer::DirPipeline pipe;
  pipe.dir = transfer::WalkRoot(opts.dir);
  pipe.follow_sym = opts.followsym;
  pipe.naming = transfer::LocalNaming(opts.trimpath, opts.prefix, opts.transwinsep);
  pipe.threads = cfg.threads;
  pipe.success_format = "Mput archive [%s:%s] success";
  pipe.failure_format = "Mput local file [%s] faile, reason: [%s], sessionid: [%s]";
  state::MputRecordMgr* shared_store = &store;
  // --uploadid, --part and --etags name one upload of one file: they have no
  // meaning for the files of a tree, each of which is an upload of its own.
  transfer::MputParam per_file = base;
  per_file.upload_id.clear();
  per_file.part = -1;
  per_file.etags.clear();
  // The limit of a tree is the rate of the whole run: the parts of every file
  // in flight draw from one bucket, so one file alone gets all of it.
  per_file.run_limit = transfer::SharedLimit(opts.speedlimit);
  util::Reporter& report = logging::StdReporter();
  const transfer::DirOutcome outcome = transfer::RunDirPipeline(
      pipe,
      [per_file, shared_store, &report](const transfer::FileJob& job) {
        transfer::MputParam p = per_file;
        p.archive = job.archive;
        p.file_path = job.file_path;
        return transfer::MputWithRetry(p, shared_store, report);
      },
      report);
  // Every file that was not uploaded has had its own line; the run as a
  // whole failed.
  if (!outcome.Ok()) {
    return util::Error(util::Sprintf("%d of the files found were not uploaded", outcome.failed));
  }
  return {};
}

}  // namespace

util::Error MputArchive(MputArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                        config::Config& cfg) {
  if (util::Error err = CheckMputarchiveParams(opts, args)) {
    logging::Error(err);
    cmd.Usage();
    return err;
  }
  CapThreads(opts.threads);

  if (!opts.file.empty()) {
    if (util::Error err = transfer::RefuseSpecialFile(opts.file)) {
      logging::Error("MputArchive: ", util::EscapeControl(err.Message()));
      return err;
    }
  }

  // A single file gets the limit shared out between the uploads a tree could
  // run at once (a tree shares one bucket instead, see RunUploads).
  int64_t limit = opts.speedlimit;
  if (limit >= 0) limit /= cfg.threads > 0 ? cfg.threads : 1;

  if (opts.dryrun) {
    transfer::FileInfo info;
    if (util::Error err = transfer::StatPath(opts.dir, true, info)) {
      logging::Error("MputArchive: ", util::EscapeControl(err.Message()));
      return err;
    }
    // What the directory upload would send; nothing is sent, no lock or
    // resume store is opened.
    transfer::DirPipeline pipe;
    pipe.dir = transfer::WalkRoot(opts.dir);
    pipe.follow_sym = opts.followsym;
    pipe.naming = transfer::LocalNaming(opts.trimpath, opts.prefix, opts.transwinsep);
    pipe.failure_format = "Mput local file [%s] faile, reason: [%s], sessionid: [%s]";
    const transfer::DirOutcome outcome = transfer::DryRunDir(pipe, opts.vault, logging::StdReporter());
    if (!outcome.Ok()) return util::Error(util::Sprintf("%d of the files found would not be uploaded", outcome.failed));
    return {};
  }

  // A single file takes the lock of its folder, so that it never runs beside
  // a directory upload or a sync of that folder (they share the store too).
  const state::LockParam typed{opts.vault, !opts.dir.empty() ? opts.dir : platform::DirName(opts.file), opts.trimpath,
                               opts.prefix};
  const state::LockParam lp = state::LocalLockParam(typed.vault, typed.dir, typed.trimpath, typed.prefix);

  state::MputRecordMgr store(state::MputLevelDbDir(lp), transfer::Etag, logging::StdReporter());
  state::RunGuard run(logging::StdReporter());
  if (util::Error err = run.LockDir(
          lp, {"another process is also uploading files in this dir, we have to exit", "cannot lock this dir:"},
          &typed)) {
    return err;
  }
  if (util::Error err = run.OpenStore(store)) return err;
  // An interrupt releases every lock the process holds (the archive locks
  // of the uploads in flight too, or a rerun could never resume them) and
  // ends the process; records already written stay in the store.
  run.Watch();
  return RunUploads(opts, BaseParams(opts, limit, cfg), cfg, store);
}

}  // namespace commands
