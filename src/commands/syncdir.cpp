// Sync: uploads the new and changed files of a directory into a vault, keeping an
// index of what was synchronised.
//
// This unit holds the whole command: its options, its record and its run
// operation `SyncDir`.
//
// A run: check the command line, take the directory lock (the one MputArchive
// takes for the same vault, directory, trim path and prefix), watch for
// interrupts, open the multipart resume store shared with MputArchive, open
// the sync index (whose walker starts listing and hashing files at once),
// rebuild the index from the vault's listing when it holds no record, hand
// each file to one of at most `threads` (configuration) workers, which
// skips it when the index says it is synced (or, rebuilding, records it when the
// vault lists its archive with its size and ETag) and otherwise uploads it
// with the resumable multipart engine and records it, then print the report. The run
// fails (exit status 1) when any file failed, when the walk could not read
// an entry, or when a successful upload could not be recorded.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
#include "upload/syncidx.h"
#include "stream/progress_line.h"
#include "etag/etag.h"
#include "upload/claims.h"
#include "upload/mput_engine.h"
#include "upload/multipart.h"
#include "upload/dir_upload.h"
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
  bool dryrun = false;
};

struct SyncDirUnit {
  cli::Command cmd;
  SyncDirOptions opts;

  SyncDirUnit() {
    cmd.run = SyncDir;
    cmd.usage_line = "Sync [--vault vaultname] [--dir localdir] [options]";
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
        "    --dryrun        print what would be uploaded, upload nothing\n"
        "    ";
    cmd.flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.flag.StringVar(&opts.dir, "dir", "", "the local folder");
    cmd.flag.StringVar(&opts.trimpath, "trimpath", "", "the trim path");
    cmd.flag.StringVar(&opts.prefix, "prefix", "", "the prefix");
    cmd.flag.Int64Var(&opts.speedlimit, "speedlimit", -1, "the limit speed");
    cmd.flag.IntVar(&opts.threads, "threads", 5, "sync thread number");
    cmd.flag.BoolVar(&opts.followsym, "followsym", false, "follow symlink");
    cmd.flag.BoolVar(&opts.transwinsep, "transwinsep", true, "trans windows seperator");
    cmd.flag.BoolVar(&opts.dryrun, "dryrun", false, "print what would be uploaded");
  }
};

SyncDirUnit& Unit() {
  static SyncDirUnit unit;
  return unit;
}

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
// A worker takes a token, takes the next file of the walk, checks it against
// the index and, when it changed, uploads and records it, then gives the token
// back. The run starts with one worker; a worker about to upload starts
// another when none is idle and fewer than `threads` exist. Uploads wait on
// the network, so up to `threads` of them run at once; checks are bound by
// the disk and the processor and can go no faster than the walker that hashes
// ahead of them, so an unchanged tree is checked by one worker beside the
// walker instead of `threads` threads woken in turn for every file.
class SyncRun {
 public:
  // `copies`: what the vault holds, when the index is being rebuilt; else
  // null.
  SyncRun(transfer::syncIdx& idx, const VaultCopies* copies, state::MputRecordMgr& store, transfer::MputParam base,
          int64_t threads, transfer::ArchiveNaming naming, const std::string& dir, transfer::ProgressLine& progress)
      : idx_(idx), copies_(copies), store_(store), base_(std::move(base)), naming_(std::move(naming)),
        watch_(naming_, dir, logging::StdReporter()), threads_(threads), progress_(progress),
        task_limiter_(static_cast<size_t>(threads)) {
    for (int64_t i = 0; i < threads_; ++i) task_limiter_.Send(1);
  }

