#include "state/syncidx.h"

#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/status.h>

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "logging/logext.h"
#include "util/escape.h"
#include "util/format.h"

namespace state {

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
  if (s.empty()) return 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return 0;
  uint64_t mag = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return 0;
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

}  // namespace

util::Error newSyncIdx(syncConfig cfg, std::unique_ptr<syncIdx>& out) {
  // LevelDB creates only the last folder of the path; the index sits several
  // levels below the application folder, which may not exist yet.
  if (util::Error err = platform::MakeDirs(cfg.DbDir)) return err;
  leveldb::Options opts;
  opts.create_if_missing = true;
  leveldb::DB* db = nullptr;
  const leveldb::Status st = leveldb::DB::Open(opts, cfg.DbDir, &db);
  if (!st.ok()) return util::Error(st.ToString());
  out.reset(new syncIdx(std::move(cfg), db));
  return {};
}

syncIdx::syncIdx(syncConfig cfg, leveldb::DB* db)
    : cfg_(std::move(cfg)), db_(db), snapshot_(db->GetSnapshot()), next_files_(kSyncLookAhead),
      sync_logs_(SYNC_LOG_CHAN_SIZE) {
  walker_ = std::thread([this] { GenerateNextFileChan(); });
  writer_ = std::thread([this] { SyncLogToDB(); });
}

syncIdx::~syncIdx() { (void)Exit(); }

// ---------------------------------------------------------------- walk

void syncIdx::GenerateNextFileChan() {
  cfg_.Walk(
      cfg_.Dir, cfg_.Followsym,
      [this](const std::string& path) { return GetFilePath(path); },
      [this](const std::string& path, const util::Error& err) {
        // The files after this point are not offered in this run: say where
        // and why, and let the command count it, so the run cannot look
        // complete.
        logging::Errorf("walk stopped at [%s]: %s", util::EscapeControl(path), util::EscapeControl(err.message()));
        walk_failures_.fetch_add(1);
      });
  next_files_.close();
}

util::Error syncIdx::GetFilePath(const std::string& path) {
  fileEntry e;
  e.FilePath = path;
  // The ETag's failure is logged by the ETag computation and ends the walk.
  // Size and time come from the file as it was opened for hashing, so they
  // describe the content the ETag was computed over.
  platform::FileStatus st;
  if (util::Error err = cfg_.Etag(path, e.Etag, st)) return err;
  e.FileSize = st.size;
  e.ModifyTime = st.mtime;
  e.ModifyNanos = st.mtime_nsec;
  if (!next_files_.send(std::move(e))) return util::Error::Interrupted("sync file list closed");
  return {};
}

bool syncIdx::GetNextSyncFile(fileEntry& out) {
  std::optional<fileEntry> e = next_files_.recv();
  if (!e) return false;
  out = std::move(*e);
  return true;
}

// ---------------------------------------------------------------- decisions

util::Error syncIdx::IsSynced(std::string_view vault, std::string_view archive, const fileEntry& entry,
                              bool& synced) {
  synced = false;
  const std::string key = SyncLogKey(vault, archive);
  leveldb::ReadOptions ro;
  ro.snapshot = snapshot_;
  std::string value;
  const leveldb::Status st = db_->Get(ro, key, &value);
  if (st.IsNotFound()) return {};
  if (!st.ok()) return util::Error(st.ToString());

  // The walk hashed the file moments ago. A file whose size and modification
  // time (to the nanosecond) are still those it had then is not read a
  // second time; any other is hashed afresh, and the size compared is then
  // the one of the file opened for that ETag.
  platform::FileStatus now;
  if (util::Error err = platform::Stat(entry.FilePath, false, now)) return err;
  std::string etag = entry.Etag;
  if (now.size != entry.FileSize || now.mtime != entry.ModifyTime || now.mtime_nsec != entry.ModifyNanos) {
    if (util::Error err = cfg_.Etag(entry.FilePath, etag, now)) return err;
  }

  const std::vector<std::string_view> fields = SplitFields(value);
  if (fields.size() != 3) return util::Error(kInvalidSyncLog);
  // The stored time (third field) is kept for the record only: a file whose
  // time alone changed is still synced.
  synced = fields[0] == etag && ParseDecimal(fields[1]) == now.size;
  return {};
}

util::Error syncIdx::SyncLog(std::string_view vault, std::string_view archive, const fileEntry& entry) {
  platform::FileStatus now;
  if (util::Error err = platform::Stat(entry.FilePath, false, now)) {
    logging::Error(util::EscapeControl(err.message()));
    return err;
  }
  if (now.IsSymlink()) {
    // Not recorded, so the next run looks at it again.
    util::Error err("symbol link file");
    logging::Errorf("%s: %s", err, util::EscapeControl(entry.FilePath));
    return err;
  }
  std::string etag;
  platform::FileStatus read;
  if (util::Error err = cfg_.Etag(entry.FilePath, etag, read)) {
    // The ETag computation logged the reason already.
    return err;
  }
  if (etag != entry.Etag || now.size != entry.FileSize) {
    logging::Error("file change during sync");
    return util::Error("file change during sync");
  }
  // The record holds what the walk saw before the upload began, now that it
  // is known to still hold.
  if (!sync_logs_.send(syncLog{SyncLogKey(vault, archive), SyncLogValue(entry.Etag, entry.FileSize, entry.ModifyTime)})) {
    return util::Error("sync index closed");
  }
  return {};
}

// ---------------------------------------------------------------- writer

void syncIdx::SyncLogToDB() {
  while (std::optional<syncLog> rec = sync_logs_.recv()) {
    // After a failed put nothing more is written, but the queue is still
    // emptied so that no caller waits on it.
    if (write_failed_.load()) continue;
    const std::string key = util::EscapeControl(rec->K);
    const leveldb::Status st = db_->Put(leveldb::WriteOptions(), rec->K, rec->V);
    if (!st.ok()) {
      logging::Errorf("sync log [%s] to leveldb: %s", key, st.ToString());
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
  // A walker still running (the command left early) stops at its next file.
  next_files_.close();
  if (walker_.joinable()) walker_.join();
  // Closing lets the writer take what is queued and then end.
  sync_logs_.close();
  if (writer_.joinable()) writer_.join();
  db_->ReleaseSnapshot(snapshot_);
  snapshot_ = nullptr;
  db_.reset();
  if (write_failed_.load()) exit_result_ = util::Error("sync index not fully written");
  return exit_result_;
}

}  // namespace state
