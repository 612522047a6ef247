/*
 * Converts multipart upload records to and from JSON and finds, queues and deletes them by vault,
 * archive and file ETag. To resume, the ETag is first computed from the local file, so a file
 * whose ETag has changed leads to another key and its earlier record is not picked up. Recording
 * progress merges with the stored record and queues the result; the put itself runs on the store's
 * writer thread.
 */
#include "state/mput_record_ops.h"

#include <utility>

#include "util/jsondecode.h"
#include "state/appdir.h"

namespace state {

namespace {

// The record as it travels in JSON: the key as base64 text.
struct MputWire {
  static constexpr const char* kJsonName = "mputUploadRecord";
  std::string upload_id;
  std::string vault;
  std::string archive;
  std::vector<std::string> etags;
  std::string recordkey;
  template <class F>
  void JsonFields(F&& field) {
    field("UploadId", upload_id);
    field("Vault", vault);
    field("Archive", archive);
    field("Etags", etags);
    field("Recordkey", recordkey);
  }
};

}  // namespace

std::string EncodeMputRecord(const MputUploadRecord& r) {
  std::string out = "{\"UploadId\":";
  AppendJsonString(out, r.upload_id);
  out += ",\"Vault\":";
  AppendJsonString(out, r.vault);
  out += ",\"Archive\":";
  AppendJsonString(out, r.archive);
  out += ",\"Etags\":";
  if (r.etags.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < r.etags.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJsonString(out, r.etags[i]);
    }
    out.push_back(']');
  }
  out += ",\"Recordkey\":";
  AppendJsonString(out, Base64Std(r.recordkey));
  out.push_back('}');
  return out;
}

util::Error DecodeMputRecord(std::string_view json, MputUploadRecord& r) {
  // Decoding works on this copy, and `r` is assigned only after both steps that can fail, so a
  // wrong type or a bad Recordkey cannot leave it partly updated.
  MputWire w{r.upload_id, r.vault, r.archive, r.etags, Base64Std(r.recordkey)};
  if (util::Error err = util::json::Unmarshal(json, w)) return err;
  std::string key;
  if (util::Error err = util::Base64StdDecode(w.recordkey, key)) return err;
  r = MputUploadRecord{std::move(w.upload_id), std::move(w.vault), std::move(w.archive), std::move(w.etags),
                       std::move(key)};
  return {};
}

MputRecordMgr::MputRecordMgr(std::string db_dir, EtagFunc etag, util::Reporter& report)
    : RecordMgr<MputRecordCodec>(std::move(db_dir), report), etag_(std::move(etag)) {}

std::string MputRecordMgr::MputRecordKey(std::string_view vault, std::string_view archive, std::string_view etag) {
  std::string key;
  // Room for the three parts and two separators: v, a and e1 take 1 + 1 + 2 + 2 = 6 bytes as
  // v|a|e1.
  key.reserve(vault.size() + archive.size() + etag.size() + 2);
  key.append(vault).append("|").append(archive).append("|").append(etag);
  return key;
}

util::Error MputRecordMgr::FetchMputProgress(std::string_view vault, std::string_view archive, std::string_view etag,
                                             MputUploadRecord& out) {
  return Fetch(MputRecordKey(vault, archive, etag), out);
}

util::Error MputRecordMgr::LoadResumeInfo(std::string_view vault, std::string_view archive,
                                          const std::string& file_path, std::vector<std::string>& etags,
                                          std::string& upload_id, util::Reporter& report, std::string* file_etag) {
  etags.clear();
  upload_id.clear();
  std::string etag;
  // Calling an empty std::function would throw std::bad_function_call; this turns that case into
  // an ordinary error.
  if (!etag_) return util::Error("no etag function for the mput record store");
  if (util::Error err = etag_(file_path, etag, report)) return err;
  if (file_etag != nullptr) *file_etag = etag;
  MputUploadRecord rec;
  if (util::Error err = FetchMputProgress(vault, archive, etag, rec)) return err;
  etags = std::move(rec.etags);
  upload_id = std::move(rec.upload_id);
  return {};
}

util::Error MputRecordMgr::RecordMputProgress(std::string_view vault, std::string_view archive,
                                              std::string_view /*file_path*/, std::string_view upload_id,
                                              std::string_view etag, const std::vector<std::string>& etags) {
  RecordDb* db = nullptr;
  if (util::Error err = GetInitedWriteDb(db)) return err;
  std::string key = MputRecordKey(vault, archive, etag);
  // `upload_id` is a default that a stored id replaces: with u1 stored under this key, a call
  // passing u2 still writes u1, and `etags` is saved beside it.
  MputUploadRecord rec{std::string(upload_id), std::string(vault), std::string(archive), {}, key};
  if (util::Error err = OverlayStored(key, rec)) return err;
  // The record goes back under the key it was read from, whatever key text
  // the stored value carried.
  rec.recordkey = std::move(key);
  rec.etags = etags;
  // Success does not tell whether the put worked. The queued operation owns its record, so the
  // caller may change `etags` afterwards. The call can block while the queue is full of writes.
  return QueueWrite(std::move(rec));
}

util::Error MputRecordMgr::DeleteMputRecord(std::string_view vault, std::string_view archive, std::string_view etag) {
  return QueueDelete(MputRecordKey(vault, archive, etag));
}

}  // namespace state
