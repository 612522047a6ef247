// Sync: uploads the new and changed files of a directory into a vault, keeping an
// index of what was synchronised.
//
// This unit holds the whole command: its options, its record and its run
// operation `syncDir`.
//
// A run: check the command line, take the directory lock (the one MputArchive
// takes for the same vault, directory, trim path and prefix), watch for
// interrupts, open the multipart resume store shared with MputArchive, open
// the sync index (whose walker starts listing and hashing files at once),
// hand each file to one of at most `threads` (configuration) workers, which
// skips it when the index says it is synced and otherwise uploads it with the
// resumable multipart engine and records it, then print the report. The run
// fails (exit status 1) when any file failed, when the walk stopped at an
// error, or when a successful upload could not be recorded.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "logging/logext.h"
#include "platform/platform.h"
#include "state/appdir.h"
#include "state/locks.h"
#include "state/mput_record_ops.h"
#include "state/syncidx.h"
#include "transfer/etag.h"
#include "transfer/mput_engine.h"
#include "transfer/upload_utils.h"
#include "util/chan.h"
#include "util/escape.h"
#include "util/format.h"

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

// The command-line check: the first failing rule gives the error.
util::Error check_sync_params(const SyncDirOptions& opts, const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::string msg = "unknown options:";
    for (const std::string& a : args) msg += " " + a;
    return util::Error(msg);
  }
  if (opts.vault.empty()) return util::Error("must specify vault");
  if (opts.dir.empty()) return util::Error("must specify local dir");
  // Without a part thread no upload could send anything; refusing here says
  // so once instead of failing every changed file.
  if (opts.threads < 1) return util::Error(util::Sprintf("threads must be 1 or more, got %d", opts.threads));
  return {};
}

// The report table, written to standard output in one write (not a log
// line).
void showSyncReport(int64_t success, int64_t fail) {
  const std::string eq(24, '=');
  const std::string dash(24, '-');
  std::string out;
  out += eq + "\n";
  out += util::Sprintf("|%10s|%10s|\n", "succ", "fail");
  out += dash + "\n";
  out += util::Sprintf("|%10d|%10d|\n", success, fail);
  out += eq + "\n";
  platform::WriteAll(platform::StdoutFd(), out);
}

// One file handed to a worker.
struct SyncJob {
  state::fileEntry Entry;
  std::string Archive;
};

// What the workers of one run share.
struct SyncRun {
  SyncRun(state::syncIdx& idx, state::mputRecordMgr& store, transfer::mputParam base, int64_t threads)
      : idx(idx), store(store), base(std::move(base)), threads(threads), taskLimiter(static_cast<size_t>(threads)),
        jobs(0) {}

  state::syncIdx& idx;
  state::mputRecordMgr& store;
  const transfer::mputParam base;  // the upload parameters shared by every file
  const int64_t threads;
  util::Chan<int> taskLimiter;     // one token per file in hand
  util::Chan<SyncJob> jobs;        // hands a named file to an idle worker
  std::atomic<int64_t> success_sync{0};
  std::atomic<int64_t> faile_sync{0};
  std::atomic<int64_t> unrecorded{0};  // uploaded, but not recorded in the index
};

// One file: skip it when synced, else upload and record it. Gives its token
// back on every way out.
void syncFile(SyncRun& run, const SyncJob& job) {
  const std::string& vault = run.base.Vault;
  bool synced = false;
  if (util::Error err = run.idx.IsSynced(vault, job.Archive, job.Entry, synced)) {
    // The reason goes beside the bare "sync failed", which names nothing.
    logging::Errorf("sync check [%s] as [%s:%s] failed err=%s", util::EscapeControl(job.Entry.FilePath),
                    util::EscapeControl(vault), util::EscapeControl(job.Archive), util::EscapeControl(err.message()));
    run.faile_sync.fetch_add(1);
    logging::Error("sync failed");
  } else if (!synced) {
    transfer::mputParam p = run.base;
    p.Archive = job.Archive;
    p.FilePath = job.Entry.FilePath;
    // The engine logs its own failure (path, archive, reason, session id).
    if (transfer::mputWithRetry(p, nullptr, nullptr, &run.store)) {
      run.faile_sync.fetch_add(1);
      logging::Error("sync failed");
    } else {
      run.success_sync.fetch_add(1);
      // A file that changed meanwhile is not recorded; SyncLog said why.
      if (run.idx.SyncLog(vault, job.Archive, job.Entry)) run.unrecorded.fetch_add(1);
    }
  }
  run.taskLimiter.send(1);
}