  // Runs every file of the walk through the workers and returns once the
  // walk has ended and every worker is done.
  void Run() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      workers_.emplace_back([this] { Work(); });
    }
    // A worker joins the list only while another one runs, and every worker
    // ends after what it started was added: when the last one listed has
    // been joined, all have.
    for (size_t i = 0;; ++i) {
      std::thread t;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (i == workers_.size()) break;
        t = std::move(workers_[i]);
      }
      t.join();
    }
    watch_.End();
  }

  int64_t Success() const { return success_sync_.load(); }
  int64_t Failed() const { return faile_sync_.load(); }
  int64_t Found() const { return found_.load(); }

 private:
  void Work() {
    for (;;) {
      idle_.fetch_add(1);
      (void)task_limiter_.Recv();
      transfer::FileEntry entry;
      const bool got = idx_.GetNextSyncFile(entry);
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
      progress_.AddTotal(1, entry.file_size);
      transfer::NameNotes notes;
      std::string archive = transfer::SyncArchiveName(entry.file_path, naming_, platform::NativePathStyle(), &notes);
      watch_.Note(notes, archive);
      SyncFile(entry, std::move(archive));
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
    const std::string& vault = base_.vault;
    if (!Claim(entry.file_path, archive)) return;
    bool synced = false;
    if (util::Error err = idx_.IsSynced(vault, archive, entry, synced)) {
      // The reason goes beside the bare "sync failed", which names nothing.
      logging::Errorf("sync check [%s] as [%s:%s] failed err=%s", util::EscapeControl(entry.file_path),
                      util::EscapeControl(vault), util::EscapeControl(archive), util::EscapeControl(err.Message()));
      faile_sync_.fetch_add(1);
      logging::Error("sync failed");
      return;
    }
    if (synced) return;
    // A file that changed since the walk hashed it is uploaded: its ETag is
    // no longer the one compared.
    if (copies_ != nullptr && copies_->Holds(archive, entry.file_size, entry.etag) &&
        !idx_.RecordFound(vault, archive, entry)) {
      found_.fetch_add(1);
      return;
    }
    Grow();
    transfer::MputParam p = base_;
    p.archive = archive;
    p.file_path = entry.file_path;
    if (const transfer::UploadRet up = transfer::MputWithRetry(p, &store_, logging::StdReporter()); up.err) {
      logging::Error(transfer::MputFailureText(up));
      faile_sync_.fetch_add(1);
      logging::Error("sync failed");
      return;
    }
    // A file that changed after it was hashed is not recorded (SyncLog said
    // why): what the vault holds is not what the walk looked at, so the file
    // failed, and the next run looks at it again.
    if (idx_.SyncLog(vault, archive, entry)) {
      faile_sync_.fetch_add(1);
      logging::Error("sync failed");
      return;
    }
    success_sync_.fetch_add(1);
  }

  // Takes `archive` for the file at `path` in this run. The same file
  // reached again through a link is in hand already (a second upload at once
  // would find the archive locked by the first): skipped. Another file of
  // the same archive name (a\b.txt and a/b.txt with --transwinsep, or one
  // base name under --prefix) would overwrite the first one's archive: it
  // fails, naming the first.
  bool Claim(const std::string& path, const std::string& archive) {
    std::string first;
    util::Error err;
    transfer::ArchiveClaims::Outcome claim;
    {
      std::lock_guard<std::mutex> lk(mu_);
      claim = claimed_.Claim(archive, path, first, err);
    }
    if (claim == transfer::ArchiveClaims::Outcome::kNew) return true;
    if (claim == transfer::ArchiveClaims::Outcome::kFailed) {
      logging::Errorf("sync [%s] failed err=%s", util::EscapeControl(path), util::EscapeControl(err.Message()));
      faile_sync_.fetch_add(1);
      logging::Error("sync failed");
      return false;
    }
    if (claim == transfer::ArchiveClaims::Outcome::kSameFile) {
      logging::Warnf("skipped [%s]: already uploaded as [%s] in this run", util::EscapeControl(path),
                     util::EscapeControl(archive));
      return false;
    }
    logging::Errorf("sync [%s] failed err=archive name [%s] is already that of [%s] in this run",
                    util::EscapeControl(path), util::EscapeControl(archive), util::EscapeControl(first));
    faile_sync_.fetch_add(1);
    logging::Error("sync failed");
    return false;
  }

  // Before an upload: keeps a worker free for the next files.
  void Grow() {
    if (idle_.load() > 0 || ended_.load()) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (static_cast<int64_t>(workers_.size()) < threads_) workers_.emplace_back([this] { Work(); });
  }

  transfer::syncIdx& idx_;
  const VaultCopies* const copies_;
  state::MputRecordMgr& store_;
  const transfer::MputParam base_;  // the upload parameters shared by every file
  const transfer::ArchiveNaming naming_;
  transfer::NamingWatch watch_;
  const int64_t threads_;
  transfer::ProgressLine& progress_;
  util::Chan<int> task_limiter_;        // one token per file in hand
  std::atomic<int64_t> files_done_{0};  // files taken from the walk and handled
  std::atomic<int64_t> success_sync_{0};
  std::atomic<int64_t> faile_sync_{0};
  std::atomic<int64_t> found_{0};   // recorded from the vault's listing, not sent
  std::atomic<int> idle_{0};        // workers waiting for a file
  std::atomic<bool> ended_{false};  // the walk has ended
  std::once_flag walk_ended_;
  std::mutex mu_;
  // protected by mu_
  std::vector<std::thread> workers_;
  transfer::ArchiveClaims claimed_;  // archive name -> the file that has it
};

