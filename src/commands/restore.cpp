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
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/listing.h"
#include "stream/progress_line.h"
#include "download/local_name.h"
#include "download/name_map.h"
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
#include "upload/dir_upload.h"
#include "state/mdownload_record_ops.h"
#include "util/chan.h"
#include "util/escape.h"
#include "util/exit_hooks.h"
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
  bool transwinsep = true;
};

// Hexadecimal digits of an archive's tag in its temporary file's name.
constexpr size_t kTagLength = 16;
// Permission bits of a new temporary file (umask applies), as a download
// makes its file.
constexpr unsigned kTempFilePerm = 0744;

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
        "    --transwinsep   trans windows path seperator of the prefix to unix form, default true\n"
        "    ";
    cmd.flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.flag.StringVar(&opts.dir, "dir", "", "the local folder");
    cmd.flag.StringVar(&opts.prefix, "prefix", "", "the prefix");
    cmd.flag.StringVar(&opts.pattern, "pattern", "", "the pattern");
    cmd.flag.IntVar(&opts.threads, "threads", 5, "restore thread number");
    cmd.flag.BoolVar(&opts.activate, "activate", false, "activate cold archives");
    cmd.flag.Int64Var(&opts.speedlimit, "speedlimit", -1, "the limit speed");
    cmd.flag.BoolVar(&opts.dryrun, "dryrun", false, "print what would be done");
    cmd.flag.BoolVar(&opts.transwinsep, "transwinsep", true, "trans windows seperator");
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

// The temporary file of a download lies beside its target, so that the
// rename that puts it in place stays on one volume, and is named
// ".<name>.<unique>.zlrestore" (".zlrestore-<unique>" where that would be too
// long for one name). The unique part keeps apart two archives whose names a
// folder that ignores letter case takes for one: it is the archive's tag for
// an archive above one block (the next run finds the blocks an interrupted
// one wrote there), and a random part drawn when the file is created
// exclusively for a smaller one. Returns the prefix and suffix around it.
std::pair<std::string, std::string> TempAffixes(const std::string& name) {
  std::string prefix = "." + name + ".";
  if (transfer::FitsElementLength(prefix + std::string(kTagLength, 'x') + ".zlrestore", platform::NativePathStyle())) {
    return {std::move(prefix), ".zlrestore"};
  }
  return {".zlrestore-", ""};
}

