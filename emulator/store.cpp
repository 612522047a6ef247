#include "store.h"

#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <utility>
#include <nlohmann/json.hpp>

#include "codec.h"
#include "etag.h"
#include "platform/fs.h"
#include "util/clock.h"
#include "util/strings.h"

namespace emu {

using Json = nlohmann::json;

namespace {

// Record keys. A NUL separates the parts: vault names never hold one, so all
// archives of a vault share one key prefix and sort by name.
const std::string kVaultPrefix("v\0", 2);
const std::string kArchivePrefix("a\0", 2);
const std::string kUploadPrefix("u\0", 2);
const std::string kPartPrefix("p\0", 2);

std::string VaultKey(const std::string& name) { return kVaultPrefix + name; }
std::string ArchiveBase(const std::string& vault) { return kArchivePrefix + vault + '\0'; }
std::string ArchiveKey(const std::string& vault, const std::string& name) { return ArchiveBase(vault) + name; }
std::string UploadKey(const std::string& id) { return kUploadPrefix + id; }
std::string PartBase(const std::string& id) { return kPartPrefix + id + '\0'; }
std::string PartKey(const std::string& id, int64_t n) {
  char num[24];
  std::snprintf(num, sizeof num, "%010lld", static_cast<long long>(n));
  return PartBase(id) + num;
}

std::string FromHex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
std::string ToHex(const std::string& s) { return util::HexLower(s); }

// Record values are JSON objects, written field by field in key order (the
// text a JSON library gives the same object, without building one).
class RecordText {
 public:
  RecordText& Str(std::string_view key, std::string_view value) {
    Key(key);
    AppendJsonString(text_, value);
    return *this;
  }
  RecordText& Num(std::string_view key, int64_t value) {
    Key(key);
    text_ += std::to_string(value);
    return *this;
  }
  RecordText& Bool(std::string_view key, bool value) {
    Key(key);
    text_ += value ? "true" : "false";
    return *this;
  }
  std::string Done() {
    text_ += '}';
    return std::move(text_);
  }

 private:
  void Key(std::string_view key) {
    text_ += text_.size() == 1 ? "\"" : ",\"";
    text_.append(key.data(), key.size());
    text_ += "\":";
  }
  std::string text_ = "{";
};

std::string EncodeVault(const VaultRecord& v) {
  return RecordText()
      .Num("created", v.created)
      .Str("id", v.id)
      .Num("modified", v.modified)
      .Str("owner", v.owner)
      .Str("type", v.type)
      .Done();
}
bool DecodeVault(const std::string& name, const std::string& value, VaultRecord& v) {
  auto j = Json::parse(value, nullptr, false);
  if (j.is_discarded()) return false;
  v.name = name;
  v.id = j.value("id", "");
  v.type = j.value("type", "");
  v.owner = j.value("owner", "");
  v.created = j.value("created", int64_t{0});
  v.modified = j.value("modified", int64_t{0});
  return true;
}

std::string EncodeArchive(const ArchiveRecord& a) {
  return RecordText()
      .Bool("activated", a.activated)
      .Num("activated_ms", a.activated_ms)
      .Str("blob", a.blob)
      .Num("created", a.created)
      .Str("etag", a.etag)
      .Str("mime", a.mime)
      .Num("modified", a.modified)
      .Num("size", a.size)
      .Done();
}
bool DecodeArchive(const std::string& vault, const std::string& name, const std::string& value, ArchiveRecord& a) {
  auto j = Json::parse(value, nullptr, false);
  if (j.is_discarded()) return false;
  a.vault = vault;
  a.name = name;
  a.etag = j.value("etag", "");
  a.mime = j.value("mime", "");
  a.blob = j.value("blob", "");
  a.size = j.value("size", int64_t{0});
  a.created = j.value("created", int64_t{0});
  a.modified = j.value("modified", int64_t{0});
  a.activated = j.value("activated", false);
  a.activated_ms = j.value("activated_ms", int64_t{0});
  return true;
}

std::string EncodeUpload(const UploadRecord& u) {
  // Archive names are arbitrary bytes: keep them in hex inside the value.
  return RecordText()
      .Str("archive_hex", ToHex(u.archive))
      .Num("blk_size", u.blk_size)
      .Num("created", u.created)
      .Str("vault", u.vault)
      .Done();
}
bool DecodeUpload(const std::string& id, const std::string& value, UploadRecord& u) {
  auto j = Json::parse(value, nullptr, false);
  if (j.is_discarded()) return false;
  u.id = id;
  u.vault = j.value("vault", "");
  u.archive = FromHex(j.value("archive_hex", ""));
  u.blk_size = j.value("blk_size", int64_t{0});
  u.created = j.value("created", int64_t{0});
  return true;
}

std::string EncodePart(const PartRecord& p) {
  return RecordText()
      .Str("blob", p.blob)
      .Str("digest", ToHex(p.digest))
      .Str("etag", p.etag)
      .Num("number", p.number)
      .Num("size", p.size)
      .Done();
}
bool DecodePart(const std::string& value, PartRecord& p) {
  auto j = Json::parse(value, nullptr, false);
  if (j.is_discarded()) return false;
  p.number = j.value("number", int64_t{0});
  p.size = j.value("size", int64_t{0});
  p.etag = j.value("etag", "");
  p.digest = FromHex(j.value("digest", ""));
  p.blob = j.value("blob", "");
  return true;
}

StoreResult Fail(StoreCode c, std::string msg) { return {c, std::move(msg)}; }

}  // namespace

// Group commit of a folder's fsync. A caller that renamed a file into the
// folder calls sync(), which returns once an fsync that began after the call
// was made has completed: that fsync covers the caller's rename. Callers that
// arrive while an fsync runs all wait for the next one, which one of them
// runs, so N bodies committed at the same time cost about two folder syncs
// instead of N.
class Store::DirSync {
 public:
  explicit DirSync(std::string path) : path_(std::move(path)), next_(std::make_shared<Round>()) {}

