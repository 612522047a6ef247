#include "upload/mput_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "state/locks.h"
#include "stream/ratelimit.h"
#include "etag/etag.h"
#include "util/backoff.h"
#include "util/clock.h"
#include "util/escape.h"
#include "util/exit_hooks.h"
#include "util/task_pool.h"

namespace transfer {

// ---------------------------------------------------------------- part phase

namespace {

// What the senders of one part phase share: the caller's thread and the
// pool tasks it started each hold a reference, so it lives as long as the
// last of them (or the exit hook).
struct PartPhase {
  PartPhase(const MputParam& p, state::MputRecordMgr* s, util::Reporter& r, int64_t size, int64_t n)
      : params(p), store(s), report(r), file_size(size), record(p.resume && s != nullptr), etags(p.etags),
        digests(static_cast<size_t>(n > 0 ? n : 0)) {}

  const MputParam params;  // read by every sender; never written
  state::MputRecordMgr* const store;
  util::Reporter& report;
  const int64_t file_size;
  const bool record;  // write the resume record
  int64_t rate = 0;   // each sender's share of the speed limit

  std::mutex mu;
  // protected by mu
  std::vector<int64_t> todo;  // the parts to send, in part order
  size_t next = 0;            // the first of them no sender has taken
  std::vector<std::string> etags;
  std::vector<Digest> digests;
  int64_t finished_cnt = 0;
  int64_t last_write_db_time = 0;
  bool exiting = false;           // the exit hook wrote the last record
  service::PartOutcome err_info;  // the first failed part
  int running = 0;                // senders that have not ended
  std::condition_variable ended;  // running reached 0

