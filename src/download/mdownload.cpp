#include "download/mdownload.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "etag/etag.h"
#include "platform/fs.h"
#include "platform/fs_download.h"
#include "platform/platform.h"
#include "service/proxy_request.h"
#include "service/signing.h"
#include "service/replies.h"
#include "stream/ratelimit.h"
#include "util/backoff.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/escape.h"
#include "util/format.h"
#include "util/strings.h"

namespace transfer {
namespace {

// What a request's failure line puts before its error, for each step where
// the request can stop before a usable reply: "" reports the error alone,
// nullptr nothing (reported elsewhere).
struct StepTexts {
  const char* host_name;
  const char* resolve;
  const char* sign;
  const char* create;
  const char* send;
};

void ReportStopped(util::Reporter& report, const StepTexts& texts, const service::ProxyReply& r) {
  const char* text = nullptr;
  switch (r.step) {
    case service::ProxyStep::kHostName: text = texts.host_name; break;
    case service::ProxyStep::kResolve: text = texts.resolve; break;
    case service::ProxyStep::kSign: text = texts.sign; break;
    case service::ProxyStep::kCreate: text = texts.create; break;
    case service::ProxyStep::kSend: text = texts.send; break;
    case service::ProxyStep::kNone: break;
  }
  if (text == nullptr) return;
  if (*text == '\0') {
    report.Error(r.err);
  } else {
    report.Error(text, r.err);
  }
}

// Mode of a local file the download creates (the umask applies).
constexpr unsigned kNewFilePerm = 0744;

// How long an idle worker waits for a block before it looks at the flags
// of its attempt again.
constexpr auto kWorkerPoll = std::chrono::seconds(1);

// Read-back of recorded blocks for the verification, in pieces of this size.
constexpr size_t kReadPiece = 1 << 20;

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"; total is then -1).
bool ParseContentRange(std::string_view v, int64_t& first, int64_t& last, int64_t& total) {
  v = util::Trim(v);
  if (v.substr(0, 6) != "bytes ") return false;
  v = util::Trim(v.substr(6));
  const size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  if (!util::ParseDecimal64(v.substr(0, dash), first) ||
      !util::ParseDecimal64(v.substr(dash + 1, slash - dash - 1), last))
    return false;
  const std::string_view t = v.substr(slash + 1);
  if (t == "*") {
    total = -1;
    return true;
  }
  return util::ParseDecimal64(t, total);
}

// The body of one block on its way into the local file, driven by the
// transport's body callbacks on the worker's thread.
class BlockSink {
 public:
  enum class Fault { kNone, kReply, kOpen, kWrite };

  BlockSink(const MdownloadParam& p, ByteRange range, int64_t size, std::mutex& file_mu, int64_t share)
      : p_(p), range_(range), size_(size), file_mu_(file_mu), share_(share) {}

  // A 200 or 206 reply's body comes here; any other is kept for the log.
  bool Accept(const http::HttpResponse& head) {
    if (head.status != 200 && head.status != 206) return false;
    accepted_ = true;
    if (util::Error e = CheckBlockReply(head, range_, size_)) return Record(Fault::kReply, e), true;
    {
      std::lock_guard<std::mutex> lock(file_mu_);
      if (util::Error e = platform::WriteFile::OpenForUpdate(p_.save_as, kNewFilePerm, file_)) {
        return Record(Fault::kOpen, e), true;
      }
    }
    if (share_ > 0) bucket_.emplace(share_, share_);
    return true;
  }

  util::Error Take(std::string_view data) {
    if (err_) return err_;
    if (written_ + static_cast<int64_t>(data.size()) > range_.Length()) {
      // Not a byte beyond the block: the rest of the file is other blocks.
      return Fail(Fault::kReply,
                  util::Error::InvalidReply(util::Sprintf("the reply carries more than the %d bytes of bytes %d-%d",
                                                          range_.Length(), range_.first, range_.last)));
    }
    if (bucket_) bucket_->Wait(static_cast<int64_t>(data.size()));
    if (util::Error e = file_.WriteAt(data, range_.first + written_)) return Fail(Fault::kWrite, e);
    digester_.Update(data.data(), data.size());
    written_ += static_cast<int64_t>(data.size());
    return {};
  }