  util::Error Sync() {
    std::unique_lock<std::mutex> lock(mu_);
    std::shared_ptr<Round> mine = next_;  // not begun yet: it will cover this caller
    for (;;) {
      if (mine->done) return mine->error;
      if (!running_) {
        running_ = true;
        next_ = std::make_shared<Round>();
        lock.unlock();
        util::Error err = platform::SyncDir(path_);
        lock.lock();
        mine->error = err;
        mine->done = true;
        running_ = false;
        cv_.notify_all();
        return err;
      }
      cv_.wait(lock);
    }
  }

 private:
  struct Round {
    bool done = false;
    util::Error error;
  };

  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;         // protected by mu_
  std::shared_ptr<Round> next_;  // protected by mu_; the round that begins next
};

Store::Store() = default;
Store::~Store() = default;

util::Error Store::Open(const std::string& dir, const StoreOptions& options) {
  dir_ = dir;
  options_ = options;
  objects_sync_ = std::make_unique<DirSync>(dir + "/objects");
  parts_sync_ = std::make_unique<DirSync>(dir + "/parts");
  for (const char* sub : {"meta", "objects", "parts", "tmp"}) {
    if (auto err = platform::MakeDirs(dir + "/" + sub))
      return util::Error("cannot create data folder: " + err.Message());
  }
  // The sub-folders' own names must outlast a crash for what they hold to.
  if (options_.sync) (void)platform::SyncDir(dir);
  leveldb::Options opts;
  opts.create_if_missing = true;
  // Most reads of a new upload's records look for keys that are not there
  // (a first part, a new archive name): a filter per table answers those
  // without searching each table.
  filter_policy_.reset(leveldb::NewBloomFilterPolicy(10));
  opts.filter_policy = filter_policy_.get();
  leveldb::DB* db = nullptr;
  auto st = leveldb::DB::Open(opts, dir + "/meta", &db);
  if (!st.ok()) return util::Error("cannot open the metadata store in " + dir + "/meta: " + st.ToString());
  db_.reset(db);

  // Bodies still being received when the process ended are incomplete.
  std::vector<platform::DirEntry> entries;
  if (!platform::ReadDir(dir + "/tmp", entries)) {
    for (const auto& e : entries) (void)platform::RemoveTree(dir + "/tmp/" + e.name);
  }

  // Body files that no record names were left by a crash between the rename
  // and the record write (or between the record change and the unlink).
  std::set<std::string> objects, parts;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(kArchivePrefix); it->Valid() && it->key().starts_with(kArchivePrefix); it->Next()) {
    ArchiveRecord a;
    if (DecodeArchive("", "", it->value().ToString(), a)) objects.insert(a.blob);
  }
  for (it->Seek(kUploadPrefix); it->Valid() && it->key().starts_with(kUploadPrefix); it->Next())
    parts.insert(it->key().ToString().substr(kUploadPrefix.size()));
  for (it->Seek(kPartPrefix); it->Valid() && it->key().starts_with(kPartPrefix); it->Next()) {
    PartRecord p;
    if (DecodePart(it->value().ToString(), p) && !p.blob.empty()) parts.insert(p.blob);
  }
  for (auto [sub, keep] : {std::pair{"objects", &objects}, std::pair{"parts", &parts}}) {
    const std::string folder = dir + "/" + sub;
    if (platform::ReadDir(folder, entries)) continue;
    for (const auto& e : entries) {
      if (!keep->count(e.name)) (void)platform::RemoveFile(folder + "/" + e.name);
    }
  }
  return {};
}

