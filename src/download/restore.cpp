#include "download/restore.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "download/download.h"
#include "download/local_name.h"
#include "download/mdownload.h"
#include "download/name_map.h"
#include "etag/etag.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/fs_download.h"
#include "platform/platform.h"
#include "service/lister.h"
#include "state/appdir.h"
#include "state/mdownload_record_ops.h"
#include "stream/progress_line.h"
#include "util/chan.h"
#include "util/escape.h"
#include "util/exit_hooks.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/task_pool.h"

namespace transfer {

namespace {

// Hexadecimal digits of an archive's tag in its temporary file's name.
constexpr size_t kTagLength = 16;
// Permission bits of a new temporary file (umask applies), as a download
// makes its file.
constexpr unsigned kTempFilePerm = 0744;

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
  if (FitsElementLength(prefix + std::string(kTagLength, 'x') + ".zlrestore", platform::NativePathStyle())) {
    return {std::move(prefix), ".zlrestore"};
  }
  return {".zlrestore-", ""};
}

// The tag of an archive: hexadecimal digits of the SHA-1 of its vault and
// name, the same in every run, different for every archive of a folder.
std::string ArchiveTag(const std::string& vault, const std::string& archive) {
  return util::HexLower(platform::Sha1Sum(vault + "\n" + archive)).substr(0, kTagLength);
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
  RestoreRun(const RestoreParam& p, const http::Transport* client, bool ignore_case, ProgressLine& progress)
      : p_(p), cfg_(*p.cfg), root_(p.root), endpoint_(*p.endpoint), pending_(p.pending), client_(client),
        ignore_case_(ignore_case), report_(*p.report), progress_(progress), jobs_(static_cast<size_t>(p.threads)) {}

  // Starts the workers.
  void Start() {
    for (int i = 0; i < p_.threads; ++i) {
      // The promise is the task's own: the run may go as soon as the last
      // worker has said it ended.
      auto ended = std::make_shared<std::promise<void>>();
      ended_.push_back(ended->get_future());
      util::TaskPool::Shared().Run([this, ended] {
        Work();
        ended->set_value();
      });
    }
  }
  // Hands one archive to the workers (waiting while all are busy).
  void Add(RestoreJob job) {
    progress_.AddTotal(1, job.size);
    jobs_.Send(std::move(job));
  }
  // No more archives: waits for the workers.
  void Finish() {
    jobs_.Close();
    for (std::future<void>& f : ended_) f.wait();
    ended_.clear();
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
    report_.Errorf("restore [%s:%s] failed err=%s", util::EscapeControl(p_.vault), util::EscapeControl(job.name),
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
        if (p_.dry_run) {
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
      const std::string own = p_.prefix + rel;
      std::string etag;
      int status = 0;
      util::Error err = ArchiveEtagByHead(endpoint_, cfg_, report_, p_.vault, own, etag, &status);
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
    if (job.name.compare(0, p_.prefix.size(), p_.prefix) != 0) {
      return Fail(job, "the name does not begin with the prefix");
    }
    const std::string given = job.name.substr(p_.prefix.size());
    const std::string rel = DropEmptyElements(given, platform::NativePathStyle());
    std::vector<std::string> elems;
    if (util::Error err = LocalElements(rel, platform::NativePathStyle(), elems)) {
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
      if (util::Error err = ArchiveEtagByHead(endpoint_, cfg_, report_, p_.vault, job.name, job.hash, &status)) {
        if (status == 403 && !p_.dry_run) return NotActivated(job);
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
        if (!Etag(target, local, report_) && local == job.hash) {
          report_.Infof("skip [%s:%s]: [%s] is already restored", util::EscapeControl(p_.vault),
                        util::EscapeControl(job.name), util::EscapeControl(target));
          skipped_.fetch_add(1);
          if (job.pending && pending_ != nullptr) (void)pending_->Delete(job.name);
          return;
        }
      }
    }
    if (p_.dry_run) {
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
        report_.Warnf("archive [%s:%s] waited for activation but is no longer in the vault",
                      util::EscapeControl(p_.vault), util::EscapeControl(job.name));
        return;
      }
      return Fail(job, err.Message());
    }
    report_.Infof("restore [%s:%s] to [%s] success", util::EscapeControl(p_.vault), util::EscapeControl(job.name),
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
    MdownloadParam p;
    p.vault = p_.vault;
    p.archive = job.name;
    // No more range workers than the archive has ranges.
    p.threads = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(p_.threads, BlockCountOf(job.size))));
    p.db_interval = 0;  // every block recorded as it is written
    p.speed_limit = p_.speed_limit;
    // A file of one block is fetched again whole; a larger one keeps the
    // blocks written so far in a resume record.
    p.resume = job.size > kBlockSize;
    p.cfg = &cfg_;
    p.quiet = true;
    p.report = &report_;
    ArchiveHead head;
    head.size = job.size;
    head.etag = job.hash;

    const auto [prefix, suffix] = TempAffixes(name);
    std::unique_ptr<state::MdownloadRecordMgr> store;
    std::optional<util::ExitHook> drop;
    if (p.resume) {
      // Named after the archive, so that the next run finds it; one download
      // at a time writes it, as the lock of the archive's resume store,
      // held until the file is in place, keeps every other one off.
      p.save_as = platform::JoinPath({parent, prefix + ArchiveTag(p.vault, p.archive) + suffix});
      store = std::make_unique<state::MdownloadRecordMgr>(state::MdownloadLevelDbDir(p.vault, p.archive), report_);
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
    util::Error err = MdownloadRun(p, store.get(), head, *client_);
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
    if (!p_.activate) {
      report_.Warnf("archive [%s:%s] is not activated", util::EscapeControl(p_.vault), util::EscapeControl(job.name));
      return;
    }
    service::ProxyRequest req;
    req.method = "POST";
    req.vault = p_.vault;
    req.archive = job.name;
    req.query = {{"activate", ""}};
    req.accept = {200};
    req.report = &report_;
    service::ProxyReply reply = service::SendProxyRequest(endpoint_, req, cfg_);
    if (!reply.Ok()) {
      report_.Errorf("activate archive [%s:%s] failed err=%s sessionid=%s", util::EscapeControl(p_.vault),
                     util::EscapeControl(job.name), util::EscapeControl(reply.err.Message()), reply.session_id);
      return;
    }
    if (util::Error perr = pending_->Put(job.name, PendingValue(job))) {
      report_.Errorf("record pending activation of [%s] failed err=%s", util::EscapeControl(job.name),
                     util::EscapeControl(perr.Message()));
      return;
    }
    pending_now_.fetch_add(1);
    report_.Infof("archive [%s:%s] is not activated: activation requested, pending", util::EscapeControl(p_.vault),
                  util::EscapeControl(job.name));
  }

  const RestoreParam& p_;
  const config::Config& cfg_;
  const std::string root_;
  const service::ProxyEndpoint endpoint_;
  state::KvTable* pending_;  // null in a dry run
  const http::Transport* client_;
  const bool ignore_case_;
  util::Reporter& report_;
  ProgressLine& progress_;
  util::Chan<RestoreJob> jobs_;
  std::vector<std::future<void>> ended_;  // one per worker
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

}  // namespace

RestoreCounts RestoreArchives(const RestoreParam& p) {
  std::unique_ptr<http::Client> client = NewMdownloadClient(kDownloadStallTimeout);
  const bool ignore_case = !p.dry_run && platform::FolderIgnoresCase(p.root);

  ProgressLine progress("restored");
  RestoreRun run(p, client.get(), ignore_case, progress);
  run.Start();

  // The archives an earlier run asked to activate go first; the listing then
  // passes over them.
  std::set<std::string> tried;
  if (p.pending != nullptr) {
    std::vector<RestoreJob> earlier;
    util::Error perr = p.pending->ForEach("", [&](std::string_view key, std::string_view value) {
      RestoreJob j;
      if (ParsePending(key, value, j) && j.name.compare(0, p.prefix.size(), p.prefix) == 0 &&
          (!p.wanted || p.wanted(j.name))) {
        earlier.push_back(std::move(j));
      }
      return true;
    });
    if (perr) p.report->Error("read pending activations: ", util::EscapeControl(perr.Message()));
    for (RestoreJob& j : earlier) {
      tried.insert(j.name);
      run.Add(std::move(j));
    }
  }

  RestoreCounts counts;
  auto add_page = [&](std::vector<service::ArchiveInfo>& page) {
    counts.listed += static_cast<int64_t>(page.size());
    for (service::ArchiveInfo& a : page) {
      if (p.wanted && !p.wanted(a.archive_name)) continue;
      if (tried.count(a.archive_name) != 0) continue;
      RestoreJob j;
      j.name = std::move(a.archive_name);
      j.size = a.size;
      j.hash = std::move(a.hash);
      run.Add(std::move(j));
    }
    return true;
  };
  const util::Error list_err = service::ListArchivePages(*p.endpoint, *p.cfg, p.vault, p.prefix, *p.report, add_page);
  progress.TotalKnown();
  run.Finish();
  progress.End();
  counts.restored = run.Restored();
  counts.skipped = run.Skipped();
  counts.inactive = run.Inactive();
  counts.list_failed = static_cast<bool>(list_err);
  counts.failed = run.Failed() + (list_err ? 1 : 0);
  counts.pending = run.Pending();
  return counts;
}

}  // namespace transfer
