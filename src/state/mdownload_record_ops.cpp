/*
 * Converts multi-range download records to and from JSON and moves them between callers and the
 * record store. Recording progress lays the stored record over a fresh one, replaces the block
 * list and queues the result for the writer thread; deletion joins the same queue. Fetching reads
 * the store directly, so a record still waiting to be written is not seen yet.
 */
#include "state/mdownload_record_ops.h"

#include <utility>

#include "util/jsondecode.h"
#include "platform/fs.h"
#include "state/appdir.h"

namespace state {

namespace {

// The record as it travels in JSON: the key as base64 text.
struct MdownloadWire {
  static constexpr const char* kJsonName = "MdownloadRecord";
  std::string vault;
  std::string archive;
  std::vector<int64_t> block_list;
  std::string recordkey;
  // Each name has to match the one EncodeMdownloadRecord writes. After a mismatch the stored key
  // would count as unknown, and the field would keep its starting value without an error.
  template <class F>
  void JsonFields(F&& field) {
    field("Vault", vault);
    field("Archive", archive);
    field("BlockList", block_list);
    field("Recordkey", recordkey);
  }
};

}  // namespace

std::string EncodeMdownloadRecord(const MdownloadRecord& r) {
  std::string out = "{\"Vault\":";
  AppendJsonString(out, r.vault);
  out += ",\"Archive\":";
  AppendJsonString(out, r.archive);
  out += ",\"BlockList\":";
  if (r.block_list.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < r.block_list.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += std::to_string(r.block_list[i]);
    }
    out.push_back(']');
  }
  out += ",\"Recordkey\":";
  AppendJsonString(out, Base64Std(r.recordkey));
  out.push_back('}');
  return out;
}

util::Error DecodeMdownloadRecord(std::string_view json, MdownloadRecord& r) {
  // Starting from the current values of `r` is what lets absent keys keep them. The key is encoded
  // here so that an absent Recordkey decodes back to the same bytes.
  MdownloadWire w{r.vault, r.archive, r.block_list, Base64Std(r.recordkey)};
  if (util::Error err = util::json::Unmarshal(json, w)) return err;
  std::string key;
  if (util::Error err = util::Base64StdDecode(w.recordkey, key)) return err;
  r = MdownloadRecord{std::move(w.vault), std::move(w.archive), std::move(w.block_list), std::move(key)};
  return {};
}

MdownloadRecordMgr::MdownloadRecordMgr(std::string db_dir, util::Reporter& report)
    : RecordMgr<MdownloadRecordCodec>(std::move(db_dir), report) {}

std::string MdownloadRecordMgr::MdownloadRecordKey(std::string_view vault, std::string_view archive,
                                                   std::string_view local_path) {
  std::string key;
  key.reserve(vault.size() + archive.size() + local_path.size() + 2);
  key.append(vault).append("|").append(archive).append("|").append(local_path);
  return key;
}

util::Error MdownloadRecordMgr::FetchMdownloadProgress(std::string_view vault, std::string_view archive,
                                                       std::string_view local_path, MdownloadRecord& out) {
  return Fetch(MdownloadRecordKey(vault, archive, local_path), out);
}

util::Error MdownloadRecordMgr::LoadResumeInfo(std::string_view vault, std::string_view archive,
                                               const std::string& local_path, std::vector<int64_t>& blocks) {
  blocks.clear();
  // A download whose local file is gone cannot resume into it, whatever the
  // store says. The platform layer reads the name as UTF-8 on every system.
  platform::FileStatus st;
  if (util::Error err = platform::Stat(local_path, /*follow=*/false, st)) return err;
  MdownloadRecord rec;
  if (util::Error err = FetchMdownloadProgress(vault, archive, local_path, rec)) return err;
  blocks = std::move(rec.block_list);
  return {};
}

util::Error MdownloadRecordMgr::RecordMdownloadProgress(std::string_view vault, std::string_view archive,
                                                        std::string_view local_path,
                                                        const std::vector<int64_t>& blocks) {
  RecordDb* db = nullptr;
  if (util::Error err = GetInitedWriteDb(db)) return err;
  std::string key = MdownloadRecordKey(vault, archive, local_path);
  // The vault and archive passed in are defaults that stored values replace. The read may miss a
  // write still in the queue, but the block list does not depend on it, being replaced whole
  // below: stored [1,2] and `blocks` {1,2,3} give [1,2,3].
  MdownloadRecord rec{std::string(vault), std::string(archive), {}, key};
  if (util::Error err = OverlayStored(key, rec)) return err;
  // The record goes back under the key it was read from, whatever key text
  // the stored value carried.
  rec.recordkey = std::move(key);
  rec.block_list = blocks;
  return QueueWrite(std::move(rec));
}

util::Error MdownloadRecordMgr::DeleteMdownloadRecord(std::string_view vault, std::string_view archive,
                                                      std::string_view local_path) {
  return QueueDelete(MdownloadRecordKey(vault, archive, local_path));
}

}  // namespace state