std::string Store::NewTempPath() const { return dir_ + "/tmp/" + RandomHex(16); }

util::Error Store::SyncBody(platform::WriteFile& file) const {
  if (!options_.sync) return {};
  if (auto err = file.SyncData()) return util::Error("cannot sync the body to disk: " + err.Message());
  return {};
}

void Store::RemoveFile(const std::string& path) const {
  if (!path.empty()) (void)platform::RemoveFile(path);
}

util::Error Store::MoveInto(const std::string& temp_path, const std::string& final_path, DirSync& dir,
                            const char* what) {
  if (auto err = platform::Rename(temp_path, final_path)) {
    RemoveFile(temp_path);
    return util::Error(std::string("cannot store the ") + what + ": " + err.Message());
  }
  if (options_.sync) {
    if (auto err = dir.Sync()) {
      // The name may not survive a crash: no record may point at it.
      RemoveFile(final_path);
      return util::Error(std::string("cannot store the ") + what + ": " + err.Message());
    }
  }
  return {};
}

util::Error Store::LinkInto(const std::string& path, const std::string& final_path, DirSync& dir, const char* what) {
  if (auto err = platform::HardLink(path, final_path))
    return util::Error(std::string("cannot store the ") + what + ": " + err.Message());
  if (options_.sync) {
    if (auto err = dir.Sync()) {
      RemoveFile(final_path);
      return util::Error(std::string("cannot store the ") + what + ": " + err.Message());
    }
  }
  return {};
}

void Store::RemoveUploadFiles(const std::string& id, const std::vector<PartRecord>& parts) const {
  RemoveFile(UploadBodyPath(id));
  for (const auto& p : parts) {
    if (!p.blob.empty()) RemoveFile(PartPath(p.blob));
  }
}

StoreResult Store::PutSync(const std::string& key, const std::string& value) {
  leveldb::WriteBatch batch;
  batch.Put(key, value);
  return WriteSync(batch);
}

StoreResult Store::WriteSync(leveldb::WriteBatch& batch) {
  leveldb::WriteOptions wo;
  wo.sync = options_.sync;
  auto st = db_->Write(wo, &batch);
  if (!st.ok()) return Fail(StoreCode::kInternal, "metadata write failed: " + st.ToString());
  return {};
}

bool Store::GetLocked(const std::string& key, std::string& value) {
  return db_->Get(leveldb::ReadOptions(), key, &value).ok();
}

bool Store::VaultLocked(const std::string& name, VaultRecord* out) {
  {
    std::lock_guard<std::mutex> lock(vaults_mu_);
    if (auto it = vaults_.find(name); it != vaults_.end()) {
      if (out != nullptr) *out = it->second;
      return true;
    }
  }
  std::string value;
  if (!GetLocked(VaultKey(name), value)) return false;
  VaultRecord v;
  if (!DecodeVault(name, value, v)) return out == nullptr;
  if (out != nullptr) *out = v;
  KeepVaultLocked(std::move(v));
  return true;
}

void Store::KeepVaultLocked(VaultRecord v) {
  std::lock_guard<std::mutex> lock(vaults_mu_);
  if (vaults_.size() >= options_.max_cached_vaults) vaults_.clear();
  std::string name = v.name;
  vaults_.insert_or_assign(std::move(name), std::move(v));
}

Store::CachedUpload* Store::UploadLocked(const std::string& id) {
  if (auto it = uploads_.find(id); it != uploads_.end()) return &it->second;
  std::string value;
  CachedUpload entry;
  if (!GetLocked(UploadKey(id), value) || !DecodeUpload(id, value, entry.record)) return nullptr;
  KeepUploadLocked(std::move(entry));
  return &uploads_.find(id)->second;
}

void Store::KeepUploadLocked(CachedUpload entry) {
  if (uploads_.size() >= options_.max_cached_uploads) {
    uploads_.clear();
    cached_parts_ = 0;
  }
  cached_parts_ += entry.parts.size();
  std::string id = entry.record.id;
  uploads_.insert_or_assign(std::move(id), std::move(entry));
}

void Store::ForgetUploadLocked(const std::string& id) {
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return;
  cached_parts_ -= it->second.parts.size();
  uploads_.erase(it);
}

void Store::KeepPartLocked(const std::string& id, const PartRecord& part) {
  auto it = uploads_.find(id);
  if (it == uploads_.end() || !it->second.parts_known) return;
  CachedUpload& u = it->second;
  auto [pos, added] = u.parts.insert_or_assign(part.number, part);
  if (added) ++cached_parts_;
  if (cached_parts_ > options_.max_cached_parts) {
    // Over the budget: this upload's parts are read from the database.
    cached_parts_ -= u.parts.size();
    u.parts.clear();
    u.parts_known = false;
  }
}

