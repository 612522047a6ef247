// Restore: downloads every archive of a vault under a prefix into a local
// folder, resumably, verified, and never outside the folder.
//
// This unit holds the whole command: its options, its record and its run
// operation `RestoreDir`.
//
// A run: check the command line, make the folder, take the directory lock,
// open the store of archives waiting for activation, watch for interrupts,
// then hand every archive to one of `--threads` workers: first those that
// an earlier run asked to activate, then the listing, page by page. A worker
// turns the name less the prefix into a path below the folder (refusing
// names that would land elsewhere), skips a local file that already has the
// archive's size and ETag, and otherwise fetches the archive in ranges into
// a temporary file beside the target, which replaces the target only once
// its ETag is the archive's. A download refused because the archive is cold
// (403) counts as not activated; with --activate the run asks for the
// activation and records the archive as pending. The report table follows.
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/listing.h"
#include "stream/progress_line.h"
#include "download/local_name.h"
#include "download/mdownload.h"
#include "etag/etag.h"
#include "logging/logger.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/fs_download.h"
#include "platform/platform.h"
#include "state/appdir.h"
#include "state/run_guard.h"
#include "state/kv_table.h"
#include "state/locks.h"
#include "state/mdownload_record_ops.h"
#include "util/chan.h"
#include "util/escape.h"
#include "util/format.h"
#include "util/strings.h"
#include "walk/walk.h"

namespace commands {

namespace {

// The command line of Restore, filled by the option parser before the run
// operation is called.
struct RestoreOptions {
  std::string vault;
  std::string dir;
  std::string prefix;
  std::string pattern;
  int threads = 5;
  bool activate = false;
  int64_t speedlimit = -1;
  bool dryrun = false;
};

struct RestoreUnit {
  cli::Command cmd;
  RestoreOptions opts;

