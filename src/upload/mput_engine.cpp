#include "upload/mput_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "logging/logger.h"
#include "platform/fs.h"
#include "state/locks.h"
#include "stream/ratelimit.h"
#include "etag/etag.h"
#include "util/backoff.h"
#include "util/clock.h"
#include "util/escape.h"

namespace transfer {

// What the threads of one part phase share. Each thread holds a reference
// to it, so it lives as long as the last of them.
struct MultiUpload::State {
  State(const MputParam& p, state::MputRecordMgr* s, int64_t size, int64_t n, util::Chan<service::PartOutcome>& task)
      : params(p), store(s), file_size(size), parts(n), etags(p.etags), digests(static_cast<size_t>(n > 0 ? n : 0)),
        ch_req(static_cast<size_t>(n > 0 ? n : 1)), ch_rsp(static_cast<size_t>(n > 0 ? n : 1)),
        ch_err(static_cast<size_t>(n > 0 ? n : 1)), ch_threads(static_cast<size_t>(p.threads)), ch_task(task) {}

  const MputParam params;  // read by every thread; never written
  state::MputRecordMgr* const store;
  const int64_t file_size;
  const int64_t parts;
  int64_t speedlimit_thread = 0;
  int64_t blks_to_upload = 0;
  int workers = 0;  // part threads started: no more than there are parts to send

  // Written by the collector; read by the exit hook (under record_mu) and by
  // Join once every thread ended.
  std::mutex record_mu;
  std::vector<std::string> etags;  // protected by record_mu
  bool exiting = false;            // protected by record_mu: the exit hook wrote the last record
  std::vector<Digest> digests;     // collector only; read after Join
  int64_t finished_cnt = 0;
  int64_t last_write_db_time = 0;

  util::Chan<int64_t> ch_req;                 // parts to send, all queued before the workers start
  util::Chan<ETagInfo> ch_rsp;                // sent parts, to the collector
  util::Chan<service::PartOutcome> ch_err;    // failed parts, to the error watcher
  util::Chan<int> ch_threads;                 // indexes of workers that ended
  util::Chan<service::PartOutcome>& ch_task;  // the phase's one outcome

  std::atomic<bool> finished{false};       // set by the collector
  std::atomic<bool> error_occured{false};  // set by the error watcher (or a stop)
  service::PartOutcome err_info;           // written before error_occured is set