// ---- vaults ----

StoreResult Store::CreateVault(const std::string& owner, const std::string& name, const std::string& type,
                               VaultRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (VaultLocked(name, nullptr)) return Fail(StoreCode::kExists, "vault [" + name + "] already exists");
  out.name = name;
  out.id = "vault-" + RandomHex(8);
  out.type = type;
  out.owner = owner;
  out.created = out.modified = util::UnixNow();
  StoreResult r = PutSync(VaultKey(name), EncodeVault(out));
  if (r.Ok()) {
    KeepVaultLocked(out);
  }
  return r;
}

StoreResult Store::DeleteVault(const std::string& name) {
  std::vector<std::pair<std::string, std::vector<PartRecord>>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!VaultLocked(name, nullptr)) return Fail(StoreCode::kNotFound, "vault [" + name + "] not found");
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    std::string base = ArchiveBase(name);
    it->Seek(base);
    if (it->Valid() && it->key().starts_with(base))
      return Fail(StoreCode::kNotEmpty, "vault [" + name + "] is not empty: delete its archives first");
    leveldb::WriteBatch batch;
    batch.Delete(VaultKey(name));
    // Unfinished uploads die with their vault: nothing could finish them.
    for (it->Seek(kUploadPrefix); it->Valid() && it->key().starts_with(kUploadPrefix); it->Next()) {
      UploadRecord u;
      std::string id = it->key().ToString().substr(kUploadPrefix.size());
      if (!DecodeUpload(id, it->value().ToString(), u) || u.vault != name) continue;
      if (finishing_.count(id))
        return Fail(StoreCode::kConflict, "vault [" + name + "] has an upload being finished; retry later");
      batch.Delete(it->key());
      std::vector<PartRecord> parts = PartsLocked(id);
      for (const auto& p : parts) batch.Delete(PartKey(id, p.number));
      dropped.emplace_back(id, std::move(parts));
    }
    // The memory copies go whatever the write's outcome: a failed write
    // leaves the database's state to be read again.
    {
      std::lock_guard<std::mutex> vaults_lock(vaults_mu_);
      vaults_.erase(name);
    }
    for (const auto& d : dropped) ForgetUploadLocked(d.first);
    if (auto r = WriteSync(batch); !r.Ok()) return r;
  }
  // A part still being received writes on into the unlinked file; its
  // commit finds no upload.
  for (const auto& [id, parts] : dropped) RemoveUploadFiles(id, parts);
  return {};
}

StoreResult Store::GetVault(const std::string& name, VaultRecord& out) {
  {
    std::lock_guard<std::mutex> lock(vaults_mu_);
    if (auto it = vaults_.find(name); it != vaults_.end()) {
      out = it->second;
      return {};
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!VaultLocked(name, &out)) return Fail(StoreCode::kNotFound, "vault [" + name + "] not found");
  return {};
}

std::vector<VaultRecord> Store::ListVaults(const std::string& account, int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<VaultRecord> out;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  int64_t index = 0;
  for (it->Seek(kVaultPrefix); it->Valid() && it->key().starts_with(kVaultPrefix); it->Next()) {
    VaultRecord v;
    if (!DecodeVault(it->key().ToString().substr(kVaultPrefix.size()), it->value().ToString(), v)) continue;
    if (!v.UsableBy(account)) continue;
    if (index++ < offset) continue;
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(std::move(v));
  }
  return out;
}

// ---- archives ----

StoreResult Store::GetArchive(const std::string& vault, const std::string& name, ArchiveRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string value;
  if (!GetLocked(ArchiveKey(vault, name), value) || !DecodeArchive(vault, name, value, out))
    return Fail(StoreCode::kNotFound, "archive [" + name + "] not found in vault [" + vault + "]");
  return {};
}

StoreResult Store::ListArchives(const std::string& vault, const std::string& marker, const std::string& prefix,
                                int64_t limit, std::vector<ArchiveRecord>& out, std::string& next_marker) {
  std::lock_guard<std::mutex> lock(mu_);
  next_marker.clear();
  std::string base = ArchiveBase(vault);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  // Start at the later of the first name after the marker and the prefix.
  std::string start = std::max(marker, prefix);
  it->Seek(base + start);
  for (; it->Valid() && it->key().starts_with(base + prefix); it->Next()) {
    std::string name = it->key().ToString().substr(base.size());
    if (!marker.empty() && name <= marker) continue;
    if (static_cast<int64_t>(out.size()) >= limit) {
      next_marker = out.back().name;
      break;
    }
    ArchiveRecord a;
    if (DecodeArchive(vault, name, it->value().ToString(), a)) out.push_back(std::move(a));
  }
  return {};
}

std::vector<ArchiveRecord> Store::AllArchives(const std::string& vault) {
  std::vector<ArchiveRecord> out;
  std::string next;
  ListArchives(vault, "", "", INT64_MAX, out, next);
  return out;
}

StoreResult Store::DeleteArchive(const std::string& vault, const std::string& name) {
  ArchiveRecord a;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string value;
    if (!GetLocked(ArchiveKey(vault, name), value) || !DecodeArchive(vault, name, value, a))
      return Fail(StoreCode::kNotFound, "archive [" + name + "] not found in vault [" + vault + "]");
    leveldb::WriteBatch batch;
    batch.Delete(ArchiveKey(vault, name));
    if (auto r = WriteSync(batch); !r.Ok()) return r;
  }
  // Readers that already opened the body keep reading it; the space is freed
  // when they close it.
  RemoveFile(ObjectPath(a.blob));
  return {};
}

