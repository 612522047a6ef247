// Sync: uploads the new and changed files of a directory into a vault, keeping an
// index of what was synchronised.
//
// This unit holds the command's run operation `SyncDir` and the workers of a run.
//
// A run: check the command line, take the directory lock (the one MputArchive
// takes for the same vault, directory, trim path and prefix), watch for
// interrupts, open the multipart resume store shared with MputArchive, open
// the sync index and start the walk that hashes files (walk/hashed_walk.h),
// rebuild the index from the vault's listing when it holds no record, hand
// each file to one of at most `threads` (configuration) workers, which asks
// Sync's decision (upload/sync_decision.h) and, when the file is to be sent,
// uploads it with the resumable multipart engine and records it, then print
// the report. A dry run takes the same decision for each file. The run
// fails (exit status 1) when any file failed, when the walk could not read
// an entry, or when a successful upload could not be recorded.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/vault_copies.h"
#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/fs_download.h"
#include "platform/platform.h"
#include "state/run_guard.h"
#include "state/appdir.h"
#include "state/kv_table.h"
#include "state/locks.h"
#include "state/mput_record_ops.h"
#include "stream/progress_line.h"
#include "upload/mput_engine.h"
#include "upload/multipart.h"
#include "upload/dir_upload.h"
#include "upload/sync_decision.h"
#include "walk/hashed_walk.h"
#include "util/chan.h"
#include "util/task_pool.h"
#include "util/escape.h"
#include "util/format.h"

