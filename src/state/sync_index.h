// The sync index: what Sync remembers between runs about which file went to
// which archive with which content.
//
// One store per directory key (SyncLevelDbDir, appdir.h) holds one record per
// (vault, archive name):
//   key    the bytes of the vault followed directly by the archive name;
//   value  "%s|%d|%d" of the file's ETag, its size in bytes and its
//          modification time in Unix seconds (decimal; the time may be
//          negative). ETags never hold "|", so a value has three fields.
// A record is overwritten on the next sync of the same key and never deleted.
// A damaged store is mended as every local store is (local_store.h).
//
// Reads go to a snapshot taken when the index was opened, so a run sees the
// index as it was when the run began (after damage was mended in the run: as
// the mended index was then); writes go to the store.
//
// Thread safety: every operation may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "state/kv_table.h"
#include "util/error.h"

namespace state {

// The failure of a stored value without three fields.
inline constexpr const char* kInvalidSyncRecord = "invalid sync log format";

struct SyncRecord {
  std::string etag;
  int64_t size = 0;
  int64_t mtime = 0;  // kept for the record only: never compared
};

// The record's key: vault + archive, nothing between.
std::string SyncRecordKey(std::string_view vault, std::string_view archive);
// The record's value: "%s|%d|%d" of ETag, size and modification time.
std::string SyncRecordValue(const SyncRecord& record);
// Reads a stored value: kInvalidSyncRecord unless it has exactly three
// fields; a number that does not read as a decimal reads as 0.
util::Error ParseSyncRecord(std::string_view value, SyncRecord& out);

class SyncIndex {
 public:
  // Opens the index in `dir`, creating it (and its parents) when missing,
  // mending damage. With `read_only`, a view of the index as it is (a dry
  // run): nothing in `dir` changes, a run that holds the index is not in the
  // way, a missing index reads as empty, and Put fails ("sync index is
  // read-only"). Errors are the
  // store's texts (kLocal).
  // Mending is reported to `report`, which must outlive the index.
  static util::Error Open(const std::string& dir, bool read_only, util::Reporter& report,
                          std::unique_ptr<SyncIndex>& out);

  // The stored value of (vault, archive), not yet parsed (ParseSyncRecord).
  // Not found: `found` false and no error.
  util::Error Find(std::string_view vault, std::string_view archive, std::string& value, bool& found) const;
  util::Error Put(std::string_view vault, std::string_view archive, const SyncRecord& record);

  // Whether the index held no record when it was opened: a first run, or an
  // index that was deleted or moved aside. A store that cannot be read says
  // false: only an index known to be empty is one to rebuild.
  bool HoldsNoRecord() const { return empty_at_open_; }

 private:
  SyncIndex(std::unique_ptr<KvTable> table, bool read_only);

  std::unique_ptr<KvTable> table_;
  const bool read_only_;
  bool empty_at_open_ = false;
};

}  // namespace state