  // After the request: a body that ended short fails, and the file is
  // closed (a failed close loses data the system could not write).
  void Finish() {
    if (!err_ && written_ != range_.Length()) {
      Record(Fault::kReply,
             util::Error::InvalidReply(util::Sprintf("the reply ended after %d of the %d bytes of bytes %d-%d",
                                                     written_, range_.Length(), range_.first, range_.last)));
    }
    if (util::Error e = file_.Close(); e && !err_) Record(Fault::kWrite, e);
  }

  void Close() { (void)file_.Close(); }

  Digest TakeDigest() {
    std::vector<Digest> d = digester_.Finish();
    return d.empty() ? Digest() : d.front();
  }

  bool Accepted() const { return accepted_; }
  Fault FaultSeen() const { return fault_; }
  const util::Error& Err() const { return err_; }

 private:
  // Keeps the block's first failure (read back through err_).
  void Record(Fault f, util::Error e) {
    if (!err_) {
      fault_ = f;
      err_ = std::move(e);
    }
  }
  // Record, and hands the kept failure back to the transfer (which stops).
  util::Error Fail(Fault f, util::Error e) {
    Record(f, std::move(e));
    return err_;
  }

  const MdownloadParam& p_;
  const ByteRange range_;
  const int64_t size_;
  std::mutex& file_mu_;
  const int64_t share_;
  bool accepted_ = false;
  platform::WriteFile file_;
  std::optional<TokenBucket> bucket_;
  BlockDigester digester_;
  int64_t written_ = 0;
  Fault fault_ = Fault::kNone;
  util::Error err_;
};

// The blocks an attempt has still to fetch, handed out one at a time in
// ascending order from runs of block numbers (never a list of every block).
// Once drained it waits for the attempt to close it, as a queue would.
class BlockFeed {
 public:
  explicit BlockFeed(std::vector<std::pair<int64_t, int64_t>> gaps) : gaps_(std::move(gaps)) {
    if (!gaps_.empty()) next_ = gaps_.front().first;
  }

  // The next block, or Timeout once `wait` passed with none left, or Closed.
  util::RecvStatus NextFor(std::chrono::milliseconds wait, int64_t& n) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!closed_ && idx_ < gaps_.size()) {
      n = next_;
      if (next_ == gaps_[idx_].second) {
        if (++idx_ < gaps_.size()) next_ = gaps_[idx_].first;
      } else {
        ++next_;
      }
      return util::RecvStatus::kOk;
    }
    if (!closed_) cv_.wait_for(lk, wait, [&] { return closed_; });
    return closed_ ? util::RecvStatus::kClosed : util::RecvStatus::kTimeout;
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int64_t, int64_t>> gaps_;
  size_t idx_ = 0;
  int64_t next_ = 0;
  bool closed_ = false;
};

// A written block on its way to the collector.
struct BlockDone {
  int64_t n = 0;
  Digest digest;
};

// The state of one attempt, shared by its threads only.
struct Attempt {
  Attempt(int64_t blkcnt, int threads, std::vector<std::pair<int64_t, int64_t>> gaps)
      : ch_req(std::move(gaps)), ch_rsp(static_cast<size_t>(blkcnt)), ch_err(static_cast<size_t>(blkcnt)),
        ch_threads(static_cast<size_t>(threads)), ch_task(1), ch_failed(1) {}

