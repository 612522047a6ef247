// What Sync decides about each file of the walk against the sync index
// (state/sync_index.h), and the records it writes for the files it synced.
//
// The decision for one file (Decide) is the same for a run and a dry run:
// claim the archive name for the file in this run, compare the file with the
// index, and, while the index is being rebuilt, with what the vault holds.
// A record is written only after an upload succeeded and the file was found
// unchanged since the walk hashed it (or, rebuilding, for a file the vault
// holds with its ETag and size); a writer task stores the records in order.
//
//   std::unique_ptr<transfer::SyncDecider> sync;
//   if (util::Error err = transfer::SyncDecider::Open(cfg, report, sync)) ...
//   switch (sync->Decide(entry, archive)) { ... }
//   ... sync->SyncLog(vault, archive, entry) after an upload ...
//   util::Error err = sync->Exit();
//
// Thread safety: Decide, IsSynced, SyncLog and RecordFound may be called from
// any number of threads at once; Open, SetVaultHoldings and Exit on the
// command's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "state/sync_index.h"
#include "upload/claims.h"
#include "util/chan.h"
#include "util/error.h"
#include "util/report.h"
#include "util/task_pool.h"
#include "walk/hashed_walk.h"

namespace transfer {

// Records that may wait for the writer before SyncLog waits.
inline constexpr size_t kSyncLogChanSize = 100;

// The sync index of one run.
struct SyncConfig {
  std::string db_dir;  // folder of the store (SyncLevelDbDir)
  std::string vault;
  // Read the index as it is without taking it (a dry run): nothing in
  // db_dir changes, a run that holds the index is not in the way, and no
  // record is written.
  bool read_only = false;
};

// Whether the vault holds `archive` with this size and ETag (the listing read
// to rebuild an index that holds no record).
using VaultHoldsFn = std::function<bool(const std::string& archive, int64_t size, const std::string& etag)>;

enum class SyncVerdict {
  kAgain,      // the same file reached again (through a link): in hand already
  kFailed,     // the name is another file's, or the index could not be read: reported
  kUnchanged,  // the index says the file is synced
  kInVault,    // the vault holds it (rebuilding): recorded, unless read-only
  kUpload,     // to be uploaded
};

class SyncDecider {
 public:
  // Opens the index in cfg.db_dir (state::SyncIndex::Open) and starts the
  // writer. On failure returns the store's error (kLocal) and starts nothing.
  static util::Error Open(SyncConfig cfg, util::Reporter& report, std::unique_ptr<SyncDecider>& out);

  // Runs Exit.
  ~SyncDecider();
  SyncDecider(const SyncDecider&) = delete;
  SyncDecider& operator=(const SyncDecider&) = delete;

  // Whether the index held no record when it was opened (state::SyncIndex).
  bool HoldsNoRecord() const { return index_->HoldsNoRecord(); }

  // While the index is rebuilt: what the vault holds. Before the first Decide.
  void SetVaultHoldings(VaultHoldsFn holds) { vault_holds_ = std::move(holds); }

  // Reports an entry the walk could not take (entry.err) at error level as
  // "cannot read [<path>]: <reason>": it is not synced in this run.
  void ReportUnreadable(const FileEntry& entry);

  // The decision for a walked file named `archive`: claims the name
  // (another file's name: "sync [<path>] failed err=archive name [...] is
  // already that of [...] in this run"), then asks the index (a failure:
  // "sync check [<path>] as [<vault>:<archive>] failed err=<reason>"), then
  // the vault's holdings. The lines named are reported at error level.
  SyncVerdict Decide(const FileEntry& entry, const std::string& archive);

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
  // kSyncLogChanSize records wait). Otherwise reports at error level and
  // returns the failure ("file change during sync", "symbol link file", or
  // the status or ETag failure); nothing is recorded, so the next run
  // uploads the file again. After Exit it fails with "sync index closed".
  util::Error SyncLog(std::string_view vault, std::string_view archive, const FileEntry& entry);

  // Records the file as synced as `archive` of `vault` without an upload,
  // for an archive found in the vault with the entry's ETag and size: when
  // the file is still what the walk hashed (not a link, same size and
  // modification time to the nanosecond) queues the record built from the
  // entry, as SyncLog does. Otherwise returns "file change during sync" and
  // records nothing (the caller uploads the file instead); nothing is
  // reported. After Exit it fails with "sync index closed".
  util::Error RecordFound(std::string_view vault, std::string_view archive, const FileEntry& entry);

  // Lets the writer store every queued record and closes the index. Returns
  // a failure when a record could not be written in this run (the writer
  // reported it as "sync log [<key>] to leveldb: <reason>" and wrote nothing
  // after it). Later calls do nothing and return the same result.
  util::Error Exit();

 private:
  struct Record {
    std::string vault;
    std::string archive;
    state::SyncRecord value;
  };

  SyncDecider(SyncConfig cfg, util::Reporter& report, std::unique_ptr<state::SyncIndex> index);
  util::Error Queue(std::string_view vault, std::string_view archive, const FileEntry& entry);
  void WriteRecords();

  const SyncConfig cfg_;
  util::Reporter& report_;
  std::unique_ptr<state::SyncIndex> index_;
  VaultHoldsFn vault_holds_;
  std::mutex claims_mu_;
  ArchiveClaims claims_;        // protected by claims_mu_
  util::Chan<Record> records_;  // SyncLog, RecordFound -> writer
  std::atomic<bool> write_failed_{false};
  std::unique_ptr<util::TaskPool> writer_;
  bool exited_ = false;  // command's thread only
  util::Error exit_result_;
};

}  // namespace transfer
