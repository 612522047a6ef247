#include "transfer/mput_engine.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

#include "logging/logext.h"
#include "platform/fs.h"
#include "state/locks.h"
#include "transfer/etag.h"

namespace transfer {

// What the threads of one part phase share. Each thread holds a reference
// to it, so it lives as long as the last of them.
struct MultiUpload::State {
  State(const mputParam& p, state::mputRecordMgr* s, int64_t size, int64_t n, util::Chan<ErrInfo>& task)
      : params(p),
        store(s),
        fileSize(size),
        parts(n),
        etags(p.Etags),
        chReq(static_cast<size_t>(n > 0 ? n : 1)),
        chRsp(static_cast<size_t>(n > 0 ? n : 1)),
        chErr(static_cast<size_t>(n > 0 ? n : 1)),
        chThreads(static_cast<size_t>(p.Threads)),
        chTask(task) {}

  const mputParam params;  // read by every thread; never written
  state::mputRecordMgr* const store;
  const int64_t fileSize;
  const int64_t parts;
  int64_t speedlimitThread = 0;
  int64_t blksToUpload = 0;

  // Written by the collector alone; read by Join once every thread ended.
  std::vector<std::string> etags;
  int64_t finishedCnt = 0;
  int64_t lastWriteDbTime = 0;

  util::Chan<int64_t> chReq;   // parts to send, all queued before the workers start
  util::Chan<ETagInfo> chRsp;  // sent parts, to the collector
  util::Chan<ErrInfo> chErr;   // failed parts, to the error watcher
  util::Chan<int> chThreads;   // indexes of workers that ended
  util::Chan<ErrInfo>& chTask; // the phase's one outcome

  std::atomic<bool> finished{false};       // set by the collector
  std::atomic<bool> error_occured{false};  // set by the error watcher (or a stop)
  ErrInfo errInfo;                         // written before error_occured is set