// The run once the lock is held and the resume store is open.
util::Error runSync(const SyncDirOptions& opts, const cli::Config& cfg, const state::lockParam& lp,
                    state::mputRecordMgr& store) {
  state::syncConfig sc;
  sc.DbDir = state::SyncLevelDbDir(lp);
  sc.Vault = opts.vault;
  sc.Dir = opts.dir;
  sc.Trimpath = opts.trimpath;
  sc.Prefix = opts.prefix;
  sc.TransWinSep = opts.transwinsep;
  sc.Followsym = opts.followsym;
  sc.Etag = transfer::Etag;
  sc.Walk = [](const std::string& root, bool followsym, const state::SyncFileFn& onFile,
               const state::SyncFailFn& onFail) { transfer::WalkFiles(root, followsym, onFile, onFail); };
  std::unique_ptr<state::syncIdx> idx;
  if (util::Error err = state::newSyncIdx(sc, idx)) {
    logging::Error("open sync index: ", util::EscapeControl(err.message()));
    return err;
  }

  transfer::mputParam base;
  base.Vault = opts.vault;
  base.LimitSpeed = opts.speedlimit;  // each upload's own limit, not shared out
  base.Resume = true;
  base.Part = 0;
  base.BlkSize = transfer::BLKSIZE;
  base.Threads = opts.threads;
  base.DbInterval = 0;
  base.ShowProcess = false;
  base.Cfg = &cfg;

  const int64_t threads = std::max<int64_t>(1, cfg.Threads);
  SyncRun run(*idx, store, std::move(base), threads);
  for (int64_t i = 0; i < threads; ++i) run.taskLimiter.send(1);

  // Workers are started as the files need them, never more than there are
  // tokens, and each takes file after file: a thread per file would cost
  // more than checking an unchanged small file.
  std::vector<std::thread> workers;
  auto work = [&run] {
    while (std::optional<SyncJob> job = run.jobs.recv()) syncFile(run, *job);
  };
  const transfer::ArchiveNaming naming{opts.trimpath, opts.prefix, opts.transwinsep};
  state::fileEntry entry;
  for (;;) {
    (void)run.taskLimiter.recv();
    if (!idx->GetNextSyncFile(entry)) break;
    SyncJob job;
    job.Archive = transfer::SyncArchiveName(entry.FilePath, naming);
    job.Entry = std::move(entry);
    if (run.jobs.try_send(job)) continue;  // an idle worker took it
    if (static_cast<int64_t>(workers.size()) < threads) workers.emplace_back(work);
    // Holding a token, fewer than `threads` files are in hand: a worker is
    // idle or about to be.
    run.jobs.send(std::move(job));
  }
  logging::Info("no more file to sync");
  run.taskLimiter.send(1);
  // Every worker has ended once it is joined: the counts are final.
  run.jobs.close();
  for (std::thread& t : workers) t.join();

  // A walk that stopped at an error left files unexamined: the run must not
  // look complete.
  const int64_t fail = run.faile_sync.load() + idx->WalkFailures();
  showSyncReport(run.success_sync.load(), fail);
  if (fail != 0) logging::Error("not all files synced!");

  const util::Error index_err = idx->Exit();
  if (fail != 0) return util::Error("not all files synced!");
  if (index_err) return index_err;
  if (run.unrecorded.load() != 0) {
    return util::Error(util::Sprintf("%d uploaded files not recorded in the sync index", run.unrecorded.load()));
  }
  return {};
}

}  // namespace

util::Error syncDir(cli::Command& cmd, std::vector<std::string> args, cli::Config& cfg) {
  const SyncDirOptions& opts = Unit().opts;
  if (util::Error err = check_sync_params(opts, args)) {
    logging::Error(err);
    cmd.Usage();
    return err;
  }

  state::lockParam lp;
  lp.Vault = opts.vault;
  lp.Dir = opts.dir;
  lp.Trimpath = opts.trimpath;
  lp.Prefix = opts.prefix;

  // Signals are routed to the watcher's channel before the lock exists, so
  // no interrupt can end the process while the lock is on disk unreleased.
  util::Chan<int>& signals = platform::InterruptChannel();
  state::LockGuard lock;
  if (util::Error err = state::LockGuard::Dir(lp, lock)) {
    logging::Error("another process is also uploading files in this dir, we have to exit");
    signals.close();
    return util::Error::Busy("lock error");
  }

  // The resume store of MputArchive on the same parameters: an upload cut
  // off under either command resumes under the other.
  state::mputRecordMgr store(state::MputLevelDbDir(lp), transfer::Etag);
  if (util::Error err = store.Init()) {
    signals.close();
    return err;
  }

  util::Error result;
  {
    // An interrupt releases every lock the process holds (the archive locks
    // of the uploads in flight too) and ends the process with status 255;
    // resume records already written stay in the store.
    transfer::InterruptWatcher watcher(signals);
    result = runSync(opts, cfg, lp, store);
  }
  store.WaitBackgroundJobs();
  return result;
}

cli::Command& CmdSyncDir() { return Unit().cmd; }

}  // namespace commands