  std::vector<std::thread> threads;
};

namespace {

// Queues a write of the record with the ETags collected so far. Snapshot and
// queueing happen under one lock, so the store receives the snapshots in the
// order they were taken and a late one never overwrites a fuller one.
void RecordProgress(MultiUpload::State& st) {
  const MputParam& p = st.params;
  std::lock_guard<std::mutex> lock(st.record_mu);
  // Once the exit hook has written the record the process is ending.
  if (st.exiting) return;
  // The store reads the list on its own thread later; it gets a snapshot,
  // never the list this collector goes on filling.
  std::vector<std::string> snapshot = st.etags;
  if (util::Error err = st.store->RecordMputProcess(p.vault, p.archive, p.file_path, p.upload_id, p.etag, snapshot)) {
    logging::Warn("record mput process", util::EscapeControl(p.vault), util::EscapeControl(p.archive),
                  util::EscapeControl(err.Message()));
  }
}

// The exit hook: the last record, with every ETag acknowledged so far, and
// the wait until the store has written it.
void RecordForExit(MultiUpload::State& st) {
  RecordProgress(st);
  {
    std::lock_guard<std::mutex> lock(st.record_mu);
    st.exiting = true;
  }
  st.store->WaitIdle();
}

void Worker(std::shared_ptr<MultiUpload::State> st, int t) {
  for (;;) {
    if (st->finished.load() || st->error_occured.load()) {
      st->ch_threads.Send(t);
      return;
    }
    logging::Debugf("thread %d start get req from chan:", t);
    int64_t p = 0;
    switch (st->ch_req.RecvFor(std::chrono::milliseconds(1000), p)) {
      case util::RecvStatus::kOk:
        // The phase may have ended while this worker waited.
        if (st->finished.load() || st->error_occured.load()) break;
        logging::Debugf("thread %d got req: %d:", t, p);
        MultiUploadSingleBlock(st->params, st->store, p, st->file_size, st->speedlimit_thread, st->ch_rsp, st->ch_err,
                               t, &st->error_occured);
        break;
      case util::RecvStatus::kTimeout: logging::Debugf("thread %d get req timeout:", t); break;
      case util::RecvStatus::kClosed:
        // Closed only once a flag is set: the next pass ends the worker.
        break;
    }
  }
}

void Collector(std::shared_ptr<MultiUpload::State> st) {
  const MputParam& p = st->params;
  const bool record = p.resume && st->store != nullptr;
  while (!st->finished.load() && !st->error_occured.load()) {
    logging::Debug("start get from rsp chan:");
    std::optional<ETagInfo> info = st->ch_rsp.Recv();
    if (!info) return;  // every worker has ended
    logging::Infof("seq%d ETag: %s\n", info->partnumber, util::EscapeControl(info->etag));
    if (info->partnumber >= 0 && info->partnumber < static_cast<int64_t>(st->etags.size())) {
      const size_t at = static_cast<size_t>(info->partnumber);
      {
        std::lock_guard<std::mutex> lock(st->record_mu);
        st->etags[at] = info->etag;
      }
      if (at < st->digests.size()) st->digests[at] = std::move(info->digest);
    }
    ++st->finished_cnt;
    if (record && p.db_interval + st->last_write_db_time < util::UnixNow()) {
      RecordProgress(*st);
      st->last_write_db_time = util::UnixNow();
    }
    logging::Debug("finish record chan:", info->partnumber);
    if (st->finished_cnt == st->blks_to_upload) {
      logging::Warn("upload finished");
      st->finished.store(true);
      if (record) RecordProgress(*st);
      // Wakes the workers waiting for a part: there is none left.
      st->ch_req.Close();
    }
  }
}

void ExitCounter(std::shared_ptr<MultiUpload::State> st) {
  int exited = 0;
  while (exited < st->workers) {
    std::optional<int> t = st->ch_threads.Recv();
    if (!t) break;
    logging::Debugf("thread %d exited", *t);
    ++exited;
  }
  service::PartOutcome out;
  if (st->error_occured.load()) out = st->err_info;
  // No worker is left to send: the collector and the error watcher may end.
  st->ch_rsp.Close();
  st->ch_err.Close();
  st->ch_task.Send(std::move(out));
}

void ErrorWatcher(std::shared_ptr<MultiUpload::State> st) {
  std::optional<service::PartOutcome> e = st->ch_err.Recv();
  if (!e) return;
  st->err_info = std::move(*e);
  st->error_occured.store(true);
  // Idle workers stop waiting for parts; busy ones give theirs up.
  st->ch_req.Close();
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

MultiUpload::MultiUpload(std::shared_ptr<State> st, std::unique_ptr<util::ExitHook> exit_hook)
    : st_(std::move(st)), exit_hook_(std::move(exit_hook)) {}

MultiUpload::~MultiUpload() {
  if (!st_->finished.load()) {
    // Ended before its outcome: stop the workers and give up parts in flight.
    st_->error_occured.store(true);
    st_->ch_req.Close();
  }
  (void)Join();
}

std::vector<std::string> MultiUpload::Join() {
  for (std::thread& t : st_->threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard<std::mutex> lock(st_->record_mu);
  return st_->etags;
}

std::vector<Digest> MultiUpload::Digests() const { return st_->digests; }

std::unique_ptr<MultiUpload> MultiUploadData(const MputParam& params, state::MputRecordMgr* store, int64_t file_size,
                                             util::Chan<service::PartOutcome>& ch_task) {
  const int64_t n = PartCount(file_size, params.blk_size);
  auto st = std::make_shared<MultiUpload::State>(params, store, file_size, n, ch_task);
  std::unique_ptr<util::ExitHook> hook;
  if (params.resume && store != nullptr) {
    hook = std::make_unique<util::ExitHook>([st] { RecordForExit(*st); });
  }
  auto phase = std::make_unique<MultiUpload>(st, std::move(hook));

  logging::Info("");
  logging::Infof("MultiUpload Uploading...\n");

  st->speedlimit_thread = SpeedLimitThread(params.limit_speed, params.threads, n);
  for (int64_t p = 0; p < n; ++p) {
    if (static_cast<size_t>(p) < st->etags.size() && !st->etags[static_cast<size_t>(p)].empty()) continue;
    st->ch_req.Send(p);
    ++st->blks_to_upload;
  }
  if (st->blks_to_upload == 0) {
    st->finished.store(true);
    ch_task.Send(service::PartOutcome{});
    return phase;
  }

  // A thread per part at most: a small file has one part, and starting
  // threads that find nothing to send costs more than sending it.
  st->workers = static_cast<int>(std::min<int64_t>(params.threads, st->blks_to_upload));
  for (int t = 0; t < st->workers; ++t) st->threads.emplace_back(Worker, st, t);
  st->last_write_db_time = util::UnixNow();
  st->threads.emplace_back(Collector, st);
  st->threads.emplace_back(ExitCounter, st);
  st->threads.emplace_back(ErrorWatcher, st);
  return phase;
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
bool ReadRecord(MputParam& params, state::MputRecordMgr& store) {
  // A failed attempt may have queued a write just before it ended: the
  // record read next must be the last one written.
  store.WaitIdle();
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

// Sends the parts still missing and waits for every part thread. On return
// `params.Etags` holds every acknowledged part and `digests` the block
// digests the parts computed on the way; the outcome is the first failure.
service::PartOutcome SendParts(MputParam& params, state::MputRecordMgr* store, int64_t size,
                               std::vector<Digest>& digests) {
  util::Chan<service::PartOutcome> ch_task(1);
  service::PartOutcome outcome;
  {
    std::unique_ptr<MultiUpload> phase = MultiUploadData(params, store, size, ch_task);
    if (std::optional<service::PartOutcome> got = ch_task.Recv()) outcome = std::move(*got);
    params.etags = phase->Join();
    digests = phase->Digests();
  }
  if (outcome.err) {
    logging::Error("multi upload data, partnumber:", outcome.partnumber, ", status: ", outcome.err.Status(-1),
                   ", error: ", util::EscapeControl(outcome.err.Message()));
  }
  return outcome;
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
  const bool recorded_id = (record && ReadRecord(params, *store)) || (carry != nullptr && carry->own_id);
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
  if (service::PartOutcome outcome = SendParts(params, store, size, digests); outcome.err) {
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
  const UploadRet ur = RetryUpload(
      kMaxMputAttempts,
      [&params, store, &next, &carry](bool& again_at_once) {
        MputParam p = next;
        bool fresh = false;
        UploadRet r = Mput(p, store, &fresh, &carry);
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