  BlockFeed ch_req;
  util::Chan<BlockDone> ch_rsp;
  util::Chan<service::PartOutcome> ch_err;
  util::Chan<int> ch_threads;
  util::Chan<service::PartOutcome> ch_task;
  // The error watcher has taken the first failure (error_occured is set).
  util::Chan<int> ch_failed;
  std::atomic<bool> finished{false};
  // Set (release) by the error watcher after err_info; also abandons the
  // requests in flight.
  std::atomic<bool> error_occured{false};
  service::PartOutcome err_info;
  std::mutex file_mu;
  int64_t speedlimit_thread = 0;
  int64_t blks_to_download = 0;
  // The collector's alone while the attempt runs; read after it ended.
  int64_t finished_cnt = 0;
  int64_t last_write_db_time = 0;
  util::Error verify_err;  // the finished file is not the archive
};

// The upload rule's ETag of the file from the block digests, reading back
// the blocks that have none. Fails (kInvalidReply) naming both ETags on a
// mismatch, or with the read error.
util::Error VerifyEtag(const std::string& path, const ArchiveHead& head, const std::map<int64_t, Digest>& written) {
  // Only called once every block is in the file: the list is as long as
  // the file the run holds.
  std::vector<Digest> digests(static_cast<size_t>(BlockCountOf(head.size) + 1));
  for (const auto& [n, d] : written) {
    if (n >= 1 && n < static_cast<int64_t>(digests.size())) digests[static_cast<size_t>(n)] = d;
  }
  if (util::Error err = DigestMissingBlocks(path, head.size, digests)) {
    return util::Error::InvalidReply(
        util::Sprintf("cannot check the downloaded file against the archive's etag [%s]: %s",
                      util::EscapeControl(head.etag), err.Message()));
  }
  std::vector<Digest> blocks(digests.begin() + (digests.empty() ? 0 : 1), digests.end());
  const std::string local = EtagFromDigests(head.size, blocks);
  if (local == head.etag) return {};
  return util::Error::InvalidReply(
      util::Sprintf("etag mismatch: the service's archive is [%s], the downloaded file is [%s]",
                    util::EscapeControl(head.etag), local));
}

// The run's answer to a mismatch: the record would have the next run skip
// the blocks that are wrong, so it goes.
void ReportMismatch(const MdownloadParam& p, state::MdownloadRecordMgr* store, const util::Error& err) {
  p.report->Error("MDownloadArchive: ", err);
  if (p.resume && store != nullptr) (void)store->DeleteMdownloadRecord(p.vault, p.archive, p.save_as);
}

// Drops the resume record of a download that is complete and checked. The
// download is done whatever becomes of its record: a failure is a warning,
// not the download's outcome.
void DropRecord(const MdownloadParam& p, state::MdownloadRecordMgr* store) {
  if (!p.resume || store == nullptr) return;
  if (util::Error err = store->DeleteMdownloadRecord(p.vault, p.archive, p.save_as)) {
    p.report->Warn("cannot drop the mdownload record", util::EscapeControl(p.vault), util::EscapeControl(p.archive),
                   err);
  }
}

void Worker(const MdownloadParam& p, std::shared_ptr<Attempt> a, int idx, int64_t archive_size,
            const http::Transport& client) {
  while (!a->finished.load(std::memory_order_acquire)) {
    if (a->error_occured.load(std::memory_order_acquire)) break;
    p.report->Debugf("thread %d start get req from chan:", idx);
    int64_t n = 0;
    const util::RecvStatus rs = a->ch_req.NextFor(kWorkerPoll, n);
    if (rs == util::RecvStatus::kOk) {
      p.report->Debugf("thread %d got req: %d:", idx, n);
      Digest digest;
      service::PartOutcome r = MultiDownloadSingleBlock(p, n, archive_size, idx, a->file_mu, a->speedlimit_thread,
                                                        client, &a->error_occured, digest);
      if (r.err) {
        a->ch_err.Send(std::move(r));
        break;  // the attempt has failed: no further block of it is worth fetching
      } else {
        a->ch_rsp.Send(BlockDone{n, std::move(digest)});
        p.report->Debugf("thread %d req finish download into rsp chan: %d", idx, n);
      }
    } else if (rs == util::RecvStatus::kTimeout) {
      p.report->Debugf("thread %d get req timeout:", idx);
    } else {
      break;  // closed: the attempt is over, one way or the other
    }
  }
  a->ch_threads.Send(idx);
}

void Collector(const MdownloadParam& p, state::MdownloadRecordMgr* store, const ArchiveHead& head,
               std::shared_ptr<Attempt> a, MdownloadState& st) {
  const bool record = p.resume && store != nullptr;
  // After a failure the collector goes on taking the blocks written until
  // the attempt closes the queue: they are in the file, and the next attempt
  // need not fetch them again. Only the recording stops.
  while (!a->finished.load(std::memory_order_acquire)) {
    p.report->Debug("start get from rsp chan:");
    std::optional<BlockDone> done = a->ch_rsp.Recv();
    if (!done) break;  // the attempt is over
    const int64_t n = done->n;
    if (!p.quiet) p.report->Infof("seq%d\n", n);
    st.blocks.Insert(n);
    st.digests[n] = std::move(done->digest);
    ++a->finished_cnt;
    if (a->error_occured.load(std::memory_order_acquire)) continue;
    if (record && a->last_write_db_time + p.db_interval < util::UnixNow()) {
      if (util::Error err = store->RecordMdownloadProgress(p.vault, p.archive, p.save_as, st.blocks.ToList())) {
        p.report->Warn("record mdownload process", util::EscapeControl(p.vault), util::EscapeControl(p.archive), err);
      }
      a->last_write_db_time = util::UnixNow();
    }
    p.report->Debug("finish record chan:", n);
    if (a->finished_cnt == a->blks_to_download) {
      // Done only once the file is the archive: a mismatch is no finished
      // download and leaves no record of one.
      if (!head.etag.empty()) a->verify_err = VerifyEtag(p.save_as, head, st.digests);
      if (!a->verify_err && !p.quiet) p.report->Warn("download finished");
      a->finished.store(true, std::memory_order_release);
      a->ch_req.Close();  // idle workers see it at once
      // The file is complete and checked: a record that cannot be written
      // costs at most a fetch again after a later failure, so it is a
      // warning and not the download's outcome.
      if (record && !a->verify_err) {
        if (util::Error err = store->RecordMdownloadProgress(p.vault, p.archive, p.save_as, st.blocks.ToList())) {
          p.report->Warn("record mdownload process ", util::EscapeControl(p.vault), util::EscapeControl(p.archive),
                         err);
        }
      }
    }
  }
}

void ExitWatcher(std::shared_ptr<Attempt> a, int threads, util::Reporter* report) {
  for (int i = 0; i < threads; ++i) {
    std::optional<int> idx = a->ch_threads.Recv();
    if (!idx) break;
    report->Debugf("thread %d exited", *idx);
  }
  // Workers end early only because a block failed; the failure may still be
  // on its way to the error watcher.
  if (!a->finished.load(std::memory_order_acquire)) (void)a->ch_failed.Recv();
  if (a->error_occured.load(std::memory_order_acquire)) {
    a->ch_task.Send(a->err_info);
  } else {
    a->ch_task.Send(service::PartOutcome{});
  }
}

void ErrorWatcher(std::shared_ptr<Attempt> a) {
  std::optional<service::PartOutcome> e = a->ch_err.Recv();
  if (!e) return;  // the attempt ended without a failure
  a->err_info = std::move(*e);
  a->error_occured.store(true, std::memory_order_release);
  a->ch_req.Close();  // the blocks left are dropped with the attempt
  a->ch_failed.Send(1);
}

// Gives the local file (created when missing) at least `size` bytes, so
// that a size the file system refuses fails before anything is fetched
// (without a byte written: the added length is a hole where the system has
// them). A file this call created is removed again when that fails.
util::Error SizeLocalFile(const std::string& path, int64_t size, bool created) {
  platform::WriteFile f;
  if (util::Error err = platform::WriteFile::OpenForUpdate(path, kNewFilePerm, f)) return err;
  platform::FileStatus fs;
  util::Error err = platform::Stat(path, true, fs);
  if (!err && fs.size < size) err = f.Truncate(size);
  if (util::Error cerr = f.Close(); cerr && !err) err = cerr;
  if (err) {
    if (created) (void)platform::RemoveFile(path);
    return util::Error::Local(util::Sprintf("the local file %s cannot hold the archive's %d bytes: %s",
                                            util::EscapeControl(path), size, err.Message()));
  }
  return {};
}

// Makes the local file hold exactly `size` bytes (creating it when
// missing).
util::Error CutLocalFile(const std::string& path, int64_t size) {
  platform::WriteFile f;
  if (util::Error err = platform::WriteFile::OpenForUpdate(path, kNewFilePerm, f)) return err;
  if (util::Error err = f.Truncate(size)) return err;
  return f.Close();
}

}  // namespace