// The sync index's parameters for a run of `opts` on the index in `db_dir`.
transfer::SyncConfig SyncConfigOf(const SyncDirOptions& opts, const std::string& db_dir) {
  transfer::SyncConfig sc;
  sc.db_dir = db_dir;
  sc.vault = opts.vault;
  sc.dir = transfer::WalkRoot(opts.dir);
  sc.trimpath = opts.trimpath;
  sc.prefix = opts.prefix;
  sc.trans_win_sep = opts.transwinsep;
  sc.followsym = opts.followsym;
  return sc;
}

// An index that holds no record (a first run on this machine, an index
// deleted or moved aside) is rebuilt from the vault: `copies` gets what the
// vault holds under the prefix. A listing that cannot be read ends the run
// before anything is sent; without it every file would be sent again.
util::Error ReadVaultCopies(const SyncDirOptions& opts, const config::Config& cfg, const transfer::syncIdx& idx,
                            std::unique_ptr<VaultCopies>& copies) {
  if (!idx.HoldsNoRecord()) return {};
  if (util::Error err = VaultCopies::Read(cfg, opts.vault, opts.prefix, copies)) {
    logging::Error("cannot rebuild the sync index from the vault: nothing was sent");
    return err;
  }
  return {};
}

// The run once the lock is held and the resume store is open.
util::Error RunSync(const SyncDirOptions& opts, const config::Config& cfg, const state::LockParam& lp,
                    state::MputRecordMgr& store) {
  const transfer::SyncConfig sc = SyncConfigOf(opts, state::SyncLevelDbDir(lp));
  std::unique_ptr<transfer::syncIdx> idx;
  if (util::Error err = transfer::NewSyncIdx(sc, idx)) {
    logging::Error("open sync index: ", util::EscapeControl(err.Message()));
    return err;
  }
  std::unique_ptr<VaultCopies> copies;
  if (util::Error err = ReadVaultCopies(opts, cfg, *idx, copies)) return err;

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
  SyncRun run(*idx, copies.get(), store, std::move(base), std::max<int64_t>(1, cfg.threads),
              transfer::LocalNaming(opts.trimpath, opts.prefix, opts.transwinsep), sc.dir, progress);
  run.Run();
  progress.End();
  if (copies != nullptr) logging::Infof("index rebuilt from the vault: %d files already there", run.Found());

  // An entry the walk could not read was not synced: the run must not look
  // complete.
  const int64_t fail = run.Failed() + idx->WalkFailures();
  ShowSyncReport(run.Success(), fail);
  if (fail != 0) logging::Error("not all files synced!");

  const util::Error index_err = idx->Exit();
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
  transfer::SyncConfig sc = SyncConfigOf(opts, index);
  sc.read_only = true;
  // No lock and no store, but the watcher: an interrupt must still remove
  // the scratch table of a rebuild's listing (its exit hook).
  state::RunGuard run;
  run.Watch();
  std::unique_ptr<transfer::syncIdx> idx;
  if (util::Error err = transfer::NewSyncIdx(sc, idx)) {
    logging::Error("open sync index: ", util::EscapeControl(err.Message()));
    return err;
  }
  std::unique_ptr<VaultCopies> copies;
  if (util::Error err = ReadVaultCopies(opts, cfg, *idx, copies)) return err;
  int64_t would = 0, bytes = 0, unchanged = 0, failed = 0;
  const transfer::ArchiveNaming naming = transfer::LocalNaming(opts.trimpath, opts.prefix, opts.transwinsep);
  transfer::NamingWatch watch(naming, sc.dir, logging::StdReporter());
  transfer::ArchiveClaims claims;
  transfer::FileEntry entry;
  const int fd = platform::StdoutFd();
  while (idx->GetNextSyncFile(entry)) {
    transfer::NameNotes notes;
    const std::string archive = transfer::SyncArchiveName(entry.file_path, naming, platform::NativePathStyle(), &notes);
    watch.Note(notes, archive);
    std::string first;
    util::Error claim_err;
    const transfer::ArchiveClaims::Outcome claim = claims.Claim(archive, entry.file_path, first, claim_err);
    if (claim == transfer::ArchiveClaims::Outcome::kSameFile) continue;
    if (claim == transfer::ArchiveClaims::Outcome::kTaken) {
      logging::Errorf("sync [%s] failed err=archive name [%s] is already that of [%s] in this run",
                      util::EscapeControl(entry.file_path), util::EscapeControl(archive), util::EscapeControl(first));
      ++failed;
      continue;
    }
    if (claim == transfer::ArchiveClaims::Outcome::kFailed) {
      logging::Errorf("sync [%s] failed err=%s", util::EscapeControl(entry.file_path),
                      util::EscapeControl(claim_err.Message()));
      ++failed;
      continue;
    }
    bool synced = false;
    if (util::Error check_err = idx->IsSynced(opts.vault, archive, entry, synced)) {
      logging::Errorf("sync check [%s] as [%s:%s] failed err=%s", util::EscapeControl(entry.file_path),
                      util::EscapeControl(opts.vault), util::EscapeControl(archive),
                      util::EscapeControl(check_err.Message()));
      ++failed;
      continue;
    }
    if (synced || (copies != nullptr && copies->Holds(archive, entry.file_size, entry.etag))) {
      ++unchanged;
      continue;
    }
    ++would;
    bytes += entry.file_size;
    platform::WriteAll(fd,
                       util::Sprintf("would upload [%s] as [%s:%s] (%d bytes)\n", util::EscapeControl(entry.file_path),
                                     util::EscapeControl(opts.vault), util::EscapeControl(archive), entry.file_size));
  }
  watch.End();
  failed += idx->WalkFailures();
  (void)idx->Exit();
  platform::WriteAll(fd, util::Sprintf("dry run: %d files to upload (%d bytes), %d unchanged, %d failed\n", would,
                                       bytes, unchanged, failed));
  if (failed != 0) return util::Error("not all files synced!");
  return {};
}

}  // namespace

util::Error SyncDir(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  const SyncDirOptions& opts = Unit().opts;
  if (util::Error err = CheckSyncParams(opts, args)) {
    logging::Error(err);
    cmd.Usage();
    return err;
  }
  CapThreads(Unit().opts.threads);

  const state::LockParam typed{opts.vault, opts.dir, opts.trimpath, opts.prefix};
  const state::LockParam lp = state::LocalLockParam(opts.vault, opts.dir, opts.trimpath, opts.prefix);
  if (opts.dryrun) return SyncDryRun(opts, cfg, lp, typed);

  // The resume store of MputArchive on the same parameters: an upload cut
  // off under either command resumes under the other.
  state::MputRecordMgr store(state::MputLevelDbDir(lp), transfer::Etag);
  state::RunGuard run;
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

cli::Command& CmdSyncDir() { return Unit().cmd; }

}  // namespace commands
