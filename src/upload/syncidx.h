// The sync index: what Sync remembers between runs about which file went to
// which archive with which content, and the walk that offers a directory's
// files to the command.
//
// One LevelDB store per directory key (SyncLevelDbDir, appdir.h) holds one
// record per (vault, archive name):
//   key    the bytes of the vault followed directly by the archive name;
//   value  "%s|%d|%d" of the file's ETag, its size in bytes and its
//          modification time in Unix seconds (decimal; the time may be
//          negative). ETags never hold "|", so a value has three fields.
// A record is written only after an upload succeeded and the file was found
// unchanged since the walk; it is overwritten on the next sync of the same
// key and never deleted.
//
// Around the store the index runs a walker that lists the directory's files
// with their ETag, size and modification time, and a writer that stores the
// records of this run. The walker hands the files to a few hashing threads
// (one per processor, at least two) and offers them in walk order as their
// ETags arrive, at most about 2 x kSyncLookAhead files ahead of the command,
// so hashing overlaps the command's own work and uses every processor. A
// file whose ETag cannot be computed, or an entry the walk cannot read, is
// logged and counted, and the files after it are offered as usual.
//
//   std::unique_ptr<transfer::syncIdx> idx;
//   if (util::Error err = transfer::NewSyncIdx(cfg, idx)) return err;
//   transfer::FileEntry f;
//   while (idx->GetNextSyncFile(f)) { ... idx->IsSynced(...) ... idx->SyncLog(...) ... }
//   idx->Exit();
//
// Thread safety: GetNextSyncFile is for one thread (the command's main
// thread); IsSynced and SyncLog may be called from any number of threads at
// once. Reads go to a snapshot taken when the index was opened, so a run
// sees the index as it was when the run began (after damage was mended in
// the run: as the mended index was then); writes go only through the writer
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "util/chan.h"
#include "util/error.h"

namespace state {
class LocalStore;
}

namespace transfer {

// Files the walker may have hashed and queued before the command takes them.
inline constexpr size_t kSyncLookAhead = 64;
// Records that may wait for the writer before SyncLog waits.
inline constexpr size_t kSyncLogChanSize = 100;

// The failure IsSynced reports for a stored value without three fields.
inline constexpr const char* kInvalidSyncLog = "invalid sync log format";

// The settings of one sync run.
struct SyncConfig {
  std::string db_dir;  // folder of the store (SyncLevelDbDir)
  std::string vault;
  std::string dir;            // the local directory, root of the walk
  std::string trimpath;       // naming, used by the command
  std::string prefix;         // naming, used by the command
  bool trans_win_sep = true;  // naming, used by the command
  bool followsym = false;     // follow symbolic links during the walk
  // Read the index as it is without taking it (a dry run): nothing in
  // db_dir changes, a run that holds the index is not in the way, and no
  // record may be written.
  bool read_only = false;
};

// One file found by the walk.
struct FileEntry {
  std::string file_path;     // absolute path (of the target for a followed link)
  std::string etag;          // its ETag, computed during the walk
  int64_t file_size = 0;     // size in bytes, as the walk's hashing found it
  int64_t modify_time = 0;   // modification time in Unix seconds, likewise
  int64_t modify_nanos = 0;  // and the nanoseconds past that second
};

// One record on its way to the store.
struct SyncLogRecord {
  std::string k;
  std::string v;
};

// The record's key: vault + archive, nothing between.
std::string SyncLogKey(std::string_view vault, std::string_view archive);
// The record's value: "%s|%d|%d" of ETag, size and modification time.
std::string SyncLogValue(std::string_view etag, int64_t size, int64_t mtime);

class syncIdx;

// Opens the store in cfg.DbDir (creating the folder and its parents, unless
// cfg.read_only), takes the snapshot for reads, and starts the walker and
// the writer. A damaged store is mended (state::LocalStore). On failure
// returns the store's error (kLocal) and starts nothing.
util::Error NewSyncIdx(SyncConfig cfg, std::unique_ptr<syncIdx>& out);

class syncIdx {
 public:
  // Runs Exit.
  ~syncIdx();
  syncIdx(const syncIdx&) = delete;
  syncIdx& operator=(const syncIdx&) = delete;

