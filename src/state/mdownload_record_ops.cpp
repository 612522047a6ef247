#include "state/mdownload_record_ops.h"

#include <utility>

#include "util/jsondecode.h"
#include "platform/fs.h"
#include "state/appdir.h"

namespace state {

namespace {

// The record as it travels in JSON: the key as base64 text.
struct MdownloadWire {
  static constexpr const char* kJsonName = "MDownloadRecord";
  std::string Vault;
  std::string Archive;
  std::vector<int64_t> BlockList;
  std::string Recordkey;
  template <class F>
  void JsonFields(F&& field) {
    field("Vault", Vault);
    field("Archive", Archive);
    field("BlockList", BlockList);
    field("Recordkey", Recordkey);
  }
};

}  // namespace

std::string EncodeMdownloadRecord(const MDownloadRecord& r) {
  std::string out = "{\"Vault\":";
  AppendJsonString(out, r.Vault);
  out += ",\"Archive\":";
  AppendJsonString(out, r.Archive);
  out += ",\"BlockList\":";
  if (r.BlockList.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < r.BlockList.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += std::to_string(r.BlockList[i]);
    }
    out.push_back(']');
  }
  out += ",\"Recordkey\":";
  AppendJsonString(out, Base64Std(r.Recordkey));
  out.push_back('}');
  return out;
}

util::Error DecodeMdownloadRecord(std::string_view json, MDownloadRecord& r) {
  MdownloadWire w{r.Vault, r.Archive, r.BlockList, Base64Std(r.Recordkey)};
  if (util::Error err = util::json::Unmarshal(json, w)) return err;
  std::string key;
  if (util::Error err = util::Base64StdDecode(w.Recordkey, key)) return err;
  r = MDownloadRecord{std::move(w.Vault), std::move(w.Archive), std::move(w.BlockList), std::move(key)};
  return {};
}

MDownloadRecordMgr::MDownloadRecordMgr(std::string dbDir) : RecordMgr<MdownloadRecordCodec>(std::move(dbDir)) {}

std::string MDownloadRecordMgr::MdownloadRecordKey(std::string_view vault, std::string_view archive,
                                                   std::string_view localPath) {
  std::string key;
  key.reserve(vault.size() + archive.size() + localPath.size() + 2);
  key.append(vault).append("|").append(archive).append("|").append(localPath);
  return key;
}

util::Error MDownloadRecordMgr::FetchMdownloadProcess(std::string_view vault, std::string_view archive,
                                                      std::string_view localPath, MDownloadRecord& out) {
  return Fetch(MdownloadRecordKey(vault, archive, localPath), out);
}

util::Error MDownloadRecordMgr::LoadResumeInfo(std::string_view vault, std::string_view archive,
                                               const std::string& localPath, std::vector<int64_t>& blocks) {
  blocks.clear();
  // A download whose local file is gone cannot resume into it, whatever the
  // store says. The platform layer reads the name as UTF-8 on every system.
  platform::FileStatus st;
  if (util::Error err = platform::Stat(localPath, /*follow=*/false, st)) return err;
  MDownloadRecord rec;
  if (util::Error err = FetchMdownloadProcess(vault, archive, localPath, rec)) return err;
  blocks = std::move(rec.BlockList);
  return {};
}

util::Error MDownloadRecordMgr::RecordMdownloadProcess(std::string_view vault, std::string_view archive,
                                                       std::string_view localPath,
                                                       const std::vector<int64_t>& blocks) {
  RecordDb* db = nullptr;
  if (util::Error err = GetInitedWriteDb(db)) return err;
  std::string key = MdownloadRecordKey(vault, archive, localPath);
  MDownloadRecord rec{std::string(vault), std::string(archive), {}, key};
  if (util::Error err = OverlayStored(key, rec)) return err;
  // The record goes back under the key it was read from, whatever key text
  // the stored value carried.
  rec.Recordkey = std::move(key);
  rec.BlockList = blocks;
  return QueueWrite(std::move(rec));
}

util::Error MDownloadRecordMgr::DeleteMdownloadRecord(std::string_view vault, std::string_view archive,
                                                      std::string_view localPath) {
  return QueueDelete(MdownloadRecordKey(vault, archive, localPath));
}

}  // namespace state