// The tag of an archive: hexadecimal digits of the SHA-1 of its vault and
// name, the same in every run, different for every archive of a folder.
std::string ArchiveTag(const std::string& vault, const std::string& archive) {
  return util::HexLower(platform::Sha1Sum(vault + "\n" + archive)).substr(0, kTagLength);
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

  // Claims the local path `local` (elements joined by "/") for the archive
  // `archive` while it is being written; fails, naming the archive that
  // holds it, when another archive of the run is being written
  // to the same file: the same path, or in a folder that ignores letter case
  // one that the folder takes for it. At most one claim per worker is held,
  // so a look through all of them costs little.
  util::Error Claim(const std::string& local, const std::string& archive) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const Claimed& c : in_flight_) {
      if (c.local == local) {
        return util::Error("the local name is that of [" + c.archive + "], restored at the same time");
      }
      if (ignore_case_ && platform::SameNameIgnoringCase(c.local, local)) {
        return util::Error("the local name differs only in letter case from that of [" + c.archive + "]");
      }
    }
    in_flight_.push_back({local, archive});
    return {};
  }
  void Release(const std::string& local) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
      if (it->local == local) {
        in_flight_.erase(it);
        return;
      }
    }
  }

  // A name with empty elements ("2026//a.txt") is restored under the name
  // without them (`rel`, "a.txt") unless another archive has that local
  // name: the archive named so itself (asked of the service, it may come
  // later in the run), or another such name met before. Names without empty
  // elements (`mapped` false) only look at the local names those took.
  util::Error ClaimMapped(const RestoreJob& job, bool mapped, const std::string& rel) {
    std::string holder;
    if (mapped) {
      const std::string own = opts_.prefix + rel;
      std::string etag;
      int status = 0;
      util::Error err = ArchiveEtagByHead(endpoint_, cfg_, opts_.vault, own, etag, &status);
      if (!err || status == 403) {
        holder = own;
      } else if (status != 404) {
        return err;
      }
    }
    if (holder.empty()) {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = mapped ? mapped_.emplace(rel, job.name).first : mapped_.find(rel);
      if (it == mapped_.end() || it->second == job.name) return {};
      holder = it->second;
    }
    return util::Error("the local name [" + rel + "] is already that of [" + holder + "]");
  }

  void Restore(const RestoreJob& job) {
    if (job.name.compare(0, opts_.prefix.size(), opts_.prefix) != 0) {
      return Fail(job, "the name does not begin with the prefix");
    }
    const std::string given = job.name.substr(opts_.prefix.size());
    const std::string rel = transfer::DropEmptyElements(given, platform::NativePathStyle());
    std::vector<std::string> elems;
    if (util::Error err = transfer::LocalElements(rel, platform::NativePathStyle(), elems)) {
      return Fail(job, err.Message());
    }
    if (util::Error err = ClaimMapped(job, rel != given, rel)) return Fail(job, err.Message());
    std::string local;
    for (const std::string& e : elems) local += (local.empty() ? "" : "/") + e;
    if (util::Error err = Claim(local, job.name)) return Fail(job, err.Message());
    RestoreFile(job, elems);
    Release(local);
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
        if (!transfer::Etag(target, local, logging::StdReporter()) && local == job.hash) {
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
    if (util::Error err = Fetch(job, parent, elems.back(), target)) {
      if (err.Status(-1) == 403) return NotActivated(job);
      if (err.Status(-1) == 404 && job.pending) {
        // Deleted since an earlier run asked for its activation: nothing is
        // left to restore, and the listing no longer names it.
        if (pending_ != nullptr) (void)pending_->Delete(job.name);
        logging::Warnf("archive [%s:%s] waited for activation but is no longer in the vault",
                       util::EscapeControl(opts_.vault), util::EscapeControl(job.name));
        return;
      }
      return Fail(job, err.Message());
    }
    logging::Infof("restore [%s:%s] to [%s] success", util::EscapeControl(opts_.vault), util::EscapeControl(job.name),
                   util::EscapeControl(target));
    restored_.fetch_add(1);
    if (job.pending && pending_ != nullptr) (void)pending_->Delete(job.name);
  }

  // Fetches the archive in ranges into a temporary file in `parent` (see
  // TempAffixes) and, once its ETag is the archive's, puts it in place as
  // `target` (named `name`). Whatever fails, neither the temporary file nor
  // the record of its blocks is left behind; only an interrupt keeps them
  // (above one block) for the next run.
  util::Error Fetch(const RestoreJob& job, const std::string& parent, const std::string& name,
                    const std::string& target) {
    transfer::MdownloadParam p;
    p.vault = opts_.vault;
    p.archive = job.name;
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

    const auto [prefix, suffix] = TempAffixes(name);
    std::unique_ptr<state::MDownloadRecordMgr> store;
    std::optional<util::ExitHook> drop;
    if (p.resume) {
      // Named after the archive, so that the next run finds it; one download
      // at a time writes it, as the lock of the archive's resume store,
      // held until the file is in place, keeps every other one off.
      p.save_as = platform::JoinPath({parent, prefix + ArchiveTag(p.vault, p.archive) + suffix});
      store = std::make_unique<state::MDownloadRecordMgr>(state::MdownloadLevelDbDir(p.vault, p.archive));
      if (util::Error err = store->Init()) return err;
      // Only a plain file of ours is written over; anything else under the
      // temporary name (a link planted there) is removed first.
      platform::FileStatus st;
      if (!platform::Stat(p.save_as, false, st) && st.kind != platform::FileStatus::Kind::kRegular) {
        if (util::Error err = platform::RemoveFile(p.save_as)) return err;
      }
    } else {
      // A name of its own, made exclusively: no other download of this or
      // another run writes there.
      platform::WriteFile f;
      if (util::Error err = platform::WriteFile::CreateTemp(parent, prefix, suffix, kTempFilePerm, f)) return err;
      p.save_as = f.Path();
      (void)f.Close();
      // The next run fetches such an archive whole again: an interrupt
      // leaves nothing of it.
      drop.emplace([path = p.save_as] { (void)platform::RemoveFile(path); });
    }
    util::Error err = transfer::MdownloadRun(p, store.get(), head, *client_);
    if (!err) err = platform::RenameReplacing(p.save_as, target);
    if (err) {
      (void)platform::RemoveFile(p.save_as);
      if (store) (void)store->DeleteMdownloadRecord(p.vault, p.archive, p.save_as);
    }
    if (store) store->WaitBackgroundJobs();
    return err;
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
  struct Claimed {
    std::string local;    // the path below the root, elements joined by "/"
    std::string archive;  // the archive being written there
  };
  std::mutex mu_;
  std::vector<Claimed> in_flight_;  // protected by mu_
  // protected by mu_: local name -> the archive with empty elements restored
  // under it
  std::unordered_map<std::string, std::string> mapped_;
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

  int64_t listed = 0;
  util::Error list_err = ListArchivePages(endpoint, cfg, opts.vault, opts.prefix, [&](auto& page) {
    listed += static_cast<int64_t>(page.size());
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
  if (!list_err && listed == 0 && !opts.prefix.empty()) {
    logging::Warnf("no archive of vault [%s] begins with the prefix [%s]", util::EscapeControl(opts.vault),
                   util::EscapeControl(opts.prefix));
  }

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
  const RestoreOptions& typed = Unit().opts;
  if (util::Error err = CheckRestoreParams(typed, args)) {
    logging::Error(err);
    cmd.Usage();
    return err;
  }
  // The prefix as archive names spell it, as the uploads gave them.
  RestoreOptions opts = typed;
  opts.prefix = transfer::ArchivePrefix(typed.prefix, typed.transwinsep);
  CapThreads(opts.threads);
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

  const state::LockParam typed_lp{typed.vault, typed.dir, "", typed.prefix};
  const state::LockParam lp = state::LocalLockParam(opts.vault, opts.dir, "", opts.prefix);

  state::RunGuard run;
  if (util::Error err = run.LockDir(
          lp, {"another process is also using this dir, we have to exit", "cannot lock this dir:"}, &typed_lp)) {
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