  std::atomic<bool> error_occurred{false};  // a part failed: the others are given up
};

// Queues a write of the record with the ETags collected so far; `ph.mu` is
// held. Snapshot and queueing happen under the lock, so the store receives
// the snapshots in the order they were taken and a late one never
// overwrites a fuller one.
void RecordLocked(PartPhase& ph) {
  const MputParam& p = ph.params;
  // Once the exit hook has written the record the process is ending.
  if (ph.exiting) return;
  // The store reads the list on its own thread later; it gets a snapshot,
  // never the list the senders go on filling.
  std::vector<std::string> snapshot = ph.etags;
  if (util::Error err = ph.store->RecordMputProgress(p.vault, p.archive, p.file_path, p.upload_id, p.etag, snapshot)) {
    ph.report.Warn("record mput process", util::EscapeControl(p.vault), util::EscapeControl(p.archive),
                   util::EscapeControl(err.Message()));
  }
}

// The exit hook: the last record, with every ETag acknowledged so far, and
// the wait until the store has written it.
void RecordForExit(PartPhase& ph) {
  {
    std::lock_guard<std::mutex> lock(ph.mu);
    RecordLocked(ph);
    ph.exiting = true;
  }
  ph.store->WaitIdle();
}

// A part the service acknowledged. Once a part has failed the phase is over
// and later ETags are not taken.
void TakeEtag(PartPhase& ph, ETagInfo info) {
  if (ph.error_occurred.load()) return;
  ph.report.Infof("seq%d ETag: %s\n", info.partnumber, util::EscapeControl(info.etag));
  std::lock_guard<std::mutex> lock(ph.mu);
  if (ph.error_occurred.load()) return;
  if (info.partnumber >= 0 && info.partnumber < static_cast<int64_t>(ph.etags.size())) {
    const size_t at = static_cast<size_t>(info.partnumber);
    ph.etags[at] = std::move(info.etag);
    if (at < ph.digests.size()) ph.digests[at] = std::move(info.digest);
  }
  ++ph.finished_cnt;
  if (ph.record && ph.params.db_interval + ph.last_write_db_time < util::UnixNow()) {
    RecordLocked(ph);
    ph.last_write_db_time = util::UnixNow();
  }
  if (ph.finished_cnt == static_cast<int64_t>(ph.todo.size())) {
    ph.report.Warn("upload finished");
    if (ph.record) RecordLocked(ph);
  }
}

// A part that failed: the first one is the phase's outcome, and the parts
// still being sent stop at their next read.
void TakeFailure(PartPhase& ph, service::PartOutcome out) {
  std::lock_guard<std::mutex> lock(ph.mu);
  if (ph.error_occurred.load()) return;
  ph.err_info = std::move(out);
  ph.error_occurred.store(true);
}

// One sender: takes part after part until none is left or one failed, then
// counts itself out.
void SendLoop(PartPhase& ph, const http::Transport& transport, int t) {
  for (;;) {
    int64_t part = 0;
    {
      std::lock_guard<std::mutex> lock(ph.mu);
      if (ph.error_occurred.load() || ph.next == ph.todo.size()) break;
      part = ph.todo[ph.next++];
    }
    ph.report.Debugf("thread %d got req: %d:", t, part);
    PartResult r =
        MultiUploadSingleBlock(ph.params, transport, part, ph.file_size, ph.rate, t, ph.report, &ph.error_occurred);
    if (r.state == PartResult::State::kSent) {
      TakeEtag(ph, std::move(r.sent));
    } else if (r.state == PartResult::State::kFailed) {
      TakeFailure(ph, std::move(r.failed));
    }
    // Given up: another part failed.
  }
  ph.report.Debugf("thread %d exited", t);
  std::lock_guard<std::mutex> lock(ph.mu);
  if (--ph.running == 0) ph.ended.notify_all();
}

// Sends the parts of `params` whose entry is empty, with up to
// params.threads senders: this thread and, for a file of more parts, tasks
// on the run's pool. Returns once every sender has ended, with the ETag list
// in params.etags and the part digests in `digests`; the outcome is the
// first failed part.
service::PartOutcome RunPartPhase(MputParam& params, state::MputRecordMgr* store, const http::Transport& transport,
                                  util::Reporter& report, int64_t file_size, std::vector<Digest>& digests) {
  const int64_t n = PartCount(file_size, params.blk_size);
  auto ph = std::make_shared<PartPhase>(params, store, report, file_size, n);

  report.Info("");
  report.Infof("MultiUpload Uploading...\n");

  ph->rate = SpeedLimitThread(params.limit_speed, params.threads, n);
  for (int64_t p = 0; p < n; ++p) {
    if (static_cast<size_t>(p) < ph->etags.size() && !ph->etags[static_cast<size_t>(p)].empty()) continue;
    ph->todo.push_back(p);
  }
  digests.assign(ph->digests.size(), Digest{});
  if (ph->todo.empty()) return service::PartOutcome{};

  // Writes the record on an interrupt while the phase runs; removed (after
  // waiting for a run of the hooks that started) before the phase returns.
  std::optional<util::ExitHook> hook;
  if (ph->record) hook.emplace([ph] { RecordForExit(*ph); });

  // A sender per part at most: a small file has one part, which this thread
  // sends itself.
  const int senders = static_cast<int>(std::min<int64_t>(params.threads, static_cast<int64_t>(ph->todo.size())));
  {
    std::lock_guard<std::mutex> lock(ph->mu);
    ph->running = senders;
    ph->last_write_db_time = util::UnixNow();
  }
  // Every sender has ended before this phase returns: the transport, which
  // the caller holds, outlives them.
  for (int t = 1; t < senders; ++t) {
    util::TaskPool::Shared().Run([ph, &transport, t] { SendLoop(*ph, transport, t); });
  }
  SendLoop(*ph, transport, 0);

  service::PartOutcome outcome;
  {
    std::unique_lock<std::mutex> lock(ph->mu);
    ph->ended.wait(lock, [&ph] { return ph->running == 0; });
    params.etags = ph->etags;
    digests = ph->digests;
    if (ph->error_occurred.load()) outcome = ph->err_info;
  }
  hook.reset();
  if (outcome.err) {
    report.Error("multi upload data, partnumber:", outcome.partnumber, ", status: ", outcome.err.Status(-1),
                 ", error: ", util::EscapeControl(outcome.err.Message()));
  }
  return outcome;
}

// Loads the resume record for one attempt into `p`: its upload id and ETag
// list when there is one that fits the file, else an empty upload id and
// list, so that the attempt starts a new upload. Returns true when the
// record's upload id is used.
bool LoadResume(MputParam& p, state::MputRecordMgr& store, util::Reporter& report) {
  p.etag.clear();
  std::vector<std::string> etags;
  std::string upload_id;
  util::Error err = store.LoadResumeInfo(p.vault, p.archive, p.file_path, etags, upload_id, report, &p.etag);
  if (!err && p.blk_size > 0) {
    platform::File f;
    int64_t size = 0;
    if (!platform::File::Open(p.file_path, f) && !f.Size(size)) {
      const int64_t n = PartCount(size, p.blk_size);
      if (static_cast<int64_t>(etags.size()) != n) {
        report.Warnf("resume record of [%s:%s] lists %d parts but the file has %d, starting a new upload",
                     util::EscapeControl(p.vault), util::EscapeControl(p.archive), static_cast<int64_t>(etags.size()),
                     n);
        // Gone at once, not queued: recording the new upload keeps a stored
        // upload id, and this one must not be paired with the new ETags.
        (void)store.DeleteRecord(state::MputRecordMgr::MputRecordKey(p.vault, p.archive, p.etag));
        err = util::Error("resume record does not fit the file");
      }
    }
  }
  if (err) {
    p.upload_id.clear();
    p.etags.clear();
    return false;
  }
  p.etags = std::move(etags);
  p.upload_id = std::move(upload_id);
  return !p.upload_id.empty();
}

// The caller named the upload: the record's key is still the file's ETag,
// but a record of another upload under it must go, or the record written
// next would keep that other id beside this upload's ETags.
void KeepGivenUpload(MputParam& p, state::MputRecordMgr& store, util::Reporter& report) {
  std::string file_etag;
  if (Etag(p.file_path, file_etag, report)) return;
  p.etag = file_etag;
  state::MputUploadRecord rec;
  if (!store.FetchMputProgress(p.vault, p.archive, file_etag, rec) && rec.upload_id != p.upload_id) {
    (void)store.DeleteRecord(state::MputRecordMgr::MputRecordKey(p.vault, p.archive, file_etag));
  }
}

// The SHA-1 of `length` bytes of `file` from `offset`.
util::Error SectionDigest(const platform::File& file, int64_t offset, int64_t length, Digest& out) {
  BlockDigester digester;
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(length, 1), 1 << 20)));
  while (length > 0) {
    size_t got = 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    if (util::Error err = file.ReadAt(buf.data(), want, offset, got)) return err;
    if (got == 0) return util::Error("read " + file.Path() + ": file shrank while it was read");
    digester.Update(buf.data(), got);
    offset += static_cast<int64_t>(got);
    length -= static_cast<int64_t>(got);
  }
  out = digester.Finish().front();
  return {};
}