  RestoreUnit() {
    cmd.run = RestoreDir;
    cmd.usage_line = "Restore [--vault vaultname] [--dir localdir] [options]";
    cmd.Short = "restore the archives of a vault into a local dir";
    cmd.Long =
        "\n"
        "Restore downloads every archive of the vault under the prefix into the local dir,\n"
        "the local path being the archive name less the prefix. Files already there with\n"
        "the archive's size and ETag are skipped; an interrupted run goes on where it stopped.\n"
        "\n"
        "The --vault option specify the vault name.\n"
        "\n"
        "The --dir option specify the local dir.\n"
        "\n"
        "The options listed below are optional.\n"
        "\n"
        "    --prefix        restore only the archives whose names begin with it\n"
        "    --pattern       regex expression the archive names must match\n"
        "    --threads       files downloaded at once, and ranges of a large file, default 5\n"
        "    --activate      ask to activate cold archives and retry them on the next run\n"
        "    --speedlimit    limit the download speed of each file (bytes per second)\n"
        "    --dryrun        print what would be downloaded, download nothing\n"
        "    ";
    cmd.flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.flag.StringVar(&opts.dir, "dir", "", "the local folder");
    cmd.flag.StringVar(&opts.prefix, "prefix", "", "the prefix");
    cmd.flag.StringVar(&opts.pattern, "pattern", "", "the pattern");
    cmd.flag.IntVar(&opts.threads, "threads", 5, "restore thread number");
    cmd.flag.BoolVar(&opts.activate, "activate", false, "activate cold archives");
    cmd.flag.Int64Var(&opts.speedlimit, "speedlimit", -1, "the limit speed");
    cmd.flag.BoolVar(&opts.dryrun, "dryrun", false, "print what would be done");
  }
};

RestoreUnit& Unit() {
  static RestoreUnit unit;
  return unit;
}

util::Error CheckRestoreParams(const RestoreOptions& opts, const std::vector<std::string>& args) {
  if (util::Error err = cli::LeftOverArgs(args)) return err;
  if (opts.vault.empty()) return util::Error("must specify vault");
  if (opts.dir.empty()) return util::Error("must specify local dir");
  if (opts.threads < 1) return util::Error(util::Sprintf("threads must be 1 or more, got %d", opts.threads));
  return {};
}

// The report table, written to standard output in one write.
void ShowRestoreReport(int64_t restored, int64_t skipped, int64_t inactive, int64_t failed) {
  const std::string eq(45, '=');
  const std::string dash(45, '-');
  std::string out;
  out += eq + "\n";
  out += util::Sprintf("|%10s|%10s|%10s|%10s|\n", "restored", "skipped", "inactive", "fail");
  out += dash + "\n";
  out += util::Sprintf("|%10d|%10d|%10d|%10d|\n", restored, skipped, inactive, failed);
  out += eq + "\n";
  platform::WriteAll(platform::StdoutFd(), out);
}

// The temporary file a download is written to, beside its target so that
// the rename that puts it in place stays on one volume. Fixed per target, so
// that the next run finds the part an interrupted one wrote.
std::string TempNameFor(const std::string& name) {
  const std::string plain = "." + name + ".zlrestore";
  if (plain.size() <= platform::kMaxNameBytes) return plain;
  return ".zlrestore-" + util::HexLower(platform::Sha1Sum(name));
}

// True when the folder `dir` ignores letter case (Windows folders, some
// mounted volumes): a probe file made in it is found again under its name in
// upper case.
bool FolderIgnoresCase(const std::string& dir) {
  platform::WriteFile probe;
  if (platform::WriteFile::CreateTemp(dir, ".zlcaseprobe", ".tmp", 0600, probe)) {
    return platform::NativePathStyle() == platform::PathStyle::kWindows;
  }
  const std::string path = probe.Path();
  (void)probe.Close();
  const std::string base = platform::BaseName(path);
  std::string upper = base;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const bool ignores = upper != base && platform::Exists(platform::JoinPath({dir, upper}));
  (void)platform::RemoveFile(path);
  return ignores;
}

// True when the folder `parent` holds an entry named exactly `name` (letter
// case included).
bool HasExactEntry(const std::string& parent, const std::string& name) {
  std::vector<platform::DirEntry> entries;
  if (platform::ReadDir(parent, entries)) return false;
  for (const platform::DirEntry& e : entries) {
    if (e.name == name) return true;
  }
  return false;
}

// One archive to restore, as the listing (or the pending store) has it.
struct RestoreJob {
  std::string name;
  int64_t size = 0;
  std::string hash;
  bool pending = false;  // an earlier run asked for its activation
};

std::string PendingValue(const RestoreJob& j) { return std::to_string(j.size) + "|" + j.hash; }

bool ParsePending(std::string_view key, std::string_view value, RestoreJob& out) {
  const size_t bar = value.find('|');
  if (bar == std::string_view::npos || bar == 0) return false;
  int64_t size = 0;
  if (!util::ParseDecimal64(value.substr(0, bar), size)) return false;
  out.name = std::string(key);
  out.size = size;
  out.hash = std::string(value.substr(bar + 1));
  out.pending = true;
  return true;
}

class RestoreRun {
 public:
  RestoreRun(const RestoreOptions& opts, const config::Config& cfg, std::string root,
             const service::ProxyEndpoint& endpoint, state::KvTable* pending, const http::Transport* client,
             bool ignore_case, transfer::ProgressLine& progress)
      : opts_(opts), cfg_(cfg), root_(std::move(root)), endpoint_(endpoint), pending_(pending), client_(client),
        ignore_case_(ignore_case), progress_(progress), jobs_(static_cast<size_t>(opts.threads)) {}