int64_t BlockCountOf(int64_t size) { return size <= 0 ? 0 : (size - 1) / kBlockSize + 1; }

void BlockSet::Insert(int64_t n) {
  auto next = runs_.upper_bound(n);
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    if (n <= prev->second) return;  // already in
    if (prev->second == n - 1) {
      prev->second = n;
      if (next != runs_.end() && next->first == n + 1) {
        prev->second = next->second;
        runs_.erase(next);
      }
      return;
    }
  }
  if (next != runs_.end() && next->first == n + 1) {
    const int64_t last = next->second;
    runs_.erase(next);
    runs_.emplace(n, last);
    return;
  }
  runs_.emplace(n, n);
}

bool BlockSet::Contains(int64_t n) const {
  auto next = runs_.upper_bound(n);
  return next != runs_.begin() && std::prev(next)->second >= n;
}

int64_t BlockSet::CountUpTo(int64_t last) const {
  int64_t count = 0;
  for (const auto& [first, end] : runs_) {
    if (first > last) break;
    count += std::min(end, last) - std::max<int64_t>(first, 1) + 1;
  }
  return count;
}

std::vector<std::pair<int64_t, int64_t>> BlockSet::GapsUpTo(int64_t last) const {
  std::vector<std::pair<int64_t, int64_t>> gaps;
  int64_t from = 1;
  for (const auto& [first, end] : runs_) {
    if (from > last) break;
    if (first > from) gaps.emplace_back(from, std::min(first - 1, last));
    from = std::max(from, end + 1);
  }
  if (from <= last) gaps.emplace_back(from, last);
  return gaps;
}

