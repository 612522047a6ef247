#include "upload/mput_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "logging/logger.h"
#include "platform/fs.h"
#include "state/locks.h"
#include "stream/ratelimit.h"
#include "etag/etag.h"
#include "util/backoff.h"
#include "util/clock.h"
#include "util/escape.h"
#include "util/task_pool.h"

namespace transfer {

// ---------------------------------------------------------------- part phase

namespace {

// What the senders of one part phase share: the caller's thread and the
// pool tasks it started each hold a reference, so it lives as long as the
// last of them (or the exit hook).
struct PartPhase {
  PartPhase(const MputParam& p, state::MputRecordMgr* s, int64_t size, int64_t n)
      : params(p), store(s), file_size(size), record(p.resume && s != nullptr), etags(p.etags),
        digests(static_cast<size_t>(n > 0 ? n : 0)) {}

  const MputParam params;  // read by every sender; never written
  state::MputRecordMgr* const store;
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

  std::atomic<bool> error_occured{false};  // a part failed: the others are given up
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
  if (util::Error err = ph.store->RecordMputProcess(p.vault, p.archive, p.file_path, p.upload_id, p.etag, snapshot)) {
    logging::Warn("record mput process", util::EscapeControl(p.vault), util::EscapeControl(p.archive),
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
  if (ph.error_occured.load()) return;
  logging::Infof("seq%d ETag: %s\n", info.partnumber, util::EscapeControl(info.etag));
  std::lock_guard<std::mutex> lock(ph.mu);
  if (ph.error_occured.load()) return;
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
    logging::Warn("upload finished");
    if (ph.record) RecordLocked(ph);
  }
}

// A part that failed: the first one is the phase's outcome, and the parts
// still being sent stop at their next read.
void TakeFailure(PartPhase& ph, service::PartOutcome out) {
  std::lock_guard<std::mutex> lock(ph.mu);
  if (ph.error_occured.load()) return;
  ph.err_info = std::move(out);
  ph.error_occured.store(true);
}

// One sender: takes part after part until none is left or one failed, then
// counts itself out.
void SendLoop(PartPhase& ph, int t) {
  util::Chan<ETagInfo> rsp(1);
  util::Chan<service::PartOutcome> errs(1);
  for (;;) {
    int64_t part = 0;
    {
      std::lock_guard<std::mutex> lock(ph.mu);
      if (ph.error_occured.load() || ph.next == ph.todo.size()) break;
      part = ph.todo[ph.next++];
    }
    logging::Debugf("thread %d got req: %d:", t, part);
    MultiUploadSingleBlock(ph.params, ph.store, part, ph.file_size, ph.rate, rsp, errs, t, &ph.error_occured);
    ETagInfo info;
    service::PartOutcome failed;
    if (rsp.TryRecv(info)) {
      TakeEtag(ph, std::move(info));
    } else if (errs.TryRecv(failed)) {
      TakeFailure(ph, std::move(failed));
    }
    // Neither: the part was given up after another one failed.
  }
  logging::Debugf("thread %d exited", t);
  std::lock_guard<std::mutex> lock(ph.mu);
  if (--ph.running == 0) ph.ended.notify_all();
}

// Sends the parts of `params` whose entry is empty, with up to
// params.threads senders: this thread and, for a file of more parts, tasks
// on the run's pool. Returns once every sender has ended, with the ETag list
// in params.etags and the part digests in `digests`; the outcome is the
// first failed part.
service::PartOutcome RunPartPhase(MputParam& params, state::MputRecordMgr* store, int64_t file_size,
                                  std::vector<Digest>& digests) {
  const int64_t n = PartCount(file_size, params.blk_size);
  auto ph = std::make_shared<PartPhase>(params, store, file_size, n);

  logging::Info("");
  logging::Infof("MultiUpload Uploading...\n");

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
  for (int t = 1; t < senders; ++t) {
    util::TaskPool::Shared().Run([ph, t] { SendLoop(*ph, t); });
  }
  SendLoop(*ph, 0);

  service::PartOutcome outcome;
  {
    std::unique_lock<std::mutex> lock(ph->mu);
    ph->ended.wait(lock, [&ph] { return ph->running == 0; });
    params.etags = ph->etags;
    digests = ph->digests;
    if (ph->error_occured.load()) outcome = ph->err_info;
  }
  hook.reset();
  if (outcome.err) {
    logging::Error("multi upload data, partnumber:", outcome.partnumber, ", status: ", outcome.err.Status(-1),
                   ", error: ", util::EscapeControl(outcome.err.Message()));
  }
  return outcome;
}

// Loads the resume record for one attempt into `p`: its upload id and ETag
// list when there is one that fits the file, else an empty upload id and
// list, so that the attempt starts a new upload. Returns true when the
// record's upload id is used.
bool LoadResume(MputParam& p, state::MputRecordMgr& store) {
  p.etag.clear();
  std::vector<std::string> etags;
  std::string upload_id;
  util::Error err = store.LoadResumeInfo(p.vault, p.archive, p.file_path, etags, upload_id, &p.etag);
  if (!err && p.blk_size > 0) {
    platform::File f;
    int64_t size = 0;
    if (!platform::File::Open(p.file_path, f) && !f.Size(size)) {
      const int64_t n = PartCount(size, p.blk_size);
      if (static_cast<int64_t>(etags.size()) != n) {
        logging::Warnf("resume record of [%s:%s] lists %d parts but the file has %d, starting a new upload",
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
void KeepGivenUpload(MputParam& p, state::MputRecordMgr& store) {
  std::string file_etag;
  if (Etag(p.file_path, file_etag)) return;
  p.etag = file_etag;
  state::MputUploadRecord rec;
  if (!store.FetchMputProcess(p.vault, p.archive, file_etag, rec) && rec.upload_id != p.upload_id) {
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
// read as little as possible (see mput).
util::Error LocalEtag(const MputParam& p, const platform::File& file, int64_t size, std::vector<Digest> digests,
                      std::string& out) {
  if (!p.etag.empty()) {
    out = p.etag;
    return {};
  }
  if (p.blk_size != kBlockSize) return Etag(p.file_path, out);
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

// Reads the resume record into `params` (or keeps the caller's upload id);
// true when the upload id now in `params` came from the record. Called under
// the archive lock: no other upload of this archive can be writing it, and a
// busy archive costs no ETag pass.
bool ReadRecord(MputParam& params, state::MputRecordMgr& store, bool first) {
  // A failed attempt may have queued a write just before it ended: the
  // record read next must be the last one written. Before the first attempt
  // nothing of this key can be queued, and the wait for the writes of every
  // other upload of the run would only hold this one up.
  if (!first) store.WaitIdle();
  if (!params.upload_id.empty()) {
    // An upload an earlier attempt of this run went on with has its key
    // already.
    if (params.etag.empty()) KeepGivenUpload(params, store);
    return false;
  }
  return LoadResume(params, store);
}

// Makes `params` ready for the parts of a file of `size` bytes: a part list
// given by the caller must fit the file (checked before the init request);
// without an upload id a new upload is started, whose part size must be
// sane. `session` receives the init reply's session id on failure. Errors
// other than the init request's own are logged here.
util::Error StartParts(MputParam& params, int64_t size, std::string& session) {
  if (!params.etags.empty()) {
    std::vector<std::string> probe = params.etags;
    if (util::Error err = FitEtags(probe, PartCount(size, params.blk_size))) {
      logging::Error(err);
      return err;
    }
  }
  if (params.upload_id.empty()) {
    service::MinitRetMessage init;
    if (util::Error err = InitMultiUpload(params, init)) {
      session = init.session_id;
      return err;
    }
    if (util::Error err = CheckPartSize(init, size)) {
      logging::Error(err);
      return err;
    }
    params.upload_id = init.upload_id;
    params.blk_size = init.blk_size;
  }
  if (util::Error err = FitEtags(params.etags, PartCount(size, params.blk_size))) {
    logging::Error(err);
    return err;
  }
  return {};
}

}  // namespace

UploadRet Mput(MputParam& params, state::MputRecordMgr* store, bool* fresh, MputCarry* carry) {
  UploadRet ur;
  ur.vault = params.vault;
  ur.archive = params.archive;
  ur.file_path = params.file_path;
  if (fresh != nullptr) *fresh = false;

  if (util::Error err = CheckEngineParams(params)) {
    ur.err = err;
    logging::Error(ur.err);
    return ur;
  }

  state::LockGuard lock;
  if (util::Error err = LockArchiveForUpload(params.vault, params.archive, lock)) {
    ur.err = err;
    return ur;
  }

  // Taken before anything reads the file (the record's key included): a
  // change from here on means the parts may belong to no single state of it.
  FileStamp before;
  if (carry != nullptr && carry->carried) {
    // The parts an earlier attempt sent were read then.
    before = carry->since;
  } else if (ReadStamp(params.file_path, before)) {
    before.size = -1;
  }
  if (carry != nullptr && !carry->carried) carry->since = before;

  const bool record = params.resume && store != nullptr;
  const bool recorded_id =
      (record && ReadRecord(params, *store, carry != nullptr && carry->first)) || (carry != nullptr && carry->own_id);
  const std::string record_key = state::MputRecordMgr::MputRecordKey(params.vault, params.archive, params.etag);
  // The service no longer knows the upload: its record leads nowhere.
  auto gone = [&](const util::Error& err) {
    if (err.Kind() != util::ErrorKind::kHttp || err.HttpStatus() != 404) return;
    if (record) (void)store->QueueDelete(record_key);
    if (recorded_id && fresh != nullptr) *fresh = true;
  };

  platform::File file;
  platform::FileStatus opened;
  if (util::Error err = platform::File::Open(params.file_path, file, &opened)) {
    ur.err = err;
    return ur;
  }
  const int64_t size = opened.size;

  if (util::Error err = StartParts(params, size, ur.session_id)) {
    ur.err = err;
    return ur;
  }

  std::vector<Digest> digests;
  if (service::PartOutcome outcome = RunPartPhase(params, store, size, digests); outcome.err) {
    // A part whose body ended early because the file got shorter failed for
    // the file's sake, not the network's: no attempt of this upload can
    // succeed, and none finishes it.
    if (outcome.err.Kind() != util::ErrorKind::kHttp && Changed(params.file_path, before)) {
      ur.err = util::Error(kFileChanged);
      if (record) (void)store->QueueDelete(record_key);
      return ur;
    }
    ur.err = outcome.err;
    ur.session_id = outcome.sessionid;
    gone(outcome.err);
    return ur;
  }

  // Nothing is closed on the service for a file that changed: the parts
  // would make an archive of no single state of it.
  if (Changed(params.file_path, before)) {
    ur.err = util::Error(kFileChanged);
    if (record) (void)store->QueueDelete(record_key);
    return ur;
  }
  std::string local;
  if (util::Error err = LocalEtag(params, file, size, std::move(digests), local)) {
    ur.err = err;
    return ur;
  }

  service::FinishRetMessage fin;
  if (util::Error err = FinishMultiUpload(params, store, fin)) {
    ur.err = err;
    ur.session_id = fin.session_id;
    gone(err);
    return ur;
  }
  if (fin.etag != local) {
    ur.err = util::Error::InvalidReply(util::Sprintf("etag mismatch: the service stored [%s], the local file is [%s]",
                                                     util::EscapeControl(fin.etag), local));
  }
  return ur;
}

util::Error MputWithRetry(const MputParam& params, util::Chan<UploadRet>* results, util::Chan<int>* tokens,
                          state::MputRecordMgr* store) {
  // A busy lock is asked again at once, and so is a new upload in place of
  // one the service forgot; a service or network hiccup gets a moment.
  // After a failure the next attempt goes on with the upload the failed one
  // used and the parts the service acknowledged to it, whether or not they
  // were recorded yet; a forgotten upload starts over from the caller's
  // parameters.
  MputParam next = params;
  MputCarry carry;
  carry.first = true;
  const UploadRet ur = RetryUpload(
      kMaxMputAttempts,
      [&params, store, &next, &carry](bool& again_at_once) {
        MputParam p = next;
        bool fresh = false;
        UploadRet r = Mput(p, store, &fresh, &carry);
        carry.first = false;
        again_at_once = fresh || r.err.Kind() == util::ErrorKind::kBusy;
        if (fresh || (r.err.Kind() == util::ErrorKind::kHttp && r.err.HttpStatus() == 404)) {
          next = params;
          carry = MputCarry{};
        } else if (MputRetryable(r.err) && r.err.Kind() != util::ErrorKind::kBusy && !p.upload_id.empty()) {
          if (!carry.carried) {
            carry.own_id = params.upload_id.empty();
            carry.carried = true;
          }
          next = std::move(p);
        }
        return r;
      },
      MputRetryable);
  DeliverUpload(ur, results, tokens, [&ur] {
    return util::Sprintf("mput [%s] as [%s:%s] failed err=%s sessionid=%s", util::EscapeControl(ur.file_path),
                         util::EscapeControl(ur.vault), util::EscapeControl(ur.archive),
                         util::EscapeControl(ur.err.Message()), util::EscapeControl(ur.session_id));
  });
  return ur.err;
}

}  // namespace transfer