  // Starts the workers.
  void Start() {
    for (int i = 0; i < opts_.threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  // Hands one archive to the workers (waiting while all are busy).
  void Add(RestoreJob job) {
    progress_.AddTotal(1, job.size);
    jobs_.Send(std::move(job));
  }
  // No more archives: waits for the workers.
  void Finish() {
    jobs_.Close();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  int64_t Restored() const { return restored_.load(); }
  int64_t Skipped() const { return skipped_.load(); }
  int64_t Inactive() const { return inactive_.load(); }
  int64_t Failed() const { return failed_.load(); }
  int64_t Pending() const { return pending_now_.load(); }

 private:
  void Work() {
    while (std::optional<RestoreJob> job = jobs_.Recv()) {
      Restore(*job);
      progress_.FileDone(job->size);
    }
  }

  void Fail(const RestoreJob& job, const std::string& why) {
    logging::Errorf("restore [%s:%s] failed err=%s", util::EscapeControl(opts_.vault), util::EscapeControl(job.name),
                    util::EscapeControl(why));
    failed_.fetch_add(1);
  }

  // Makes the folders of `elems` (all but the last) below the root, refusing
  // links and entries whose letter case differs from the name's in a folder
  // that ignores case. Sets `target` to the file's path.
  util::Error PrepareFolders(const std::vector<std::string>& elems, std::string& parent, std::string& target) {
    std::string cur = root_;
    for (size_t i = 0; i + 1 < elems.size(); ++i) {
      const std::string next = platform::JoinPath({cur, elems[i]});
      platform::FileStatus st;
      if (platform::Stat(next, false, st)) {
        if (opts_.dryrun) {
          cur = next;
          continue;
        }
        if (util::Error err = platform::MakeDirs(next)) return err;
        if (platform::Stat(next, false, st)) return util::Error("folder " + next + " cannot be made");
      }
      if (st.IsSymlink()) return util::Error("path element " + next + " is a link; links are not followed");
      if (!st.IsDir()) return util::Error(next + " is not a folder");
      if (ignore_case_ && !HasExactEntry(cur, elems[i])) {
        return util::Error(next + " differs only in letter case from an entry already there");
      }
      cur = next;
    }
    parent = cur;
    target = platform::JoinPath({cur, elems.back()});
    return {};
  }

  // Claims the folded form of `rel` in a folder that ignores case while it
  // is being written; false when another name of the run holds it.
  bool ClaimCase(const std::string& rel, std::string& holder) {
    if (!ignore_case_) return true;
    std::lock_guard<std::mutex> lk(mu_);
    auto [it, fresh] = in_flight_.emplace(transfer::FoldCase(rel), rel);
    if (fresh || it->second == rel) return true;
    holder = it->second;
    return false;
  }
  void ReleaseCase(const std::string& rel) {
    if (!ignore_case_) return;
    std::lock_guard<std::mutex> lk(mu_);
    auto it = in_flight_.find(transfer::FoldCase(rel));
    if (it != in_flight_.end() && it->second == rel) in_flight_.erase(it);
  }

  void Restore(const RestoreJob& job) {
    if (job.name.compare(0, opts_.prefix.size(), opts_.prefix) != 0) {
      return Fail(job, "the name does not begin with the prefix");
    }
    const std::string rel = job.name.substr(opts_.prefix.size());
    std::vector<std::string> elems;
    if (util::Error err = transfer::LocalElements(rel, platform::NativePathStyle(), elems)) {
      return Fail(job, err.Message());
    }
    std::string holder;
    if (!ClaimCase(rel, holder)) {
      return Fail(job, "the local name differs only in letter case from that of [" + holder + "]");
    }
    RestoreFile(job, elems);
    ReleaseCase(rel);
  }

  void RestoreFile(RestoreJob job, const std::vector<std::string>& elems) {
    std::string parent, target;
    if (util::Error err = PrepareFolders(elems, parent, target)) return Fail(job, err.Message());
    // Nothing is skipped or replaced unchecked: without a hash in the
    // listing, the archive's ETag comes from a HEAD request.
    if (job.hash.empty()) {
      int status = 0;
      if (util::Error err = ArchiveEtagByHead(endpoint_, cfg_, opts_.vault, job.name, job.hash, &status)) {
        if (status == 403 && !opts_.dryrun) return NotActivated(job);
        return Fail(job, err.Message());
      }
    }
    platform::FileStatus st;
    const bool exists = !platform::Stat(target, false, st);
    if (exists) {
      if (st.IsSymlink()) return Fail(job, target + " is a link; links are not followed");
      if (st.kind != platform::FileStatus::Kind::kRegular) return Fail(job, target + " is not a plain file");
      if (ignore_case_ && !HasExactEntry(parent, elems.back())) {
        return Fail(job, target + " differs only in letter case from a file already there");
      }
      if (st.size == job.size) {
        std::string local;
        if (!transfer::Etag(target, local) && local == job.hash) {
          logging::Infof("skip [%s:%s]: [%s] is already restored", util::EscapeControl(opts_.vault),
                         util::EscapeControl(job.name), util::EscapeControl(target));
          skipped_.fetch_add(1);
          if (job.pending && pending_ != nullptr) (void)pending_->Delete(job.name);
          return;
        }
      }
    }
    if (opts_.dryrun) {
      platform::WriteAll(platform::StdoutFd(),
                         util::Sprintf("would restore [%s] to [%s] (%d bytes)\n", util::EscapeControl(job.name),
                                       util::EscapeControl(target), job.size));
      restored_.fetch_add(1);
      return;
    }
    const std::string temp = platform::JoinPath({parent, TempNameFor(elems.back())});
    // Only a plain file of ours is written over; anything else under the
    // temporary name (a link planted there) is removed first.
    platform::FileStatus tst;
    if (!platform::Stat(temp, false, tst) && tst.kind != platform::FileStatus::Kind::kRegular) {
      if (util::Error err = platform::RemoveFile(temp)) return Fail(job, err.Message());
    }

    transfer::MdownloadParam p;
    p.vault = opts_.vault;
    p.archive = job.name;
    p.save_as = temp;
    // No more range workers than the archive has ranges.
    p.threads =
        static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(opts_.threads, transfer::BlockCountOf(job.size))));
    p.db_interval = 0;  // every block recorded as it is written
    p.speed_limit = opts_.speedlimit;
    // A file of one block is fetched again whole; a larger one keeps the
    // blocks written so far in a resume record.
    p.resume = job.size > transfer::kBlockSize;
    p.cfg = &cfg_;
    p.quiet = true;
    transfer::ArchiveHead head;
    head.size = job.size;
    head.etag = job.hash;

    util::Error err;
    {
      std::unique_ptr<state::MDownloadRecordMgr> store;
      if (p.resume) {
        store = std::make_unique<state::MDownloadRecordMgr>(state::MdownloadLevelDbDir(p.vault, p.archive));
        if (util::Error serr = store->Init()) return Fail(job, serr.Message());
      }
      err = transfer::MdownloadRun(p, store.get(), head, *client_);
      if (store) store->WaitBackgroundJobs();
    }
    if (err) {
      if (err.Status(-1) == 403) return NotActivated(job);
      if (err.Status(-1) == 404 && job.pending) {
        // Deleted since an earlier run asked for its activation: nothing is
        // left to restore, and the listing no longer names it.
        (void)platform::RemoveFile(temp);
        if (pending_ != nullptr) (void)pending_->Delete(job.name);
        logging::Warnf("archive [%s:%s] waited for activation but is no longer in the vault",
                       util::EscapeControl(opts_.vault), util::EscapeControl(job.name));
        return;
      }
      return Fail(job, err.Message());
    }
    if (util::Error rerr = platform::RenameReplacing(temp, target)) return Fail(job, rerr.Message());
    logging::Infof("restore [%s:%s] to [%s] success", util::EscapeControl(opts_.vault), util::EscapeControl(job.name),
                   util::EscapeControl(target));
    restored_.fetch_add(1);
    if (job.pending && pending_ != nullptr) (void)pending_->Delete(job.name);
  }

  // The service refused to read a cold archive.
  void NotActivated(const RestoreJob& job) {
    inactive_.fetch_add(1);
    if (!opts_.activate) {
      logging::Warnf("archive [%s:%s] is not activated", util::EscapeControl(opts_.vault),
                     util::EscapeControl(job.name));
      return;
    }
    service::ProxyRequest req;
    req.method = "POST";
    req.vault = opts_.vault;
    req.archive = job.name;
    req.query = {{"activate", ""}};
    req.accept = {200};
    service::ProxyReply reply = service::SendProxyRequest(endpoint_, req, cfg_);
    if (!reply.Ok()) {
      logging::Errorf("activate archive [%s:%s] failed err=%s sessionid=%s", util::EscapeControl(opts_.vault),
                      util::EscapeControl(job.name), util::EscapeControl(reply.err.Message()), reply.session_id);
      return;
    }
    if (util::Error perr = pending_->Put(job.name, PendingValue(job))) {
      logging::Errorf("record pending activation of [%s] failed err=%s", util::EscapeControl(job.name),
                      util::EscapeControl(perr.Message()));
      return;
    }
    pending_now_.fetch_add(1);
    logging::Infof("archive [%s:%s] is not activated: activation requested, pending", util::EscapeControl(opts_.vault),
                   util::EscapeControl(job.name));
  }

  const RestoreOptions& opts_;
  const config::Config& cfg_;
  const std::string root_;
  const service::ProxyEndpoint endpoint_;
  state::KvTable* pending_;  // null in a dry run
  const http::Transport* client_;
  const bool ignore_case_;
  transfer::ProgressLine& progress_;
  util::Chan<RestoreJob> jobs_;
  std::vector<std::thread> workers_;
  std::atomic<int64_t> restored_{0};
  std::atomic<int64_t> skipped_{0};
  std::atomic<int64_t> inactive_{0};
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> pending_now_{0};
  std::mutex mu_;
  // protected by mu_: folded local name -> the name being written under it
  std::unordered_map<std::string, std::string> in_flight_;
};

util::Error RunRestore(const RestoreOptions& opts, const config::Config& cfg, const std::string& root,
                       state::KvTable* pending, const re2::RE2* pattern) {
  service::ProxyEndpoint endpoint;
  if (util::Error err = ResolveVaultEndpoint(opts.vault, cfg, endpoint)) return err;
  std::unique_ptr<http::Client> client = transfer::NewMdownloadClient(transfer::kDownloadStallTimeout);
  const bool ignore_case = !opts.dryrun && FolderIgnoresCase(root);

  transfer::ProgressLine progress("restored");
  RestoreRun run(opts, cfg, root, endpoint, pending, client.get(), ignore_case, progress);
  run.Start();

  // The archives an earlier run asked to activate go first; the listing then
  // passes over them.
  std::set<std::string> tried;
  if (pending != nullptr) {
    std::vector<RestoreJob> earlier;
    util::Error perr = pending->ForEach("", [&](std::string_view key, std::string_view value) {
      RestoreJob j;
      if (ParsePending(key, value, j) && j.name.compare(0, opts.prefix.size(), opts.prefix) == 0 &&
          (pattern == nullptr || re2::RE2::PartialMatch(j.name, *pattern))) {
        earlier.push_back(std::move(j));
      }
      return true;
    });
    if (perr) logging::Error("read pending activations: ", util::EscapeControl(perr.Message()));
    for (RestoreJob& j : earlier) {
      tried.insert(j.name);
      run.Add(std::move(j));
    }
  }

  util::Error list_err = ListArchivePages(endpoint, cfg, opts.vault, opts.prefix, [&](auto& page) {
    for (service::ArchiveInfo& a : page) {
      if (pattern != nullptr && !re2::RE2::PartialMatch(a.archive_name, *pattern)) continue;
      if (tried.count(a.archive_name) != 0) continue;
      RestoreJob j;
      j.name = std::move(a.archive_name);
      j.size = a.size;
      j.hash = std::move(a.hash);
      run.Add(std::move(j));
    }
    return true;
  });
  progress.TotalKnown();
  run.Finish();
  progress.End();

  const int64_t failed = run.Failed() + (list_err ? 1 : 0);
  if (opts.dryrun) {
    platform::WriteAll(platform::StdoutFd(), util::Sprintf("dry run: %d to restore, %d already there, %d failed\n",
                                                           run.Restored(), run.Skipped(), failed));
    return failed != 0 ? util::Error("not all archives restored!") : util::Error();
  }
  ShowRestoreReport(run.Restored(), run.Skipped(), run.Inactive(), failed);
  if (run.Pending() != 0) {
    logging::Infof("%d archives wait for activation: run Restore again once they are activated", run.Pending());
  }
  if (failed != 0 || run.Inactive() != 0) {
    logging::Error("not all archives restored!");
    return util::Error("not all archives restored!");
  }
  return {};
}

}  // namespace

util::Error RestoreDir(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  const RestoreOptions& opts = Unit().opts;
  if (util::Error err = CheckRestoreParams(opts, args)) {
    logging::Error(err);
    cmd.Usage();
    return err;
  }
  CapThreads(Unit().opts.threads);
  std::unique_ptr<re2::RE2> pattern;
  if (!opts.pattern.empty()) {
    re2::RE2::Options ro;
    ro.set_log_errors(false);
    pattern = std::make_unique<re2::RE2>(opts.pattern, ro);
    if (!pattern->ok()) {
      logging::Error("invalid regular expression:", pattern->error());
      return util::Error(pattern->error());
    }
  }
  std::string root;
  if (util::Error err = transfer::AbsPath(opts.dir, root)) {
    logging::Error(err);
    return err;
  }
  if (!opts.dryrun) {
    if (util::Error err = platform::MakeDirs(root)) {
      logging::Error("make local dir: ", util::EscapeControl(err.Message()));
      return err;
    }
  }
  if (platform::PathStatus ps; !platform::StatPath(root, ps) && ps.exists && !ps.directory) {
    util::Error err(util::EscapeControl(root) + " is not a folder");
    logging::Error(err);
    return err;
  }
  if (opts.dryrun) return RunRestore(opts, cfg, root, nullptr, pattern.get());

  state::LockParam lp;
  lp.vault = opts.vault;
  lp.dir = opts.dir;
  lp.prefix = opts.prefix;

  state::RunGuard run;
  if (util::Error err =
          run.LockDir(lp, {"another process is also using this dir, we have to exit", "cannot lock this dir:"})) {
    return err;
  }
  // Closed before the run ends, while the lock is held: the next run opens it.
  std::unique_ptr<state::KvTable> pending;
  if (util::Error err = state::KvTable::Open(state::RestoreLevelDbDir(lp), pending)) {
    logging::Error("open restore store: ", util::EscapeControl(err.Message()));
    return err;
  }
  // An interrupt releases the lock and ends the process with status 255;
  // the temporary files and the recorded blocks of large archives stay for
  // the next run.
  run.Watch();
  return RunRestore(opts, cfg, root, pending.get(), pattern.get());
}

cli::Command& CmdRestore() { return Unit().cmd; }

}  // namespace commands