std::vector<int64_t> BlockSet::ToList() const {
  std::vector<int64_t> list;
  if (runs_.empty()) return list;
  list.assign(static_cast<size_t>(runs_.rbegin()->second + 1), 0);
  for (const auto& [first, end] : runs_) {
    for (int64_t n = first; n <= end; ++n) list[static_cast<size_t>(n)] = n;
  }
  return list;
}

bool BlockSet::AddList(const std::vector<int64_t>& list, int64_t blkcnt) {
  if (list.empty()) return true;
  if (static_cast<int64_t>(list.size()) - 1 > blkcnt || list[0] != 0) return false;
  for (size_t n = 1; n < list.size(); ++n) {
    if (list[n] != 0 && list[n] != static_cast<int64_t>(n)) return false;
  }
  for (size_t n = 1; n < list.size(); ++n) {
    if (list[n] != 0) Insert(list[n]);
  }
  return true;
}

ByteRange BlockRange(int64_t n, int64_t size) {
  ByteRange r;
  r.first = (n - 1) * kBlockSize;
  r.last = size - r.first < kBlockSize ? size - 1 : n * kBlockSize - 1;
  return r;
}

util::Error CheckBlockReply(const http::HttpResponse& head, ByteRange range, int64_t size) {
  if (head.status == 206) {
    const std::string cr = head.Header("Content-Range");
    int64_t first = 0, last = 0, total = 0;
    if (!ParseContentRange(cr, first, last, total) || first != range.first || last != range.last ||
        (total >= 0 && total != size)) {
      return util::Error::InvalidReply(util::Sprintf("the reply for bytes %d-%d of %d names Content-Range [%s]",
                                                     range.first, range.last, size, util::EscapeControl(cr)));
    }
  } else if (head.status == 200) {
    if (range.first != 0 || range.last != size - 1) {
      return util::Error::InvalidReply(
          util::Sprintf("the reply ignores the Range header: status 200 (the whole archive) for bytes %d-%d",
                        range.first, range.last));
    }
  } else {
    return {};
  }
  if (head.Header("Transfer-Encoding").empty()) {
    const std::string cl = head.Header("Content-Length");
    int64_t declared = 0;
    if (!cl.empty() && (!util::ParseDecimal64(util::Trim(cl), declared) || declared != range.Length())) {
      return util::Error::InvalidReply(util::Sprintf("the reply for bytes %d-%d (%d bytes) declares Content-Length %s",
                                                     range.first, range.last, range.Length(), util::EscapeControl(cl)));
    }
  }
  return {};
}

std::unique_ptr<http::Client> NewMdownloadClient(http::Duration stall) {
  http::ClientOptions o;
  o.env_proxy = true;
  o.max_redirects = 10;
  o.pooled = true;
  o.read_timeout = stall;
  return std::make_unique<http::Client>(o);
}