StoreResult Store::ActivateArchive(const std::string& vault, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string value;
  ArchiveRecord a;
  if (!GetLocked(ArchiveKey(vault, name), value) || !DecodeArchive(vault, name, value, a))
    return Fail(StoreCode::kNotFound, "archive [" + name + "] not found in vault [" + vault + "]");
  if (a.activated) return {};
  a.activated = true;
  a.activated_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return PutSync(ArchiveKey(vault, name), EncodeArchive(a));
}

StoreResult Store::CommitArchive(const std::string& vault, const std::string& name, const std::string& temp_path,
                                 int64_t size, const std::string& etag, const std::string& mime, ArchiveRecord& out) {
  std::string blob = RandomHex(16);
  std::string old_blob;
  // The body gets its final name before the lock is taken, so that the
  // folder syncs of concurrent uploads can be shared. A name that no record
  // ends up pointing at is removed here, or at start after a crash.
  if (auto err = MoveInto(temp_path, ObjectPath(blob), *objects_sync_, "archive body"))
    return Fail(StoreCode::kInternal, err.Message());
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!VaultLocked(vault, nullptr)) {
      RemoveFile(ObjectPath(blob));
      return Fail(StoreCode::kNotFound, "vault [" + vault + "] not found");
    }
    std::string value;
    ArchiveRecord old;
    int64_t now = util::UnixNow();
    out = ArchiveRecord{};
    out.vault = vault;
    out.name = name;
    out.created = now;
    if (GetLocked(ArchiveKey(vault, name), value) && DecodeArchive(vault, name, value, old)) {
      old_blob = old.blob;
      out.created = old.created;  // a replaced archive keeps its creation time
    }
    out.etag = etag;
    out.mime = mime;
    out.blob = blob;
    out.size = size;
    out.modified = now;
    out.activated = false;  // new content starts cold
    auto r = PutSync(ArchiveKey(vault, name), EncodeArchive(out));
    if (!r.Ok()) {
      RemoveFile(ObjectPath(blob));
      return r;
    }
  }
  if (!old_blob.empty()) RemoveFile(ObjectPath(old_blob));
  return {};
}

// ---- multipart uploads ----

StoreResult Store::InitUpload(const std::string& vault, const std::string& archive, int64_t blk_size,
                              UploadRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!VaultLocked(vault, nullptr)) return Fail(StoreCode::kNotFound, "vault [" + vault + "] not found");
  out.id = RandomHex(16);
  out.vault = vault;
  out.archive = archive;
  out.blk_size = blk_size;
  out.created = util::UnixNow();
  StoreResult r = PutSync(UploadKey(out.id), EncodeUpload(out));
  if (r.Ok()) {
    // A new upload has no parts: all of them are known from here on.
    CachedUpload entry;
    entry.record = out;
    entry.parts_known = true;
    KeepUploadLocked(std::move(entry));
  }
  return r;
}

StoreResult Store::GetUpload(const std::string& id, const std::string& vault, const std::string& archive,
                             UploadRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  const CachedUpload* u = id.empty() ? nullptr : UploadLocked(id);
  if (u == nullptr || u->record.vault != vault || u->record.archive != archive)
    return Fail(StoreCode::kNotFound,
                "upload id [" + id + "] not found for archive [" + archive + "] in vault [" + vault + "]");
  out = u->record;
  return {};
}

std::vector<PartRecord> Store::PartsLocked(const std::string& id) {
  std::vector<PartRecord> out;
  std::string base = PartBase(id);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(base); it->Valid() && it->key().starts_with(base); it->Next()) {
    PartRecord p;
    if (DecodePart(it->value().ToString(), p)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<PartRecord> Store::PartsOf(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  return PartsLocked(id);
}

PartSlot::~PartSlot() {
  (void)file_.Close();
  if (store_ != nullptr) store_->ReleasePart(*this);
}

void Store::ReleasePart(const PartSlot& slot) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = receiving_.find(slot.id_);
    if (it == receiving_.end()) return;
    it->second.erase(slot.number_);
    if (it->second.empty()) receiving_.erase(it);
  }
  received_.notify_all();
}