namespace commands {

namespace {

// The command-line check: the first failing rule gives the error.
util::Error CheckSyncParams(const SyncDirOptions& opts, const std::vector<std::string>& args) {
  if (util::Error err = cli::LeftOverArgs(args)) return err;
  if (opts.vault.empty()) return util::Error("must specify vault");
  if (opts.dir.empty()) return util::Error("must specify local dir");
  // Without a part thread no upload could send anything; refusing here says
  // so once instead of failing every changed file.
  if (opts.threads < 1) return util::Error(util::Sprintf("threads must be 1 or more, got %d", opts.threads));
  return {};
}

// The report table, written to standard output in one write (not a log
// line).
void ShowSyncReport(int64_t success, int64_t fail) {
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

// The workers of one run and what they share.
//
// A worker takes a token, takes the next file of the walk, decides it and,
// when it is to be sent, uploads and records it, then gives the token back.
// The run starts with one worker; a worker about to upload starts another
// when none is idle and fewer than `threads` exist. Uploads wait on the
// network, so up to `threads` of them run at once; checks are bound by the
// disk and the processor and can go no faster than the walk that hashes
// ahead of them, so an unchanged tree is checked by one worker beside the
// walk instead of `threads` threads woken in turn for every file.
class SyncRun {
 public:
  SyncRun(transfer::HashedWalk& walk, transfer::SyncDecider& decider, state::MputRecordMgr& store,
          transfer::MputParam base, int64_t threads, transfer::ArchiveNaming naming, const std::string& dir,
          transfer::ProgressLine& progress)
      : walk_(walk), decider_(decider), store_(store), base_(std::move(base)), naming_(std::move(naming)),
        watch_(naming_, dir, logging::StdReporter()), threads_(threads), progress_(progress),
        task_limiter_(static_cast<size_t>(threads)) {
    for (int64_t i = 0; i < threads_; ++i) task_limiter_.Send(1);
  }

  // Runs every file of the walk through the workers and returns once the
  // walk has ended and every worker is done.
  void Run() {
    Start();
    // A worker is started only by another one that runs, so when none runs
    // no more will start.
    std::unique_lock<std::mutex> lk(mu_);
    all_done_.wait(lk, [this] { return running_ == 0; });
    lk.unlock();
    watch_.End();
  }

  int64_t Success() const { return success_sync_.load(); }
  // Files that failed, and entries the walk could not take.
  int64_t Failed() const { return failed_sync_.load() + unreadable_.load(); }
  int64_t Found() const { return found_.load(); }

 private:
  // Starts a worker; mu_ held by the caller.
  void StartLocked() {
    ++started_;
    ++running_;
    workers_.Run([this] {
      Work();
      std::lock_guard<std::mutex> lk(mu_);
      if (--running_ == 0) all_done_.notify_all();
    });
  }
  void Start() {
    std::lock_guard<std::mutex> lk(mu_);
    StartLocked();
  }

  void Work() {
    for (;;) {
      idle_.fetch_add(1);
      (void)task_limiter_.Recv();
      transfer::FileEntry entry;
      const bool got = walk_.Next(entry);
      idle_.fetch_sub(1);
      if (!got) {
        std::call_once(walk_ended_, [this] {
          ended_.store(true);
          progress_.TotalKnown();
          logging::Info("no more file to sync");
        });
        task_limiter_.Send(1);
        return;
      }
      if (entry.err) {
        // Not synced in this run: counted, so the run cannot look complete.
        decider_.ReportUnreadable(entry);
        unreadable_.fetch_add(1);
        task_limiter_.Send(1);
        continue;
      }
      progress_.AddTotal(1, entry.file_size);
      transfer::NameNotes notes;
      std::string archive = transfer::SyncArchiveName(entry.file_path, naming_, platform::NativePathStyle(), &notes);
      watch_.Note(notes, archive);
      SyncFile(entry, archive);
      progress_.FileDone(entry.file_size);
      if (files_done_.fetch_add(1) % platform::kReturnMemoryEvery == platform::kReturnMemoryEvery - 1) {
        platform::ReturnFreeMemory();
      }
      task_limiter_.Send(1);
    }
  }

  // Skips the file when synced, records it when the vault already holds it
  // (rebuilding the index), else uploads and records it.
  void SyncFile(const transfer::FileEntry& entry, const std::string& archive) {
    switch (decider_.Decide(entry, archive)) {
      case transfer::SyncVerdict::kAgain:
        logging::Warnf("skipped [%s]: already uploaded as [%s] in this run", util::EscapeControl(entry.file_path),
                       util::EscapeControl(archive));
        return;
      case transfer::SyncVerdict::kFailed: Fail(); return;
      case transfer::SyncVerdict::kUnchanged: return;
      case transfer::SyncVerdict::kInVault: found_.fetch_add(1); return;
      case transfer::SyncVerdict::kUpload: break;
    }
    Grow();
    transfer::MputParam p = base_;
    p.archive = archive;
    p.file_path = entry.file_path;
    if (const transfer::UploadRet up = transfer::MputWithRetry(p, &store_, logging::StdReporter()); up.err) {
      logging::Error(transfer::MputFailureText(up));
      Fail();
      return;
    }
    // A file that changed after it was hashed is not recorded (SyncLog said
    // why): what the vault holds is not what the walk looked at, so the file
    // failed, and the next run looks at it again.
    if (decider_.SyncLog(base_.vault, archive, entry)) {
      Fail();
      return;
    }
    success_sync_.fetch_add(1);
  }

  void Fail() {
    failed_sync_.fetch_add(1);
    logging::Error("sync failed");
  }

  // Before an upload: keeps a worker free for the next files.
  void Grow() {
    if (idle_.load() > 0 || ended_.load()) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (started_ < threads_) StartLocked();
  }

  transfer::HashedWalk& walk_;
  transfer::SyncDecider& decider_;
  state::MputRecordMgr& store_;
  const transfer::MputParam base_;  // the upload parameters shared by every file
  const transfer::ArchiveNaming naming_;
  transfer::NamingWatch watch_;
  const int64_t threads_;
  transfer::ProgressLine& progress_;
  util::Chan<int> task_limiter_;        // one token per file in hand
  std::atomic<int64_t> files_done_{0};  // files taken from the walk and handled
  std::atomic<int64_t> success_sync_{0};
  std::atomic<int64_t> failed_sync_{0};
  std::atomic<int64_t> unreadable_{0};  // entries the walk could not take
  std::atomic<int64_t> found_{0};       // recorded from the vault's listing, not sent
  std::atomic<int> idle_{0};            // workers waiting for a file
  std::atomic<bool> ended_{false};      // the walk has ended
  std::once_flag walk_ended_;
  std::mutex mu_;
  std::condition_variable all_done_;
  int64_t started_ = 0;     // protected by mu_
  int64_t running_ = 0;     // protected by mu_
  util::TaskPool workers_;  // last: its threads end before the members they use
};

// The sync index of a run of `opts` on the index in `db_dir`.
transfer::SyncConfig SyncConfigOf(const SyncDirOptions& opts, const std::string& db_dir, bool read_only) {
  transfer::SyncConfig sc;
  sc.db_dir = db_dir;
  sc.vault = opts.vault;
  sc.read_only = read_only;
  return sc;
}

// Opens the sync index and starts the walk; an index that holds no record (a
// first run on this machine, an index deleted or moved aside) is rebuilt
// from the vault: `copies` gets what the vault holds under the prefix. A
// listing that cannot be read ends the run before anything is sent; without
// it every file would be sent again.
util::Error OpenSync(const SyncDirOptions& opts, const config::Config& cfg, const transfer::SyncConfig& sc,
                     std::unique_ptr<transfer::SyncDecider>& decider, std::unique_ptr<transfer::HashedWalk>& walk,
                     std::unique_ptr<VaultCopies>& copies) {
  if (util::Error err = transfer::SyncDecider::Open(sc, logging::StdReporter(), decider)) {
    logging::Error("open sync index: ", util::EscapeControl(err.Message()));
    return err;
  }
  // The walk hashes while the vault's listing is read.
  walk = std::make_unique<transfer::HashedWalk>(transfer::WalkRoot(opts.dir), opts.followsym, logging::StdReporter());
  if (!decider->HoldsNoRecord()) return {};
  if (util::Error err = VaultCopies::Read(cfg, opts.vault, opts.prefix, copies)) {
    logging::Error("cannot rebuild the sync index from the vault: nothing was sent");
    return err;
  }
  const VaultCopies* held = copies.get();
  decider->SetVaultHoldings([held](const std::string& archive, int64_t size, const std::string& etag) {
    return held->Holds(archive, size, etag);
  });
  return {};
}

// The run once the lock is held and the resume store is open.
util::Error RunSync(const SyncDirOptions& opts, const config::Config& cfg, const state::LockParam& lp,
                    state::MputRecordMgr& store) {
  std::unique_ptr<transfer::SyncDecider> decider;
  std::unique_ptr<transfer::HashedWalk> walk;
  std::unique_ptr<VaultCopies> copies;
  if (util::Error err =
          OpenSync(opts, cfg, SyncConfigOf(opts, state::SyncLevelDbDir(lp), false), decider, walk, copies)) {
    return err;
  }

  transfer::MputParam base;
  base.vault = opts.vault;
  base.limit_speed = opts.speedlimit;  // each upload's own limit, not shared out
  base.resume = true;
  base.part = 0;
  base.blk_size = transfer::kBlockSize;
  base.threads = opts.threads;
  base.db_interval = 0;
  base.show_progress = false;
  base.cfg = &cfg;

  transfer::ProgressLine progress("synced");
  SyncRun run(*walk, *decider, store, std::move(base), std::max<int64_t>(1, cfg.threads),
              transfer::LocalNaming(opts.trimpath, opts.prefix, opts.transwinsep), transfer::WalkRoot(opts.dir),
              progress);
  run.Run();
  progress.End();
  if (copies != nullptr) logging::Infof("index rebuilt from the vault: %d files already there", run.Found());

  // An entry the walk could not read was not synced: the run must not look
  // complete.
  const int64_t fail = run.Failed();
  ShowSyncReport(run.Success(), fail);
  if (fail != 0) logging::Error("not all files synced!");

  walk->Stop();
  const util::Error index_err = decider->Exit();
  if (fail != 0) return util::Error("not all files synced!");
  return index_err;
}

// --dryrun: the files the run would upload, judged by the sync index read as
// it is (a real run beside it keeps the index, and nothing is recorded or
// left behind); no lock is taken and nothing is sent. An index without a
// record is judged as a real run would rebuild it: the vault's listing is
// read, and the files it holds count as unchanged.
util::Error SyncDryRun(const SyncDirOptions& opts, const config::Config& cfg, const state::LockParam& lp,
                       const state::LockParam& typed) {
  // An index that a real run has not yet moved to the folder's canonical
  // key is still found under the key of the spelling as given.
  std::string index = state::SyncLevelDbDir(lp);
  if (!platform::Exists(index)) index = state::SyncLevelDbDir(typed);
  // No lock and no store, but the watcher: an interrupt must still remove
  // the scratch table of a rebuild's listing (its exit hook).
  state::RunGuard run(logging::StdReporter());
  run.Watch();
  std::unique_ptr<transfer::SyncDecider> decider;
  std::unique_ptr<transfer::HashedWalk> walk;
  std::unique_ptr<VaultCopies> copies;
  if (util::Error err = OpenSync(opts, cfg, SyncConfigOf(opts, index, true), decider, walk, copies)) return err;
  int64_t would = 0, bytes = 0, unchanged = 0, failed = 0;
  const transfer::ArchiveNaming naming = transfer::LocalNaming(opts.trimpath, opts.prefix, opts.transwinsep);
  transfer::NamingWatch watch(naming, transfer::WalkRoot(opts.dir), logging::StdReporter());
  transfer::FileEntry entry;
  const int fd = platform::StdoutFd();
  while (walk->Next(entry)) {
    if (entry.err) {
      decider->ReportUnreadable(entry);
      ++failed;
      continue;
    }
    transfer::NameNotes notes;
    const std::string archive = transfer::SyncArchiveName(entry.file_path, naming, platform::NativePathStyle(), &notes);
    watch.Note(notes, archive);
    switch (decider->Decide(entry, archive)) {
      case transfer::SyncVerdict::kAgain: continue;
      case transfer::SyncVerdict::kFailed: ++failed; continue;
      case transfer::SyncVerdict::kUnchanged:
      case transfer::SyncVerdict::kInVault: ++unchanged; continue;
      case transfer::SyncVerdict::kUpload: break;
    }
    ++would;
    bytes += entry.file_size;
    platform::WriteAll(fd,
                       util::Sprintf("would upload [%s] as [%s:%s] (%d bytes)\n", util::EscapeControl(entry.file_path),
                                     util::EscapeControl(opts.vault), util::EscapeControl(archive), entry.file_size));
  }
  watch.End();
  walk->Stop();
  (void)decider->Exit();
  platform::WriteAll(fd, util::Sprintf("dry run: %d files to upload (%d bytes), %d unchanged, %d failed\n", would,
                                       bytes, unchanged, failed));
  if (failed != 0) return util::Error("not all files synced!");
  return {};
}

}  // namespace

util::Error SyncDir(SyncDirOptions& opts, const cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  if (util::Error err = CheckSyncParams(opts, args)) {
    logging::Error(err);
    cmd.Usage();
    return err;
  }
  CapThreads(opts.threads);

  const state::LockParam typed{opts.vault, opts.dir, opts.trimpath, opts.prefix};
  const state::LockParam lp = state::LocalLockParam(opts.vault, opts.dir, opts.trimpath, opts.prefix);
  if (opts.dryrun) return SyncDryRun(opts, cfg, lp, typed);

  // The resume store of MputArchive on the same parameters: an upload cut
  // off under either command resumes under the other.
  state::MputRecordMgr store(state::MputLevelDbDir(lp), transfer::Etag, logging::StdReporter());
  state::RunGuard run(logging::StdReporter());
  if (util::Error err = run.LockDir(
          lp, {"another process is also uploading files in this dir, we have to exit", "cannot lock this dir:"},
          &typed)) {
    return err;
  }
  if (util::Error err = run.OpenStore(store)) return err;
  // An interrupt releases every lock the process holds (the archive locks
  // of the uploads in flight too) and ends the process with status 255;
  // resume records already written stay in the store.
  run.Watch();
  return RunSync(opts, cfg, lp, store);
}

}  // namespace commands
