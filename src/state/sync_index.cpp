/*
 * Turns sync records into text and keeps them in a KvTable under a key built from vault and
 * archive. Open pins the reads, then probes for a first record. Find hands back the raw text for
 * ParseSyncRecord to decode, while Put encodes and writes, unless the index is read-only.
 */
#include "state/sync_index.h"

#include <utility>
#include <vector>

#include "util/strings.h"

namespace state {

std::string SyncRecordKey(std::string_view vault, std::string_view archive) {
  std::string key;
  key.reserve(vault.size() + archive.size());
  key.append(vault);
  key.append(archive);
  return key;
}

// An ETag "ab" with size 5 and time -1 gives "ab|5|-1".
std::string SyncRecordValue(const SyncRecord& record) {
  std::string v(record.etag);
  v += '|';
  v += std::to_string(record.size);
  v += '|';
  v += std::to_string(record.mtime);
  return v;
}

namespace {

// A decimal signed 64-bit number with an optional sign; anything else
// (empty, other characters, out of range) reads as 0.
int64_t ParseDecimal(std::string_view s) {
  int64_t v = 0;
  return util::ParseSignedDecimal64(s, v) ? v : 0;
}

}  // namespace

util::Error ParseSyncRecord(std::string_view value, SyncRecord& out) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Empty fields count too: "ab||" splits into "ab", "" and "", and so reads with size and time 0,
  // while "ab|5" has two fields and is refused.
  for (;;) {
    const size_t bar = value.find('|', start);
    fields.push_back(value.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // Checked before the first assignment, so a refused value leaves `out` as it was.
  if (fields.size() != 3) return util::Error(kInvalidSyncRecord);
  out.etag = std::string(fields[0]);
  out.size = ParseDecimal(fields[1]);
  out.mtime = ParseDecimal(fields[2]);
  return {};
}

SyncIndex::SyncIndex(std::unique_ptr<KvTable> table, bool read_only)
    : table_(std::move(table)), read_only_(read_only) {}

util::Error SyncIndex::Open(const std::string& dir, bool read_only, util::Reporter& report,
                            std::unique_ptr<SyncIndex>& out) {
  std::unique_ptr<KvTable> table;
  if (util::Error err = read_only ? KvTable::OpenView(dir, report, table) : KvTable::Open(dir, report, table))
    return err;
  // Pinned before the probe and before a Put can happen, so the run's own writes do not show up in
  // Find.
  table->PinReads();
  std::unique_ptr<SyncIndex> index(new SyncIndex(std::move(table), read_only));
  bool any = false;
  const util::Error err = index->table_->ForEach("", [&any](std::string_view, std::string_view) {
    any = true;
    return false;
  });
  // A failed scan also leaves `any` false, hence the test of `err`. The failure is not returned:
  // Open still succeeds.
  index->empty_at_open_ = !err && !any;
  out = std::move(index);
  return {};
}

util::Error SyncIndex::Find(std::string_view vault, std::string_view archive, std::string& value, bool& found) const {
  return table_->Get(SyncRecordKey(vault, archive), value, found);
}

util::Error SyncIndex::Put(std::string_view vault, std::string_view archive, const SyncRecord& record) {
  // A view would keep the record in memory only: refused, so that no caller
  // takes it for written.
  if (read_only_) return util::Error("sync index is read-only");
  return table_->Put(SyncRecordKey(vault, archive), SyncRecordValue(record));
}

}  // namespace state
