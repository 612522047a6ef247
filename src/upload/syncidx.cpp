#include "upload/syncidx.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "etag/etag.h"
#include "logging/logger.h"
#include "state/local_store.h"
#include "util/escape.h"
#include "util/format.h"
#include "util/strings.h"
#include "walk/walk.h"

namespace transfer {

std::string SyncLogKey(std::string_view vault, std::string_view archive) {
  std::string key;
  key.reserve(vault.size() + archive.size());
  key.append(vault);
  key.append(archive);
  return key;
}

std::string SyncLogValue(std::string_view etag, int64_t size, int64_t mtime) {
  std::string v(etag);
  v += '|';
  v += std::to_string(size);
  v += '|';
  v += std::to_string(mtime);
  return v;
}

namespace {

// Splits at every "|".
std::vector<std::string_view> SplitFields(std::string_view v) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t bar = v.find('|', start);
    if (bar == std::string_view::npos) {
      out.push_back(v.substr(start));
      return out;
    }
    out.push_back(v.substr(start, bar - start));
    start = bar + 1;
  }
}

// A decimal signed 64-bit number with an optional sign; anything else
// (empty, other characters, out of range) reads as 0.
int64_t ParseDecimal(std::string_view s) {
  int64_t v = 0;
  return util::ParseSignedDecimal64(s, v) ? v : 0;
}

}  // namespace

util::Error NewSyncIdx(SyncConfig cfg, std::unique_ptr<syncIdx>& out) {
  // A damaged index is repaired or moved aside, at open as in a read or a
  // write: without it every file is checked against the service again. A
  // dry run reads it as it is, beside a real run, and leaves it so.
  std::unique_ptr<state::LocalStore> store;
  if (util::Error err =
          cfg.read_only ? state::LocalStore::OpenView(cfg.db_dir, store) : state::LocalStore::Open(cfg.db_dir, store)) {
    return err;
  }
  store->PinReads();
  out.reset(new syncIdx(std::move(cfg), std::move(store)));
  return {};
}

struct syncIdx::WalkItem {
  std::string path;
  FileEntry entry;  // a hashed file
  util::Error err;  // why the file could not be hashed, or the walk's own failure here
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // protected by mu: entry or err is final
};

syncIdx::syncIdx(SyncConfig cfg, std::unique_ptr<state::LocalStore> store)
    : cfg_(std::move(cfg)), store_(std::move(store)), walk_order_(kSyncLookAhead), to_hash_(kSyncLookAhead),
      next_files_(kSyncLookAhead), sync_logs_(kSyncLogChanSize) {
  const unsigned hashers = std::max(2u, std::thread::hardware_concurrency());
  walker_ = std::thread([this] { GenerateNextFileChan(); });
  for (unsigned i = 0; i < hashers; ++i) hashers_.emplace_back([this] { HashFiles(); });
  offerer_ = std::thread([this] { OfferInOrder(); });
  writer_ = std::thread([this] { SyncLogToDB(); });
}

syncIdx::~syncIdx() { (void)Exit(); }

// ---------------------------------------------------------------- walk

// Lists the tree; each file goes to the hashers and, in walk order, to the
// offering thread, and so does each entry the walk could not read.
void syncIdx::GenerateNextFileChan() {
  WalkFiles(
      cfg_.dir, cfg_.followsym, [this](const std::string& path) { return GetFilePath(path); },
      [this](const std::string& path, const util::Error& err) {
        auto item = std::make_shared<WalkItem>();
        item->path = path;
        item->err = err;
        item->done = true;
        (void)walk_order_.Send(std::move(item));
      });
  walk_order_.Close();
  to_hash_.Close();
}

util::Error syncIdx::GetFilePath(const std::string& path) {
  if (walk_stopped_.load()) return util::Error::Interrupted("sync walk stopped");
  auto item = std::make_shared<WalkItem>();
  item->path = path;
  // In walk order first: every item in that queue has been or is about to be
  // given to the hashers, so the offering thread never waits for one that
  // no hasher will see.
  if (!walk_order_.Send(item) || !to_hash_.Send(std::move(item))) {
    return util::Error::Interrupted("sync walk stopped");
  }
  return {};
}

// The ETag's failure is logged by the ETag computation. Size and time come
// from the file as it was opened for hashing, so they describe the content
// the ETag was computed over.
void syncIdx::HashFiles() {
  while (std::optional<std::shared_ptr<WalkItem>> got = to_hash_.Recv()) {
    WalkItem& item = **got;
    FileEntry e;
    util::Error err;
    if (walk_stopped_.load()) {
      err = util::Error::Interrupted("sync walk stopped");
    } else {
      platform::FileStatus st;
      e.file_path = item.path;
      err = EtagWithStatus(item.path, e.etag, st, logging::StdReporter());
      e.file_size = st.size;
      e.modify_time = st.mtime;
      e.modify_nanos = st.mtime_nsec;
    }
    std::lock_guard<std::mutex> lk(item.mu);
    item.entry = std::move(e);
    item.err = std::move(err);
    item.done = true;
    item.cv.notify_one();
  }
}

// Offers the hashed files in walk order. A failure (a file that cannot be
// hashed, or an entry the walk could not read) is logged and counted, and
// the files after it are offered as usual.
void syncIdx::OfferInOrder() {
  while (std::optional<std::shared_ptr<WalkItem>> got = walk_order_.Recv()) {
    WalkItem& item = **got;
    {
      std::unique_lock<std::mutex> lk(item.mu);
      item.cv.wait(lk, [&item] { return item.done; });
    }
    if (walk_stopped_.load()) continue;
    if (item.err) {
      if (item.err.Kind() == util::ErrorKind::kInterrupted) {
        walk_stopped_.store(true);
        continue;
      }
      // This entry is not synced in this run: say where and why, and let the
      // command count it, so the run cannot look complete. The files after
      // it are still offered.
      logging::Errorf("cannot read [%s]: %s", util::EscapeControl(item.path), util::EscapeControl(item.err.Message()));
      walk_failures_.fetch_add(1);
      continue;
    }
    if (!next_files_.Send(std::move(item.entry))) walk_stopped_.store(true);
  }
  next_files_.Close();
}