  const SyncConfig& Config() const { return cfg_; }

  // The next file of the walk, waiting for it; false once the walk has
  // ended and every file was taken.
  bool GetNextSyncFile(FileEntry& out);

  // Entries the walk could not take (an unreadable entry, a link that cannot
  // be resolved, a file whose ETag cannot be computed); each was logged at
  // error level as "cannot read [<path>]: <reason>". Final once
  // GetNextSyncFile returned false.
  int64_t WalkFailures() const { return walk_failures_.load(); }

  // Whether the file is synced as `archive` of `vault`: a stored record whose
  // ETag equals the file's current ETag and whose size equals the size of
  // the file read for it (the stored time is not compared). The current ETag
  // is the walk's while the file's size and modification time are unchanged
  // since the walk hashed it, else computed afresh. No record: false
  // and no error. A read failure, an ETag or status failure, or a stored
  // value without exactly three fields ("invalid sync log format"): false
  // and that error.
  util::Error IsSynced(std::string_view vault, std::string_view archive, const FileEntry& entry, bool& synced);

  // Records a successful upload: when the file is still what the walk saw
  // (not a link, same ETag computed afresh, same size) queues the record
  // built from the entry's walk values for the writer (waiting while
  // kSyncLogChanSize records wait). Otherwise logs at error level and
  // returns the failure ("file change during sync", "symbol link file", or
  // the status or ETag failure); nothing is recorded, so the next run
  // uploads the file again. After Exit it fails with "sync index closed".
  util::Error SyncLog(std::string_view vault, std::string_view archive, const FileEntry& entry);

  // Whether the index held no record when it was opened: a first run, or an
  // index that was deleted or moved aside. A store that cannot be read says
  // false: only an index known to be empty is one to rebuild.
  bool HoldsNoRecord() const;

  // Records the file as synced as `archive` of `vault` without an upload,
  // for an archive found in the vault with the entry's ETag and size: when
  // the file is still what the walk hashed (not a link, same size and
  // modification time to the nanosecond) queues the record built from the
  // entry, as SyncLog does. Otherwise returns "file change during sync" and
  // records nothing (the caller uploads the file instead); nothing is logged.
  // After Exit it fails with "sync index closed".
  util::Error RecordFound(std::string_view vault, std::string_view archive, const FileEntry& entry);

  // Ends the walk if it still runs, lets the writer store every queued
  // record, and closes the store. Returns a failure when a record could not
  // be written in this run (the writer logged it as "sync log [<key>] to
  // leveldb: <reason>" and wrote nothing after it). Later calls do nothing
  // and return the same result.
  util::Error Exit();

 private:
  friend util::Error NewSyncIdx(SyncConfig cfg, std::unique_ptr<syncIdx>& out);
  syncIdx(SyncConfig cfg, std::unique_ptr<state::LocalStore> store);

  // One entry of the walk on its way to the command, in walk order: a file
  // being hashed, or the failure that ended the walk.
  struct WalkItem;

  void GenerateNextFileChan();
  void HashFiles();
  void OfferInOrder();
  util::Error GetFilePath(const std::string& path);
  void SyncLogToDB();

  const SyncConfig cfg_;
  std::unique_ptr<state::LocalStore> store_;          // reads pinned at open; only the writer thread writes
  util::Chan<std::shared_ptr<WalkItem>> walk_order_;  // walker -> OfferInOrder, in walk order
  util::Chan<std::shared_ptr<WalkItem>> to_hash_;     // walker -> HashFiles
  util::Chan<FileEntry> next_files_;                  // OfferInOrder -> GetNextSyncFile
  std::atomic<bool> walk_stopped_{false};             // no more files are offered: a failure, or Exit
  util::Chan<SyncLogRecord> sync_logs_;               // SyncLog -> writer
  std::atomic<int64_t> walk_failures_{0};
  std::atomic<bool> write_failed_{false};
  std::thread walker_;
  std::vector<std::thread> hashers_;
  std::thread offerer_;
  std::thread writer_;
  bool exited_ = false;  // main thread only
  util::Error exit_result_;
};

}  // namespace transfer