bool Store::PartBusyLocked(const std::string& id, int64_t number) const {
  auto it = receiving_.find(id);
  if (it == receiving_.end()) return false;
  return number < 0 || it->second.count(number) > 0;
}

StoreResult Store::OpenPart(const std::string& id, const std::string& vault, const std::string& archive, int64_t number,
                            std::unique_ptr<PartSlot>& out) {
  std::unique_ptr<PartSlot> slot(new PartSlot());
  std::string old_blob;
  bool name_unsynced = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The same part still being received by another request (a send the
    // client gave up whose connection the server has not seen end yet)
    // is waited for: its bytes and these must not mix.
    if (!received_.wait_for(lock, kReceivingWait, [&] { return !PartBusyLocked(id, number); }))
      return Fail(StoreCode::kInternal, "part " + std::to_string(number) + " of upload id [" + id +
                                            "] is still being received by another request; send it again later");
    CachedUpload* cached = UploadLocked(id);
    if (cached == nullptr || cached->record.vault != vault || cached->record.archive != archive)
      return Fail(StoreCode::kNotFound,
                  "upload id [" + id + "] not found for archive [" + archive + "] in vault [" + vault + "]");
    const int64_t blk_size = cached->record.blk_size;
    if (finishing_.count(id))
      return Fail(StoreCode::kConflict, "upload id [" + id + "] is being finished; no more parts are accepted");
    // Parts would overlap in the body file.
    if (blk_size <= 0) return Fail(StoreCode::kInternal, "upload id [" + id + "] has no part size in its record");
    // Opened under the lock: a vault deletion that removes the file either
    // comes before (no upload: refused above) or after (the file it removes
    // is this one).
    bool created = false;
    if (auto err = platform::WriteFile::OpenForUpdate(UploadBodyPath(id), 0644, slot->file_, &created))
      return Fail(StoreCode::kInternal, "cannot open the upload's body: " + err.Message());
    if (created && options_.sync) unsynced_names_.insert(id);
    // A part sent again: its bytes are about to change, so its record goes
    // first. Should this send fail, the part is missing, not wrong.
    PartRecord old;
    bool had_part = false;
    if (cached->parts_known) {
      if (auto it = cached->parts.find(number); it != cached->parts.end()) {
        old = it->second;
        had_part = true;
      }
    } else {
      std::string value;
      had_part = GetLocked(PartKey(id, number), value) && DecodePart(value, old);
    }
    if (had_part) {
      leveldb::WriteBatch batch;
      batch.Delete(PartKey(id, number));
      StoreResult r = WriteSync(batch);
      if (cached->parts_known && cached->parts.erase(number) > 0) --cached_parts_;
      if (!r.Ok()) {
        ForgetUploadLocked(id);
        return r;
      }
      old_blob = old.blob;
    }
    slot->store_ = this;
    slot->id_ = id;
    slot->number_ = number;
    slot->offset_ = number * blk_size;
    receiving_[id].insert(number);
    name_unsynced = unsynced_names_.count(id) > 0;
  }
  if (!old_blob.empty()) RemoveFile(PartPath(old_blob));
  // A new file's name must outlast a crash before a record relies on it;
  // every part that finds the name not yet synced waits for a folder sync
  // that began after it looked (one sync serves all of them).
  if (name_unsynced) {
    if (auto err = parts_sync_->Sync())
      return Fail(StoreCode::kInternal, "cannot store the part body: " + err.Message());
    std::lock_guard<std::mutex> lock(mu_);
    unsynced_names_.erase(id);
  }
  out = std::move(slot);
  return {};
}

StoreResult Store::CommitPart(PartSlot& slot, const PartRecord& part) {
  if (auto err = SyncBody(slot.File())) return Fail(StoreCode::kInternal, err.Message());
  PartRecord rec = part;
  rec.number = slot.number_;
  rec.blob.clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (UploadLocked(slot.id_) == nullptr) return Fail(StoreCode::kNotFound, "upload id [" + slot.id_ + "] not found");
  StoreResult r = PutSync(PartKey(slot.id_, rec.number), EncodePart(rec));
  if (r.Ok()) KeepPartLocked(slot.id_, rec);
  else ForgetUploadLocked(slot.id_);
  return r;
}

