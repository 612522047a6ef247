// The multipart-upload resume store: one record per upload, keyed by vault,
// archive and the local file's ETag, holding the service's upload id and the
// ETags of the parts sent so far. One store per directory key, in the folder
// MputLevelDbDir (appdir.h); opened by MputArchive and Sync and fed by the
// multipart engine.
//
// Store design, ordering, lifetime and thread safety: record_store.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "state/record_store.h"
#include "util/error.h"
#include "util/report.h"

namespace state {

struct MputUploadRecord {
  std::string upload_id;  // the service's id of the multipart upload
  std::string vault;
  std::string archive;
  std::vector<std::string> etags;  // part ETags so far, entry per part number
  std::string recordkey;           // the record's own key (raw bytes)
};

// The record's stored form: one JSON object with the keys "UploadId",
// "Vault", "Archive", "Etags" (null when empty) and "Recordkey" (standard
// base64 of the key bytes), in that order, nothing else.
std::string EncodeMputRecord(const MputUploadRecord& r);

// Decodes a stored value over `r`: keys are matched without regard to case,
// unknown keys are ignored, and fields whose key is absent (or null) keep
// their value; "Etags" as null or [] both give an empty list. Fails on text
// that is not JSON, a value of the wrong type, or a "Recordkey" that is not
// base64 (then `r` is left unchanged).
util::Error DecodeMputRecord(std::string_view json, MputUploadRecord& r);

struct MputRecordCodec {
  using Record = MputUploadRecord;
  static std::string Encode(const Record& r) { return EncodeMputRecord(r); }
  static util::Error Decode(std::string_view json, Record& r) { return DecodeMputRecord(json, r); }
  static const std::string& Key(const Record& r) { return r.recordkey; }
  static constexpr const char* kWaitMessage = "wait mput recorder background finish...";
  static constexpr const char* kNoRecord = "no mput upload record";
  static constexpr const char* kDecodeError = "decode mput record error";
};

// Computes the upload ETag of a local file (transfer::Etag, src/etag): sets
// `etag` and returns no error, or reports the failure to `report` and
// returns it.
using EtagFunc = std::function<util::Error(const std::string& path, std::string& etag, util::Reporter& report)>;

class MputRecordMgr : public RecordMgr<MputRecordCodec> {
 public:
  // A manager for the store in `db_dir`; nothing is opened before Init.
  // `etag` computes a file's upload ETag for LoadResumeInfo and must be
  // transfer::Etag (the value the engine keys its records by). state/ sits
  // below the ETag code, hence the hand-over.
  MputRecordMgr(std::string db_dir, EtagFunc etag, util::Reporter& report);
  // Drains the queue and closes the store (WaitBackgroundJobs, quietly).
  ~MputRecordMgr() { Shutdown(); }

  // vault + "|" + archive + "|" + etag, as bytes.
  static std::string MputRecordKey(std::string_view vault, std::string_view archive, std::string_view etag);

  // The record of (vault, archive, etag), read from the store. Fails with
  // the store's error when it cannot be opened, "no mput upload record"
  // when there is no readable value, "decode mput record error" when the
  // value does not decode.
  util::Error FetchMputProgress(std::string_view vault, std::string_view archive, std::string_view etag,
                                MputUploadRecord& out);

  // What is needed to resume the upload of `file_path`: the recorded part
  // ETags and upload id under the file's current ETag. On any failure (ETag
  // not computable, which the ETag function reports to `report`; fetch
  // failure, no record) `etags` and `upload_id` are emptied and the failure
  // is returned. With `file_etag`, the file's ETag is stored there once
  // computed (the key of the record written next), even when no record is
  // found.
  util::Error LoadResumeInfo(std::string_view vault, std::string_view archive, const std::string& file_path,
                             std::vector<std::string>& etags, std::string& upload_id, util::Reporter& report,
                             std::string* file_etag = nullptr);

  // Queues a write of the record of (vault, archive, etag) holding `etags`.
  // An upload id already stored under that key stays in force (so do the
  // stored vault and archive); `upload_id` is used only for a new record.
  // `file_path` is not used. Fails, queueing nothing to write, when the store
  // cannot be opened, or when the stored value cannot be read or does not
  // decode (then the key's deletion is queued). The write itself happens
  // later on the writer thread; a failure there is only logged.
  util::Error RecordMputProgress(std::string_view vault, std::string_view archive, std::string_view file_path,
                                 std::string_view upload_id, std::string_view etag,
                                 const std::vector<std::string>& etags);

  // Queues the deletion of the record of (vault, archive, etag).
  util::Error DeleteMputRecord(std::string_view vault, std::string_view archive, std::string_view etag);

 private:
  EtagFunc etag_;
};

}  // namespace state
