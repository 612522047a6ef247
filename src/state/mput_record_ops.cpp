#include "state/mput_record_ops.h"

#include <utility>

#include "util/jsondecode.h"
#include "state/appdir.h"

namespace state {

namespace {

// The record as it travels in JSON: the key as base64 text.
struct MputWire {
  static constexpr const char* kJsonName = "mputUploadRecord";
  std::string UploadId;
  std::string Vault;
  std::string Archive;
  std::vector<std::string> Etags;
  std::string Recordkey;
  template <class F>
  void JsonFields(F&& field) {
    field("UploadId", UploadId);
    field("Vault", Vault);
    field("Archive", Archive);
    field("Etags", Etags);
    field("Recordkey", Recordkey);
  }
};

}  // namespace

std::string EncodeMputRecord(const mputUploadRecord& r) {
  std::string out = "{\"UploadId\":";
  AppendJsonString(out, r.UploadId);
  out += ",\"Vault\":";
  AppendJsonString(out, r.Vault);
  out += ",\"Archive\":";
  AppendJsonString(out, r.Archive);
  out += ",\"Etags\":";
  if (r.Etags.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < r.Etags.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJsonString(out, r.Etags[i]);
    }
    out.push_back(']');
  }
  out += ",\"Recordkey\":";
  AppendJsonString(out, Base64Std(r.Recordkey));
  out.push_back('}');
  return out;
}

util::Error DecodeMputRecord(std::string_view json, mputUploadRecord& r) {
  MputWire w{r.UploadId, r.Vault, r.Archive, r.Etags, Base64Std(r.Recordkey)};
  if (util::Error err = util::json::Unmarshal(json, w)) return err;
  std::string key;
  if (util::Error err = util::Base64StdDecode(w.Recordkey, key)) return err;
  r = mputUploadRecord{std::move(w.UploadId), std::move(w.Vault), std::move(w.Archive), std::move(w.Etags),
                       std::move(key)};
  return {};
}

mputRecordMgr::mputRecordMgr(std::string dbDir, EtagFunc etag)
    : RecordMgr<MputRecordCodec>(std::move(dbDir)), etag_(std::move(etag)) {}

std::string mputRecordMgr::MputRecordKey(std::string_view vault, std::string_view archive,
                                         std::string_view etag) {
  std::string key;
  key.reserve(vault.size() + archive.size() + etag.size() + 2);
  key.append(vault).append("|").append(archive).append("|").append(etag);
  return key;
}

util::Error mputRecordMgr::FetchMputProcess(std::string_view vault, std::string_view archive,
                                            std::string_view etag, mputUploadRecord& out) {
  return Fetch(MputRecordKey(vault, archive, etag), out);
}

util::Error mputRecordMgr::LoadResumeInfo(std::string_view vault, std::string_view archive,
                                          const std::string& filePath, std::vector<std::string>& etags,
                                          std::string& uploadId, std::string* fileEtag) {
  etags.clear();
  uploadId.clear();
  std::string etag;
  if (!etag_) return util::Error("no etag function for the mput record store");
  if (util::Error err = etag_(filePath, etag)) return err;
  if (fileEtag != nullptr) *fileEtag = etag;
  mputUploadRecord rec;
  if (util::Error err = FetchMputProcess(vault, archive, etag, rec)) return err;
  etags = std::move(rec.Etags);
  uploadId = std::move(rec.UploadId);
  return {};
}

util::Error mputRecordMgr::RecordMputProcess(std::string_view vault, std::string_view archive,
                                             std::string_view /*filePath*/, std::string_view uploadId,
                                             std::string_view etag, const std::vector<std::string>& etags) {
  RecordDb* db = nullptr;
  if (util::Error err = GetInitedWriteDb(db)) return err;
  std::string key = MputRecordKey(vault, archive, etag);
  mputUploadRecord rec{std::string(uploadId), std::string(vault), std::string(archive), {}, key};
  if (util::Error err = OverlayStored(key, rec)) return err;
  // The record goes back under the key it was read from, whatever key text
  // the stored value carried.
  rec.Recordkey = std::move(key);
  rec.Etags = etags;
  return QueueWrite(std::move(rec));
}

util::Error mputRecordMgr::DeleteMputRecord(std::string_view vault, std::string_view archive,
                                            std::string_view etag) {
  return QueueDelete(MputRecordKey(vault, archive, etag));
}

}  // namespace state