namespace {

// A part's ETag as the finish list names it: quotes and blanks around it
// are not part of it.
std::string BareEtag(std::string_view s) { return std::string(util::Trim(s, "\" \t\r\n")); }

// Appends `len` bytes of `src_fd` from `offset` on to `dst_fd` through a
// buffer, feeding them to `etag`. A source that ends early is an error: the
// part record promised those bytes.
util::Error AppendRangeHashing(platform::WriteFile& dst, const platform::File& src, int64_t offset, int64_t len,
                               EtagBuilder& etag) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(len, 1), 1 << 20)));
  while (len > 0) {
    size_t got = 0;
    if (auto err = src.ReadAt(buf.data(), static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size()))),
                              offset, got))
      return util::Error("cannot read part body: " + err.Message());
    if (got == 0) return util::Error("cannot read part body: it is shorter than its record");
    etag.Update(buf.data(), got);
    if (auto err = dst.Write(std::string_view(buf.data(), got)))
      return util::Error("cannot write archive body: " + err.Message());
    offset += static_cast<int64_t>(got);
    len -= static_cast<int64_t>(got);
  }
  return {};
}

}  // namespace

namespace {

// When every part is in the upload's body file and every part but the last
// is exactly one block, the parts lie end to end in that file, their
// digests are the archive's block digests, and the file cut to length is
// the archive's body.
bool PartsLieEndToEnd(const std::vector<PartRecord>& parts, int64_t blk_size) {
  if (parts.empty() || blk_size != kBlockSize) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if ((!last && parts[i].size != kBlockSize) || parts[i].size == 0 || parts[i].digest.size() != 20 ||
        !parts[i].blob.empty())
      return false;
  }
  return true;
}

}  // namespace

StoreResult Store::ClaimFinish(const std::string& id, const std::string& vault, const std::string& archive,
                               const std::vector<std::string>& etags, std::vector<PartRecord>& parts,
                               int64_t& blk_size) {
  std::unique_lock<std::mutex> lock(mu_);
  // A part being written lands in the body file that becomes the
  // archive's: parts still being received (given up by the client, their
  // connection not yet seen to end) are waited for.
  if (!received_.wait_for(lock, kReceivingWait, [&] { return !PartBusyLocked(id, -1); }))
    return Fail(StoreCode::kInternal,
                "upload id [" + id + "] still has parts being received; send the finish again later");
  const CachedUpload* u = UploadLocked(id);
  if (u == nullptr || u->record.vault != vault || u->record.archive != archive)
    return Fail(StoreCode::kNotFound,
                "upload id [" + id + "] not found for archive [" + archive + "] in vault [" + vault + "]");
  if (finishing_.count(id)) return Fail(StoreCode::kConflict, "upload id [" + id + "] is already being finished");
  blk_size = u->record.blk_size;
  if (u->parts_known) {
    parts.clear();
    parts.reserve(u->parts.size());
    for (const auto& entry : u->parts) parts.push_back(entry.second);
  } else {
    parts = PartsLocked(id);
  }
  // The list must name every stored part, in order, with its ETag.
  if (etags.size() != parts.size())
    return Fail(StoreCode::kBadRequest, "the finish list names " + std::to_string(etags.size()) + " parts but " +
                                            std::to_string(parts.size()) + " parts were uploaded");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].number != static_cast<int64_t>(i))
      return Fail(StoreCode::kBadRequest, "part " + std::to_string(i) + " was not uploaded");
    if (BareEtag(etags[i]) != parts[i].etag)
      return Fail(StoreCode::kBadRequest, "ETag of part " + std::to_string(i) + " does not match: got [" +
                                              BareEtag(etags[i]) + "], stored [" + parts[i].etag + "]");
  }
  finishing_.insert(id);
  return {};
}

util::Error Store::CutUploadBody(const std::string& id, int64_t size) const {
  // Cut off what a part sent longer before, or a part beyond the list that
  // never completed, left behind the last part.
  // Nothing to sync: the file need not be opened (should the cut fail, the
  // steps below say why).
  platform::WriteFile body;
  if (auto err = platform::WriteFile::OpenExisting(UploadBodyPath(id), body))
    return util::Error("cannot open the upload's body: " + err.Message());
  if (auto err = body.Truncate(size)) return util::Error("cannot cut the upload's body to length: " + err.Message());
  return SyncBody(body);
}

util::Error Store::CopyPartsHashing(const std::string& id, const std::vector<PartRecord>& parts, int64_t blk_size,
                                    platform::WriteFile& dst, std::string& etag) const {
  EtagBuilder builder;
  platform::File upload_body;  // opened for the first part that is in it
  util::Error err;
  for (const auto& p : parts) {
    platform::File own;  // a part in a file of its own
    const bool in_body = p.blob.empty();
    if (in_body && !upload_body.IsOpen()) err = platform::File::Open(UploadBodyPath(id), upload_body);
    if (!in_body) err = platform::File::Open(PartPath(p.blob), own);
    if (err) {
      err = util::Error("cannot open part body: " + err.Message());
      break;
    }
    err = AppendRangeHashing(dst, in_body ? upload_body : own, in_body ? p.number * blk_size : 0, p.size, builder);
    if (err) break;
  }
  etag = builder.Finish();
  return err;
}