util::Error FetchArchiveSize(const MdownloadParam& p, const http::Transport& client, ArchiveHead& out) {
  out = ArchiveHead{};
  const config::Config& cfg = *p.cfg;
  std::string signature;
  if (util::Error err = service::SignatureProxy("HEAD", "", "", "", "/" + p.vault + "/" + p.archive, cfg.private_key,
                                                service::HeaderMap{}, signature)) {
    p.report->Error("auth failed: ", err);
    return err;
  }
  service::QueryMap query;
  if (p.auth) {
    if (p.expires > 0) query["Expires"] = std::to_string(util::UnixNow() + p.expires);
    query["QuorixPublicKey"] = cfg.public_key;
    query["Signature"] = signature;
  }
  // The size query's own texts; its caller reports the returned error once
  // more.
  const StepTexts texts{.host_name = "",
                        .resolve = "DNS resolve error: ",
                        .sign = "MDownload: ",
                        .create = "MDownload: ",
                        .send = "DownloadArchive: "};
  service::ProxyEndpoint endpoint;
  if (service::ProxyReply failed = service::ResolveProxyEndpoint(p.vault, cfg, endpoint); !failed.Ok()) {
    ReportStopped(*p.report, texts, failed);
    return failed.err;
  }
  const std::string url = service::ProxyURL(endpoint, p.archive, query);
  p.report->Debug(url);
  platform::WriteAll(platform::StdoutFd(), url + "\n");

  service::ProxyRequest req;
  req.method = "HEAD";
  req.vault = p.vault;
  req.archive = p.archive;
  req.query = query;
  // The size query carries the header signature too, links or not.
  req.authorization = true;
  req.user_agent = true;
  req.accept = {200};
  req.client = &client;
  service::ProxyReply r = service::SendProxyRequest(endpoint, req, cfg);
  if (r.err.Kind() == util::ErrorKind::kHttp) {
    // Not logged here: the caller reports it.
    return util::Error::Http(r.status, util::Sprintf("StatusCode: %d X-SessionId: %s ", r.status, r.session_id));
  }
  if (r.err) {
    ReportStopped(*p.report, texts, r);
    return r.err;
  }
  const std::string cl = r.response.Header("Content-Length");
  int64_t size = 0;
  if (!util::ParseDecimal64(util::Trim(cl), size)) {
    util::Error err = util::Error::InvalidReply(
        cl.empty() ? std::string("the size reply declares no Content-Length")
                   : util::Sprintf("the size reply declares an unreadable Content-Length %q", util::EscapeControl(cl)));
    p.report->Error(err);
    return err;
  }
  out.size = size;
  out.etag = ArchiveEtagFromHeader(r.response.Header("Etag"));
  p.report->Info("archiveSize:", size);
  return {};
}