// The local file's upload ETag for the comparison with the finish reply,
// read as little as possible (see MputUpload).
util::Error LocalEtag(const MputParam& p, const platform::File& file, int64_t size, std::vector<Digest> digests,
                      util::Reporter& report, std::string& out) {
  if (!p.etag.empty()) {
    out = p.etag;
    return {};
  }
  if (p.blk_size != kBlockSize) return Etag(p.file_path, out, report);
  for (size_t i = 0; i < digests.size(); ++i) {
    if (!digests[i].empty()) continue;
    const int64_t offset = static_cast<int64_t>(i) * kBlockSize;
    if (util::Error err = SectionDigest(file, offset, std::min(kBlockSize, size - offset), digests[i])) return err;
  }
  out = EtagFromDigests(size, digests);
  return {};
}

// Whether the file changed since `before`.
bool Changed(const std::string& path, const FileStamp& before) {
  FileStamp now;
  return before.size < 0 || ReadStamp(path, now) || !(now == before);
}

}  // namespace

bool MputRetryable(const util::Error& err) { return err.Transient(true) || err.Kind() == util::ErrorKind::kBusy; }

std::vector<std::string> SplitEtags(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

util::Error FitEtags(std::vector<std::string>& etags, int64_t parts) {
  const size_t n = static_cast<size_t>(parts < 0 ? 0 : parts);
  for (size_t i = n; i < etags.size(); ++i) {
    if (!etags[i].empty()) {
      return util::Error(util::Sprintf("etag list names part %d but the file has only %d parts",
                                       static_cast<int64_t>(i), static_cast<int64_t>(n)));
    }
  }
  etags.resize(n);
  return {};
}

namespace {

// Bad parameters would make threads that never start or parts that never
// end: they are refused before anything is sent.
util::Error CheckEngineParams(const MputParam& params) {
  if (params.threads < 1) {
    return util::Error(util::Sprintf("part threads must be 1 or more, got %d", params.threads));
  }
  if (params.blk_size <= 0) return util::Error(util::Sprintf("part size must be above 0, got %d", params.blk_size));
  return {};
}

// Makes `params` ready for the parts of a file of `size` bytes: a part list
// given by the caller must fit the file (checked before the init request);
// without an upload id a new upload is started, whose part size must be
// sane. `session` receives the init reply's session id on failure. Errors
// other than the init request's own are reported here.
util::Error StartParts(MputParam& params, int64_t size, util::Reporter& report, std::string& session) {
  if (!params.etags.empty()) {
    std::vector<std::string> probe = params.etags;
    if (util::Error err = FitEtags(probe, PartCount(size, params.blk_size))) {
      report.Error(err);
      return err;
    }
  }
  if (params.upload_id.empty()) {
    service::MinitRetMessage init;
    if (util::Error err = InitMultiUpload(params, report, init)) {
      session = init.session_id;
      return err;
    }
    if (util::Error err = CheckPartSize(init, size)) {
      report.Error(err);
      return err;
    }
    params.upload_id = init.upload_id;
    params.blk_size = init.blk_size;
  }
  if (util::Error err = FitEtags(params.etags, PartCount(size, params.blk_size))) {
    report.Error(err);
    return err;
  }
  return {};
}

bool Gone(const util::Error& err) { return err.Kind() == util::ErrorKind::kHttp && err.HttpStatus() == 404; }

}  // namespace

MputUpload::MputUpload(const MputParam& params, state::MputRecordMgr* store, util::Reporter& report)
    : given_(params), store_(store), report_(report), next_(params) {
  if (given_.part_transport == nullptr) {
    own_transport_ = std::make_unique<http::Client>(PartClientOptions(given_.stall_timeout));
  }
}

bool MputUpload::ReadRecord(MputParam& p) {
  // Called under the archive lock: no other upload of this archive can be
  // writing the record, and a busy archive costs no ETag pass. A failed
  // attempt may have queued a write just before it ended: the record read
  // next must be the last one written. Before the first attempt nothing of
  // this key can be queued, and the wait for the writes of every other
  // upload of the run would only hold this one up.
  if (!first_) store_->WaitIdle();
  if (!p.upload_id.empty()) {
    // An upload an earlier attempt of this run went on with has its key
    // already.
    if (p.etag.empty()) KeepGivenUpload(p, *store_, report_);
    return false;
  }
  return LoadResume(p, *store_, report_);
}

UploadRet MputUpload::Attempt() {
  MputParam params = next_;
  UploadRet ur;
  ur.vault = params.vault;
  ur.archive = params.archive;
  ur.file_path = params.file_path;
  bool fresh = false;
  auto done = [&]() -> UploadRet {
    Prepare(params, ur, fresh);
    return ur;
  };

  if (util::Error err = CheckEngineParams(params)) {
    ur.err = err;
    report_.Error(ur.err);
    return done();
  }

  state::LockGuard lock;
  if (util::Error err = LockArchiveForUpload(params.vault, params.archive, lock, report_)) {
    ur.err = err;
    return done();
  }

  // Taken before anything reads the file (the record's key included): a
  // change from here on means the parts may belong to no single state of it.
  // The parts an earlier attempt of a carried upload sent were read then.
  if (!carried_) {
    if (ReadStamp(params.file_path, since_)) since_.size = -1;
  }
  const FileStamp before = since_;

  const bool record = params.resume && store_ != nullptr;
  const bool recorded_id = (record && ReadRecord(params)) || own_id_;
  const std::string record_key = state::MputRecordMgr::MputRecordKey(params.vault, params.archive, params.etag);
  // The service no longer knows the upload: its record leads nowhere.
  auto gone = [&](const util::Error& err) {
    if (!Gone(err)) return;
    if (record) (void)store_->QueueDelete(record_key);
    if (recorded_id) fresh = true;
  };

  platform::File file;
  platform::FileStatus opened;
  if (util::Error err = platform::File::Open(params.file_path, file, &opened)) {
    ur.err = err;
    return done();
  }
  const int64_t size = opened.size;

  if (util::Error err = StartParts(params, size, report_, ur.session_id)) {
    ur.err = err;
    return done();
  }

  const http::Transport& transport = own_transport_ ? *own_transport_ : *given_.part_transport;
  std::vector<Digest> digests;
  if (service::PartOutcome outcome = RunPartPhase(params, store_, transport, report_, size, digests); outcome.err) {
    // A part whose body ended early because the file got shorter failed for
    // the file's sake, not the network's: no attempt of this upload can
    // succeed, and none finishes it.
    if (outcome.err.Kind() != util::ErrorKind::kHttp && Changed(params.file_path, before)) {
      ur.err = util::Error(kFileChanged);
      if (record) (void)store_->QueueDelete(record_key);
      return done();
    }
    ur.err = outcome.err;
    ur.session_id = outcome.sessionid;
    gone(outcome.err);
    return done();
  }

  // Nothing is closed on the service for a file that changed: the parts
  // would make an archive of no single state of it.
  if (Changed(params.file_path, before)) {
    ur.err = util::Error(kFileChanged);
    if (record) (void)store_->QueueDelete(record_key);
    return done();
  }
  std::string local;
  if (util::Error err = LocalEtag(params, file, size, std::move(digests), report_, local)) {
    ur.err = err;
    return done();
  }

  service::FinishRetMessage fin;
  if (util::Error err = FinishMultiUpload(params, store_, report_, fin)) {
    ur.err = err;
    ur.session_id = fin.session_id;
    gone(err);
    return done();
  }
  if (fin.etag != local) {
    ur.err = util::Error::InvalidReply(util::Sprintf("etag mismatch: the service stored [%s], the local file is [%s]",
                                                     util::EscapeControl(fin.etag), local));
  }
  return done();
}

void MputUpload::Prepare(MputParam& p, const UploadRet& r, bool fresh) {
  // A busy lock is asked again at once, and so is a new upload in place of
  // one the service forgot. After a failure the next attempt goes on with
  // the upload the failed one used and the parts the service acknowledged
  // to it, whether or not they were recorded yet; a forgotten upload starts
  // over from the caller's parameters.
  first_ = false;
  again_at_once_ = fresh || r.err.Kind() == util::ErrorKind::kBusy;
  if (fresh || Gone(r.err)) {
    next_ = given_;
    carried_ = false;
    own_id_ = false;
  } else if (MputRetryable(r.err) && r.err.Kind() != util::ErrorKind::kBusy && !p.upload_id.empty()) {
    if (!carried_) {
      own_id_ = given_.upload_id.empty();
      carried_ = true;
    }
    next_ = std::move(p);
  }
}

UploadRet MputWithRetry(const MputParam& params, state::MputRecordMgr* store, util::Reporter& report) {
  MputUpload upload(params, store, report);
  return RetryUpload(
      kMaxMputAttempts,
      [&upload](bool& again_at_once) {
        UploadRet r = upload.Attempt();
        again_at_once = upload.AgainAtOnce();
        return r;
      },
      MputRetryable);
}

std::string MputFailureText(const UploadRet& ret) {
  return util::Sprintf("mput [%s] as [%s:%s] failed err=%s sessionid=%s", util::EscapeControl(ret.file_path),
                       util::EscapeControl(ret.vault), util::EscapeControl(ret.archive),
                       util::EscapeControl(ret.err.Message()), util::EscapeControl(ret.session_id));
}

}  // namespace transfer