bool syncIdx::GetNextSyncFile(FileEntry& out) {
  std::optional<FileEntry> e = next_files_.Recv();
  if (!e) return false;
  out = std::move(*e);
  return true;
}

// ---------------------------------------------------------------- decisions

util::Error syncIdx::IsSynced(std::string_view vault, std::string_view archive, const FileEntry& entry, bool& synced) {
  synced = false;
  std::string value;
  bool found = false;
  if (util::Error err = store_->Get(SyncLogKey(vault, archive), value, found)) return err;
  if (!found) return {};

  // The walk hashed the file moments ago. A file whose size and modification
  // time (to the nanosecond) are still those it had then is not read a
  // second time; any other is hashed afresh, and the size compared is then
  // the one of the file opened for that ETag.
  platform::FileStatus now;
  if (util::Error err = platform::Stat(entry.file_path, false, now)) return err;
  std::string etag = entry.etag;
  if (now.size != entry.file_size || now.mtime != entry.modify_time || now.mtime_nsec != entry.modify_nanos) {
    if (util::Error err = EtagWithStatus(entry.file_path, etag, now, logging::StdReporter())) return err;
  }

  const std::vector<std::string_view> fields = SplitFields(value);
  if (fields.size() != 3) return util::Error(kInvalidSyncLog);
  // The stored time (third field) is kept for the record only: a file whose
  // time alone changed is still synced.
  synced = fields[0] == etag && ParseDecimal(fields[1]) == now.size;
  return {};
}

util::Error syncIdx::SyncLog(std::string_view vault, std::string_view archive, const FileEntry& entry) {
  platform::FileStatus now;
  if (util::Error err = platform::Stat(entry.file_path, false, now)) {
    logging::Error(util::EscapeControl(err.Message()));
    return err;
  }
  if (now.IsSymlink()) {
    // Not recorded, so the next run looks at it again.
    util::Error err("symbol link file");
    logging::Errorf("%s: %s", err, util::EscapeControl(entry.file_path));
    return err;
  }
  std::string etag;
  platform::FileStatus read;
  if (util::Error err = EtagWithStatus(entry.file_path, etag, read, logging::StdReporter())) {
    // The ETag computation logged the reason already.
    return err;
  }
  if (etag != entry.etag || now.size != entry.file_size) {
    logging::Error("file change during sync");
    return util::Error("file change during sync");
  }
  // The record holds what the walk saw before the upload began, now that it
  // is known to still hold.
  if (!sync_logs_.Send(
          SyncLogRecord{SyncLogKey(vault, archive), SyncLogValue(entry.etag, entry.file_size, entry.modify_time)})) {
    return util::Error("sync index closed");
  }
  return {};
}

bool syncIdx::HoldsNoRecord() const {
  bool any = false;
  const util::Error err = store_->ForEach("", [&any](std::string_view, std::string_view) {
    any = true;
    return false;
  });
  return !err && !any;
}

util::Error syncIdx::RecordFound(std::string_view vault, std::string_view archive, const FileEntry& entry) {
  // The entry's ETag is the walk's: it describes the file only while the
  // file's size and time are still those it was hashed with.
  platform::FileStatus now;
  if (util::Error err = platform::Stat(entry.file_path, false, now)) return err;
  if (now.IsSymlink() || now.size != entry.file_size || now.mtime != entry.modify_time ||
      now.mtime_nsec != entry.modify_nanos) {
    return util::Error("file change during sync");
  }
  if (!sync_logs_.Send(
          SyncLogRecord{SyncLogKey(vault, archive), SyncLogValue(entry.etag, entry.file_size, entry.modify_time)})) {
    return util::Error("sync index closed");
  }
  return {};
}

// ---------------------------------------------------------------- writer

void syncIdx::SyncLogToDB() {
  while (std::optional<SyncLogRecord> rec = sync_logs_.Recv()) {
    // After a failed put nothing more is written, but the queue is still
    // emptied so that no caller waits on it.
    if (write_failed_.load()) continue;
    const std::string key = util::EscapeControl(rec->k);
    if (util::Error err = store_->Put(rec->k, rec->v)) {
      logging::Errorf("sync log [%s] to leveldb: %s", key, util::EscapeControl(err.Message()));
      write_failed_.store(true);
      continue;
    }
    logging::Debugf("sync log [%s] to leveldb", key);
  }
  logging::Debug("no sync log need to sync");
}

// ---------------------------------------------------------------- closing

util::Error syncIdx::Exit() {
  if (exited_) return exit_result_;
  exited_ = true;
  // A walk still running (the command left early) stops at its next file;
  // the files in hand are dropped.
  walk_stopped_.store(true);
  next_files_.Close();
  if (walker_.joinable()) walker_.join();
  for (std::thread& t : hashers_) t.join();
  if (offerer_.joinable()) offerer_.join();
  // Closing lets the writer take what is queued and then end.
  sync_logs_.Close();
  if (writer_.joinable()) writer_.join();
  store_.reset();
  if (write_failed_.load()) exit_result_ = util::Error("sync index not fully written");
  return exit_result_;
}

}  // namespace transfer