service::PartOutcome MultiDownloadSingleBlock(const MdownloadParam& p, int64_t n, int64_t archive_size, int thread_idx,
                                              std::mutex& file_mu, int64_t share, const http::Transport& client,
                                              const std::atomic<bool>* cancel, Digest& digest) {
  service::PartOutcome info;
  info.partnumber = n;
  const config::Config& cfg = *p.cfg;
  auto fail = [&](util::Error err) {
    info.err = std::move(err);
    return info;
  };

  service::QueryMap query;
  if (util::Error err = SignedDownloadQuery(cfg, p.vault, p.archive, p.expires, p.auth, util::UnixNow(), query)) {
    p.report->Error("auth failed: ", err);
    return fail(err);
  }
  const ByteRange range = BlockRange(n, archive_size);
  BlockSink sink(p, range, archive_size, file_mu, share);

  service::ProxyRequest req;
  req.method = "GET";
  req.vault = p.vault;
  req.archive = p.archive;
  req.query = std::move(query);
  req.authorization = false;  // the link carries its credentials
  req.user_agent = true;
  req.headers.push_back({"Range", util::Sprintf("bytes=%d-%d", range.first, range.last)});
  req.accept = {200, 206};
  req.client = &client;
  req.cancel = cancel;
  req.sink.accept = [&](const http::HttpResponse& head) { return sink.Accept(head); };
  req.sink.write = [&](std::string_view data) { return sink.Take(data); };
  req.report = p.report;
  // A host name that cannot be derived stopped the size query already.
  const StepTexts texts{.host_name = nullptr,
                        .resolve = "DNS resolve error: ",
                        .sign = "Download: ",
                        .create = "Download: ",
                        .send = "MDownloadArchive: "};
  service::ProxyReply r = service::DoProxyRequest(req, cfg);

  // A local fault or an unusable reply aborted the transfer: report that
  // rather than the abort.
  if (sink.Err()) {
    sink.Close();
    if (sink.FaultSeen() == BlockSink::Fault::kWrite) {
      p.report->Errorf("MDownloadArchive: write localfile[%s] failed: %s\n", util::EscapeControl(p.save_as),
                       sink.Err());
    } else {
      p.report->Error("MDownloadArchive: ", sink.Err());
    }
    return fail(sink.Err());
  }
  if (r.err.Kind() == util::ErrorKind::kHttp) {
    // On a line of its own, so that the error line after it starts a line.
    service::CopyBodyToStdout(r.response.body.empty() || r.response.body.back() == '\n' ? r.response.body
                                                                                        : r.response.body + "\n");
    info.sessionid = r.session_id;
    return fail(
        util::Error::Http(r.status, util::Sprintf("thread_idx: %d X-SessionId: %s ", thread_idx, r.session_id)));
  }
  if (r.err) {
    sink.Close();
    // A block abandoned because another failed is no news of its own.
    if (cancel == nullptr || !cancel->load(std::memory_order_relaxed)) ReportStopped(*p.report, texts, r);
    return fail(r.err);
  }
  if (!sink.Accepted()) {
    // An empty body never reached the sink; no block is empty.
    util::Error err = CheckBlockReply(r.response, range, archive_size);
    if (!err) {
      err = util::Error::InvalidReply(util::Sprintf("the reply carries none of the %d bytes of bytes %d-%d",
                                                    range.Length(), range.first, range.last));
    }
    p.report->Error("MDownloadArchive: ", err);
    return fail(err);
  }
  sink.Finish();
  if (sink.Err()) {
    if (sink.FaultSeen() == BlockSink::Fault::kWrite) {
      p.report->Errorf("MDownloadArchive: write localfile[%s] failed: %s\n", util::EscapeControl(p.save_as),
                       sink.Err());
    } else {
      p.report->Error("MDownloadArchive: ", sink.Err());
    }
    return fail(sink.Err());
  }
  digest = sink.TakeDigest();
  return info;
}

util::Error DigestMissingBlocks(const std::string& path, int64_t size, std::vector<Digest>& digests) {
  const int64_t blkcnt = BlockCountOf(size);
  if (static_cast<int64_t>(digests.size()) < blkcnt + 1) digests.resize(static_cast<size_t>(blkcnt + 1));
  platform::File f;
  bool opened = false;
  std::string buf;
  for (int64_t n = 1; n <= blkcnt; ++n) {
    if (!digests[static_cast<size_t>(n)].empty()) continue;
    if (!opened) {
      if (util::Error err = platform::File::Open(path, f)) return err;
      opened = true;
      buf.resize(kReadPiece);
    }
    const ByteRange r = BlockRange(n, size);
    BlockDigester d;
    int64_t off = r.first;
    while (off <= r.last) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kReadPiece), r.last - off + 1));
      size_t got = 0;
      if (util::Error err = f.ReadAt(buf.data(), want, off, got)) return err;
      if (got == 0) {
        return util::Error(util::Sprintf("%s ends at byte %d, before the %d bytes of the archive",
                                         util::EscapeControl(path), off, size));
      }
      d.Update(buf.data(), got);
      off += static_cast<int64_t>(got);
    }
    digests[static_cast<size_t>(n)] = d.Finish().front();
  }
  return {};
}