  std::vector<std::thread> threads;
};

namespace {

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

void RecordProgress(MultiUpload::State& st) {
  const mputParam& p = st.params;
  // The store reads the list on its own thread later; it gets a snapshot,
  // never the list this collector goes on filling.
  std::vector<std::string> snapshot = st.etags;
  if (util::Error err = st.store->RecordMputProcess(p.Vault, p.Archive, p.FilePath, p.UploadId, p.Etag,
                                                     snapshot)) {
    logging::Warn("record mput process", p.Vault, p.Archive, err);
  }
}

void Worker(std::shared_ptr<MultiUpload::State> st, int t) {
  for (;;) {
    if (st->finished.load() || st->error_occured.load()) {
      st->chThreads.send(t);
      return;
    }
    logging::Debugf("thread %d start get req from chan:", t);
    int64_t p = 0;
    switch (st->chReq.recv_for(std::chrono::milliseconds(1000), p)) {
      case util::RecvStatus::Ok:
        // The phase may have ended while this worker waited.
        if (st->finished.load() || st->error_occured.load()) break;
        logging::Debugf("thread %d got req: %d:", t, p);
        multiUploadSingleBlock(st->params, st->store, p, st->fileSize, st->speedlimitThread, st->chRsp,
                               st->chErr, t, &st->error_occured);
        break;
      case util::RecvStatus::Timeout:
        logging::Debugf("thread %d get req timeout:", t);
        break;
      case util::RecvStatus::Closed:
        // Closed only once a flag is set: the next pass ends the worker.
        break;
    }
  }
}

void Collector(std::shared_ptr<MultiUpload::State> st) {
  const mputParam& p = st->params;
  const bool record = p.Resume && st->store != nullptr;
  while (!st->finished.load() && !st->error_occured.load()) {
    logging::Debug("start get from rsp chan:");
    std::optional<ETagInfo> info = st->chRsp.recv();
    if (!info) return;  // every worker has ended
    logging::Infof("seq%d ETag: %s\n", info->partnumber, info->etag);
    if (info->partnumber >= 0 && info->partnumber < static_cast<int64_t>(st->etags.size())) {
      st->etags[static_cast<size_t>(info->partnumber)] = info->etag;
    }
    ++st->finishedCnt;
    if (record && p.DbInterval + st->lastWriteDbTime < UnixNow()) {
      RecordProgress(*st);
      st->lastWriteDbTime = UnixNow();
    }
    logging::Debug("finish record chan:", info->partnumber);
    if (st->finishedCnt == st->blksToUpload) {
      logging::Warn("upload finished");
      st->finished.store(true);
      if (record) RecordProgress(*st);
      // Wakes the workers waiting for a part: there is none left.
      st->chReq.close();
    }
  }
}

void ExitCounter(std::shared_ptr<MultiUpload::State> st) {
  int exited = 0;
  while (exited < st->params.Threads) {
    std::optional<int> t = st->chThreads.recv();
    if (!t) break;
    logging::Debugf("thread %d exited", *t);
    ++exited;
  }
  ErrInfo out;
  if (st->error_occured.load()) {
    out = st->errInfo;
  } else {
    out.status = 200;
  }
  // No worker is left to send: the collector and the error watcher may end.
  st->chRsp.close();
  st->chErr.close();
  st->chTask.send(std::move(out));
}

void ErrorWatcher(std::shared_ptr<MultiUpload::State> st) {
  std::optional<ErrInfo> e = st->chErr.recv();
  if (!e) return;
  st->errInfo = std::move(*e);
  st->error_occured.store(true);
  // Idle workers stop waiting for parts; busy ones give theirs up.
  st->chReq.close();
}

// Loads the resume record for one attempt into `p`: its upload id and ETag
// list when there is one that fits the file, else an empty upload id and
// list, so that the attempt starts a new upload.
void LoadResume(mputParam& p, state::mputRecordMgr& store) {
  std::string fileEtag;
  util::Error err = Etag(p.FilePath, fileEtag);
  p.Etag = fileEtag;
  state::mputUploadRecord rec;
  if (!err) err = store.FetchMputProcess(p.Vault, p.Archive, fileEtag, rec);
  if (!err && p.BlkSize > 0) {
    platform::File f;
    int64_t size = 0;
    if (!platform::File::Open(p.FilePath, f) && !f.Size(size)) {
      const int64_t n = PartCount(size, p.BlkSize);
      if (static_cast<int64_t>(rec.Etags.size()) != n) {
        logging::Warnf("resume record of [%s:%s] lists %d parts but the file has %d, starting a new upload",
                       p.Vault, p.Archive, static_cast<int64_t>(rec.Etags.size()), n);
        // Gone at once, not queued: recording the new upload keeps a stored
        // upload id, and this one must not be paired with the new ETags.
        (void)store.DeleteRecord(state::mputRecordMgr::MputRecordKey(p.Vault, p.Archive, fileEtag));
        err = util::Error("resume record does not fit the file");
      }
    }
  }
  if (err) {
    p.UploadId.clear();
    p.Etags.clear();
    return;
  }
  p.Etags = std::move(rec.Etags);
  p.UploadId = std::move(rec.UploadId);
}

}  // namespace

bool MputRetryable(int status) {
  return (status >= 500 && status <= 599) || status == kStatusTransport || status == 408;
}

int64_t SpeedLimitThread(int64_t limit, int threads, int64_t parts) {
  if (threads < 1) threads = 1;
  if (parts > 0 && parts < threads) return limit / parts;
  return limit / threads;
}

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

MultiUpload::MultiUpload(std::shared_ptr<State> st) : st_(std::move(st)) {}

MultiUpload::~MultiUpload() {
  if (!st_->finished.load()) {
    // Ended before its outcome: stop the workers and give up parts in flight.
    st_->error_occured.store(true);
    st_->chReq.close();
  }
  (void)Join();
}

std::vector<std::string> MultiUpload::Join() {
  for (std::thread& t : st_->threads) {
    if (t.joinable()) t.join();
  }
  return st_->etags;
}

std::unique_ptr<MultiUpload> multiUploadData(const mputParam& params, state::mputRecordMgr* store,
                                             int64_t fileSize, util::Chan<ErrInfo>& chTask) {
  const int64_t n = PartCount(fileSize, params.BlkSize);
  auto st = std::make_shared<MultiUpload::State>(params, store, fileSize, n, chTask);
  auto phase = std::make_unique<MultiUpload>(st);

  logging::Info("");
  logging::Infof("MultiUpload Uploading...\n");

  st->speedlimitThread = SpeedLimitThread(params.LimitSpeed, params.Threads, n);
  for (int64_t p = 0; p < n; ++p) {
    if (static_cast<size_t>(p) < st->etags.size() && !st->etags[static_cast<size_t>(p)].empty()) continue;
    st->chReq.send(p);
    ++st->blksToUpload;
  }
  if (st->blksToUpload == 0) {
    st->finished.store(true);
    ErrInfo ok;
    ok.status = 200;
    chTask.send(std::move(ok));
    return phase;
  }

  for (int t = 0; t < params.Threads; ++t) st->threads.emplace_back(Worker, st, t);
  st->lastWriteDbTime = UnixNow();
  st->threads.emplace_back(Collector, st);
  st->threads.emplace_back(ExitCounter, st);
  st->threads.emplace_back(ErrorWatcher, st);
  return phase;
}

uploadRet mput(mputParam& params, state::mputRecordMgr* store, int& status) {
  uploadRet ur;
  ur.Vault = params.Vault;
  ur.Archive = params.Archive;
  ur.FilePath = params.FilePath;
  status = 0;

  // Bad parameters would make threads that never start or parts that never
  // end: refuse them before anything is sent.
  if (params.Threads < 1) {
    ur.Err = util::Error(util::Sprintf("part threads must be 1 or more, got %d", params.Threads));
    logging::Error(ur.Err);
    return ur;
  }
  if (params.BlkSize <= 0) {
    ur.Err = util::Error(util::Sprintf("part size must be above 0, got %d", params.BlkSize));
    logging::Error(ur.Err);
    return ur;
  }

  state::LockGuard lock;
  if (util::Error err = state::LockGuard::Archive(params.Vault, params.Archive, lock)) {
    status = kStatusTransport;
    ur.Err = err;
    logging::Error("another process is uploading this archive, we have to exit");
    return ur;
  }

  // The record is read under the archive lock: no other upload of this
  // archive can be writing it, and a busy archive costs no ETag pass.
  if (params.Resume && store != nullptr) {
    // A failed attempt may have queued a write just before it ended: the
    // record read next must be the last one written.
    store->WaitIdle();
    LoadResume(params, *store);
  }

  int64_t size = 0;
  {
    platform::File f;
    util::Error err = platform::File::Open(params.FilePath, f);
    if (!err) err = f.Size(size);
    if (err) {
      ur.Err = err;
      return ur;
    }
  }

  // A list given by the caller that cannot belong to this file is refused
  // before the init request.
  if (!params.Etags.empty()) {
    std::vector<std::string> probe = params.Etags;
    if (util::Error err = FitEtags(probe, PartCount(size, params.BlkSize))) {
      ur.Err = err;
      logging::Error(err);
      return ur;
    }
  }

  if (params.UploadId.empty()) {
    service::MinitRetMessage init;
    int st = 0;
    if (util::Error err = initMultiUpload(params, init, st)) {
      ur.Err = err;
      ur.SessionId = init.SessionId;
      status = st;
      return ur;
    }
    if (util::Error err = CheckPartSize(init, size)) {
      ur.Err = err;
      logging::Error(ur.Err);
      return ur;
    }
    params.UploadId = init.UploadId;
    params.BlkSize = init.BlkSize;
  }

  if (util::Error err = FitEtags(params.Etags, PartCount(size, params.BlkSize))) {
    ur.Err = err;
    logging::Error(err);
    return ur;
  }

  util::Chan<ErrInfo> chTask(1);
  ErrInfo outcome;
  {
    std::unique_ptr<MultiUpload> phase = multiUploadData(params, store, size, chTask);
    if (std::optional<ErrInfo> got = chTask.recv()) outcome = std::move(*got);
    params.Etags = phase->Join();
  }
  if (outcome.err) {
    logging::Error("multi upload data, partnumber:", outcome.parnumber, ", status: ", outcome.status,
                   ", error: ", outcome.err);
    ur.Err = outcome.err;
    ur.SessionId = outcome.sessionid;
    status = outcome.status;
    return ur;
  }

  service::FinishRetMessage fin;
  int st = 0;
  if (util::Error err = finishMultiUpload(params, store, fin, st)) {
    ur.Err = err;
    ur.SessionId = fin.SessionId;
  }
  status = st;
  return ur;
}

util::Error mputWithRetry(const mputParam& params, util::Chan<uploadRet>* results, util::Chan<int>* tokens,
                          state::mputRecordMgr* store) {
  uploadRet ur;
  ur.Vault = params.Vault;
  ur.Archive = params.Archive;
  ur.FilePath = params.FilePath;
  for (int attempt = 0; attempt < kMaxMputAttempts; ++attempt) {
    // Every attempt starts from the caller's parameters: what an earlier
    // attempt learned (its upload id, its ETags) lives on only through the
    // resume record.
    mputParam p = params;
    int status = 0;
    ur = mput(p, store, status);
    if (!MputRetryable(status)) break;
  }
  if (results != nullptr) {
    results->send(ur);
  } else if (ur.Err) {
    logging::Errorf("mput [%s] as [%s:%s] failed err=%s sessionid=%s", ur.FilePath, ur.Vault, ur.Archive, ur.Err,
                    ur.SessionId);
  }
  if (tokens != nullptr) tokens->send(1);
  return ur.Err;
}

}  // namespace transfer
