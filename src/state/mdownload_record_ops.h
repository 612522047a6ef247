// The multi-range download resume store: one record per download, keyed by
// vault, archive and the local path as typed, holding the blocks already
// written. One store per archive key, in the folder MdownloadLevelDbDir
// (appdir.h). MDownloadArchive (and Restore's multi-range downloads), with
// resuming on, record the blocks in it as they are written, resume from it,
// and delete the record once the download is complete.
//
// Store design, ordering, lifetime and thread safety: record_store.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/record_store.h"
#include "util/error.h"

namespace state {

struct MdownloadRecord {
  std::string vault;
  std::string archive;
  std::vector<int64_t> block_list;  // entry n is n once block n is written
  std::string recordkey;            // the record's own key (raw bytes)
};

// The record's stored form: one JSON object with the keys "Vault",
// "Archive", "BlockList" (null when empty) and "Recordkey" (standard base64
// of the key bytes), in that order, nothing else.
std::string EncodeMdownloadRecord(const MdownloadRecord& r);

// Decodes a stored value over `r`, with the rules of DecodeMputRecord
// (mput_record_ops.h); "BlockList" entries must be integers in the signed
// 64-bit range.
util::Error DecodeMdownloadRecord(std::string_view json, MdownloadRecord& r);

struct MdownloadRecordCodec {
  using Record = MdownloadRecord;
  static std::string Encode(const Record& r) { return EncodeMdownloadRecord(r); }
  static util::Error Decode(std::string_view json, Record& r) { return DecodeMdownloadRecord(json, r); }
  static const std::string& Key(const Record& r) { return r.recordkey; }
  static constexpr const char* kWaitMessage = "wait Mdownload recorder background finish...";
  static constexpr const char* kNoRecord = "no mdownload record found";
  static constexpr const char* kDecodeError = "decode mdownload record error";
};

class MdownloadRecordMgr : public RecordMgr<MdownloadRecordCodec> {
 public:
  // A manager for the store in `db_dir`; nothing is opened before Init.
  MdownloadRecordMgr(std::string db_dir, util::Reporter& report);
  // Drains the queue and closes the store (WaitBackgroundJobs, quietly).
  ~MdownloadRecordMgr() { Shutdown(); }

  // vault + "|" + archive + "|" + local_path, as bytes.
  static std::string MdownloadRecordKey(std::string_view vault, std::string_view archive, std::string_view local_path);

  // The record of (vault, archive, local_path), read from the store. Fails
  // with the store's error when it cannot be opened, "no mdownload record
  // found" when there is no readable value, "decode mdownload record error"
  // when the value does not decode.
  util::Error FetchMdownloadProgress(std::string_view vault, std::string_view archive, std::string_view local_path,
                                     MdownloadRecord& out);

  // The recorded block list of (vault, archive, local_path). Fails, with
  // `blocks` emptied, when the local path has no status (links are not
  // followed; a missing file is such a failure, and the store is then not
  // consulted) or when the fetch fails.
  util::Error LoadResumeInfo(std::string_view vault, std::string_view archive, const std::string& local_path,
                             std::vector<int64_t>& blocks);

  // Queues a write of the record of (vault, archive, local_path) holding
  // `blocks`. Failures as for MputRecordMgr::RecordMputProcess.
  util::Error RecordMdownloadProgress(std::string_view vault, std::string_view archive, std::string_view local_path,
                                      const std::vector<int64_t>& blocks);

  // Queues the deletion of the record of (vault, archive, local_path).
  util::Error DeleteMdownloadRecord(std::string_view vault, std::string_view archive, std::string_view local_path);
};

}  // namespace state