util::Error Store::MakeArchiveBody(const std::string& id, const std::vector<PartRecord>& parts, int64_t blk_size,
                                   const std::string& blob, std::string& etag, int64_t& size) {
  size = 0;
  std::vector<std::string> digests;
  for (const auto& p : parts) {
    size += p.size;
    digests.push_back(p.digest);
  }
  if (PartsLieEndToEnd(parts, blk_size)) {
    etag = EtagBuilder::FromBlocks(size, digests);
    util::Error err = CutUploadBody(id, size);
    // A second name, not a rename: should the record below not be written
    // (or the process end before it), the upload keeps its parts.
    if (!err) err = LinkInto(UploadBodyPath(id), ObjectPath(blob), *objects_sync_, "archive body");
    return err;
  }
  // Otherwise the parts are copied into a new body and hashed on the way.
  const std::string temp = NewTempPath();
  platform::WriteFile body;
  if (auto err = platform::WriteFile::CreateNew(temp, 0644, body))
    return util::Error("cannot create archive body: " + err.Message());
  util::Error err = CopyPartsHashing(id, parts, blk_size, body, etag);
  if (!err) err = SyncBody(body);
  if (auto close_err = body.Close(); !err && close_err)
    err = util::Error("cannot write archive body: " + close_err.Message());
  if (err) {
    RemoveFile(temp);
    return err;
  }
  return MoveInto(temp, ObjectPath(blob), *objects_sync_, "archive body");
}

StoreResult Store::RecordArchive(const std::string& id, const std::string& vault, const std::string& archive,
                                 const std::vector<PartRecord>& parts, const std::string& etag, const std::string& mime,
                                 const std::string& blob, int64_t size, ArchiveRecord& out, std::string& old_blob) {
  std::lock_guard<std::mutex> lock(mu_);
  finishing_.erase(id);
  if (!VaultLocked(vault, nullptr)) {
    RemoveFile(ObjectPath(blob));
    return Fail(StoreCode::kNotFound, "vault [" + vault + "] not found");
  }
  if (UploadLocked(id) == nullptr) {
    RemoveFile(ObjectPath(blob));
    return Fail(StoreCode::kNotFound, "upload id [" + id + "] not found");
  }
  std::string value;
  int64_t now = util::UnixNow();
  out = ArchiveRecord{};
  out.vault = vault;
  out.name = archive;
  out.created = now;
  ArchiveRecord old;
  if (GetLocked(ArchiveKey(vault, archive), value) && DecodeArchive(vault, archive, value, old)) {
    old_blob = old.blob;
    out.created = old.created;
  }
  out.etag = etag;
  out.mime = mime;
  out.blob = blob;
  out.size = size;
  out.modified = now;
  out.activated = false;
  leveldb::WriteBatch batch;
  batch.Put(ArchiveKey(vault, archive), EncodeArchive(out));
  batch.Delete(UploadKey(id));
  for (const auto& p : parts) batch.Delete(PartKey(id, p.number));
  StoreResult r = WriteSync(batch);
  ForgetUploadLocked(id);
  if (!r.Ok()) {
    RemoveFile(ObjectPath(blob));
    return r;
  }
  unsynced_names_.erase(id);
  return {};
}

StoreResult Store::FinishUpload(const std::string& id, const std::string& vault, const std::string& archive,
                                const std::vector<std::string>& etags, const std::string& mime, ArchiveRecord& out) {
  std::vector<PartRecord> parts;
  int64_t blk_size = 0;
  if (StoreResult r = ClaimFinish(id, vault, archive, etags, parts, blk_size); !r.Ok()) return r;

  const std::string blob = RandomHex(16);
  std::string etag;
  int64_t size = 0;
  if (util::Error err = MakeArchiveBody(id, parts, blk_size, blob, etag, size)) {
    std::lock_guard<std::mutex> lock(mu_);
    finishing_.erase(id);
    return Fail(StoreCode::kInternal, err.Message());
  }

  std::string old_blob;
  if (StoreResult r = RecordArchive(id, vault, archive, parts, etag, mime, blob, size, out, old_blob); !r.Ok())
    return r;
  if (!old_blob.empty()) RemoveFile(ObjectPath(old_blob));
  RemoveUploadFiles(id, parts);
  return {};
}

}  // namespace emu