service::PartOutcome MdownloadData(const MdownloadParam& p, state::MdownloadRecordMgr* store, const ArchiveHead& head,
                                   MdownloadState& st, const http::Transport& client) {
  if (!p.quiet) {
    p.report->Info("");
    p.report->Info("Downloading...\n");
  }
  const int64_t blkcnt = BlockCountOf(head.size);
  // Whatever this run hashed of a block not written is no longer what the
  // file will hold once the block is fetched again.
  for (auto it = st.digests.begin(); it != st.digests.end();) {
    it = st.blocks.Contains(it->first) ? std::next(it) : st.digests.erase(it);
  }

  auto a = std::make_shared<Attempt>(blkcnt, p.threads, st.blocks.GapsUpTo(blkcnt));
  a->speedlimit_thread = SpeedLimitThread(p.speed_limit, p.threads, blkcnt);
  a->blks_to_download = blkcnt - st.blocks.CountUpTo(blkcnt);

  service::PartOutcome outcome;
  if (a->blks_to_download == 0) {
    // Nothing to fetch: the record says the file is complete. The file is
    // only taken for the archive once it matches it.
    outcome.done = true;
    if (!head.etag.empty()) {
      if (util::Error err = VerifyEtag(p.save_as, head, st.digests)) {
        ReportMismatch(p, store, err);
        outcome.err = err;
      }
    }
    return outcome;
  }

  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(p.threads) + 3);
  for (int idx = 0; idx < p.threads; ++idx) {
    threads.emplace_back(Worker, std::cref(p), a, idx, head.size, std::cref(client));
  }
  a->last_write_db_time = util::UnixNow();
  threads.emplace_back(Collector, std::cref(p), store, std::cref(head), a, std::ref(st));
  threads.emplace_back(ExitWatcher, a, p.threads, p.report);
  threads.emplace_back(ErrorWatcher, a);

  outcome = *a->ch_task.Recv();
  // Every worker has ended; release the collector and the error watcher
  // and wait for them, so nothing of this attempt outlives it.
  a->ch_rsp.Close();
  a->ch_err.Close();
  for (std::thread& t : threads) t.join();

  if (outcome.err) {
    p.report->Error("multi download data, partnumber:", outcome.partnumber, ", status: ", outcome.Status(),
                    ", error: ", outcome.err);
    return outcome;
  }
  if (a->verify_err) {
    ReportMismatch(p, store, a->verify_err);
    outcome.err = a->verify_err;
    return outcome;
  }
  if (util::Error err = CutLocalFile(p.save_as, head.size)) {
    p.report->Error("MDownloadArchive: ", err);
    outcome.err = err;
    return outcome;
  }
  DropRecord(p, store);
  outcome.done = true;
  return outcome;
}

util::Error MdownloadRun(const MdownloadParam& p, state::MdownloadRecordMgr* store, const ArchiveHead& head,
                         const http::Transport& client) {
  if (p.threads < 1) return util::Error(util::Sprintf("threads must be 1 or more, got %d", p.threads));
  if (head.size == 0) {
    // No block to fetch: the local file is the empty archive.
    if (util::Error err = CutLocalFile(p.save_as, 0)) {
      p.report->Error("MDownloadArchive: ", err);
      return err;
    }
    if (!head.etag.empty()) {
      if (util::Error err = VerifyEtag(p.save_as, head, {})) {
        ReportMismatch(p, store, err);
        return err;
      }
    }
    DropRecord(p, store);
    p.report->Debugf("break download because of status=%d\n", 0);
    return {};
  }

  const int64_t blkcnt = BlockCountOf(head.size);
  // A size the local file cannot hold fails here, before any block is
  // fetched, rather than at the first block past what the file system takes.
  const bool fresh_file = !platform::Exists(p.save_as);
  if (util::Error err = SizeLocalFile(p.save_as, head.size, fresh_file)) {
    p.report->Error("MDownloadArchive: ", err);
    return err;
  }
  MdownloadState st;
  util::Backoff pause;
  service::PartOutcome last;
  for (int attempt = 1; attempt <= kMaxMdownloadAttempts; ++attempt) {
    // What this run wrote counts only while the file that holds it is there.
    if (!platform::Exists(p.save_as)) st.blocks.Clear();
    if (p.resume && store != nullptr) {
      std::vector<int64_t> loaded;
      util::Error err = store->LoadResumeInfo(p.vault, p.archive, p.save_as, loaded);
      // A list for another size of archive names other blocks. A record
      // of a file that was not there when the run began names blocks the
      // file does not hold.
      const bool usable = !err && !fresh_file && st.blocks.AddList(loaded, blkcnt);
      // What this run wrote itself counts as well as what was recorded.
      const bool any = !st.blocks.Empty();
      if (!usable && !any && !p.quiet) p.report->Info("start a fresh new download");
    }
    last = MdownloadData(p, store, head, st, client);
    if (last.err.Transient(true) && attempt < kMaxMdownloadAttempts) {
      pause.Wait();
      continue;
    }
    if (last.err.Transient(true)) break;
    p.report->Debugf("break download because of status=%d\n", last.Status());
    break;
  }
  return last.err;
}

}  // namespace transfer
