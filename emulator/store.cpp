#include "store.h"

#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <nlohmann/json.hpp>

#include "codec.h"
#include "etag.h"
#include "util/strings.h"

namespace emu {

namespace fs = std::filesystem;
using json = nlohmann::json;

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Record keys. A NUL separates the parts: vault names never hold one, so all
// archives of a vault share one key prefix and sort by name.
const std::string kVaultPrefix("v\0", 2);
const std::string kArchivePrefix("a\0", 2);
const std::string kUploadPrefix("u\0", 2);
const std::string kPartPrefix("p\0", 2);

std::string vault_key(const std::string& name) { return kVaultPrefix + name; }
std::string archive_base(const std::string& vault) { return kArchivePrefix + vault + '\0'; }
std::string archive_key(const std::string& vault, const std::string& name) {
  return archive_base(vault) + name;
}
std::string upload_key(const std::string& id) { return kUploadPrefix + id; }
std::string part_base(const std::string& id) { return kPartPrefix + id + '\0'; }
std::string part_key(const std::string& id, int64_t n) {
  char num[24];
  std::snprintf(num, sizeof num, "%010lld", static_cast<long long>(n));
  return part_base(id) + num;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string from_hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
std::string to_hex(const std::string& s) {
  return util::HexLower(s);
}

std::string encode_vault(const VaultRecord& v) {
  return dump({{"id", v.id}, {"type", v.type}, {"owner", v.owner},
               {"created", v.created}, {"modified", v.modified}});
}
bool decode_vault(const std::string& name, const std::string& value, VaultRecord& v) {
  auto j = json::parse(value, nullptr, false);
  if (j.is_discarded()) return false;
  v.name = name;
  v.id = j.value("id", "");
  v.type = j.value("type", "");
  v.owner = j.value("owner", "");
  v.created = j.value("created", int64_t{0});
  v.modified = j.value("modified", int64_t{0});
  return true;
}

std::string encode_archive(const ArchiveRecord& a) {
  return dump({{"etag", a.etag}, {"mime", a.mime}, {"blob", a.blob}, {"size", a.size},
               {"created", a.created}, {"modified", a.modified}, {"activated", a.activated},
               {"activated_ms", a.activated_ms}});
}
bool decode_archive(const std::string& vault, const std::string& name, const std::string& value,
                    ArchiveRecord& a) {
  auto j = json::parse(value, nullptr, false);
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

std::string encode_upload(const UploadRecord& u) {
  // Archive names are arbitrary bytes: keep them in hex inside the value.
  return dump({{"vault", u.vault}, {"archive_hex", to_hex(u.archive)},
               {"blk_size", u.blk_size}, {"created", u.created}});
}
bool decode_upload(const std::string& id, const std::string& value, UploadRecord& u) {
  auto j = json::parse(value, nullptr, false);
  if (j.is_discarded()) return false;
  u.id = id;
  u.vault = j.value("vault", "");
  u.archive = from_hex(j.value("archive_hex", ""));
  u.blk_size = j.value("blk_size", int64_t{0});
  u.created = j.value("created", int64_t{0});
  return true;
}

std::string encode_part(const PartRecord& p) {
  return dump({{"number", p.number}, {"size", p.size}, {"etag", p.etag},
               {"digest", to_hex(p.digest)}, {"blob", p.blob}});
}
bool decode_part(const std::string& value, PartRecord& p) {
  auto j = json::parse(value, nullptr, false);
  if (j.is_discarded()) return false;
  p.number = j.value("number", int64_t{0});
  p.size = j.value("size", int64_t{0});
  p.etag = j.value("etag", "");
  p.digest = from_hex(j.value("digest", ""));
  p.blob = j.value("blob", "");
  return true;
}

StoreResult fail(StoreCode c, std::string msg) { return {c, std::move(msg)}; }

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

  util::Error sync() {
    std::unique_lock<std::mutex> lock(mu_);
    std::shared_ptr<Round> mine = next_;  // not begun yet: it will cover this caller
    for (;;) {
      if (mine->done) return mine->error;
      if (!running_) {
        running_ = true;
        next_ = std::make_shared<Round>();
        lock.unlock();
        util::Error err = fsync_folder();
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

  util::Error fsync_folder() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return util::Error("cannot open " + path_ + " to sync it: " + std::strerror(errno));
    util::Error err;
    if (::fsync(fd) != 0) err = util::Error("cannot sync " + path_ + ": " + std::strerror(errno));
    ::close(fd);
    return err;
  }

  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;         // protected by mu_
  std::shared_ptr<Round> next_;  // protected by mu_; the round that begins next
};

Store::Store() = default;
Store::~Store() = default;

util::Error Store::open(const std::string& dir, const StoreOptions& options) {
  dir_ = dir;
  options_ = options;
  objects_sync_ = std::make_unique<DirSync>(dir + "/objects");
  parts_sync_ = std::make_unique<DirSync>(dir + "/parts");
  std::error_code ec;
  for (const char* sub : {"meta", "objects", "parts", "tmp"}) {
    fs::create_directories(fs::path(dir) / sub, ec);
    if (ec) return util::Error("cannot create data folder " + (fs::path(dir) / sub).string() + ": " + ec.message());
  }
  if (options_.sync) {
    // The sub-folders' own names must outlast a crash for what they hold to.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  leveldb::Options opts;
  opts.create_if_missing = true;
  leveldb::DB* db = nullptr;
  auto st = leveldb::DB::Open(opts, dir + "/meta", &db);
  if (!st.ok()) return util::Error("cannot open the metadata store in " + dir + "/meta: " + st.ToString());
  db_.reset(db);

  // Bodies still being received when the process ended are incomplete.
  for (const auto& e : fs::directory_iterator(fs::path(dir) / "tmp", ec)) fs::remove_all(e.path(), ec);

  // Body files that no record names were left by a crash between the rename
  // and the record write (or between the record change and the unlink).
  std::set<std::string> objects, parts;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(kArchivePrefix); it->Valid() && it->key().starts_with(kArchivePrefix); it->Next()) {
    ArchiveRecord a;
    if (decode_archive("", "", it->value().ToString(), a)) objects.insert(a.blob);
  }
  for (it->Seek(kUploadPrefix); it->Valid() && it->key().starts_with(kUploadPrefix); it->Next())
    parts.insert(it->key().ToString().substr(kUploadPrefix.size()));
  for (it->Seek(kPartPrefix); it->Valid() && it->key().starts_with(kPartPrefix); it->Next()) {
    PartRecord p;
    if (decode_part(it->value().ToString(), p) && !p.blob.empty()) parts.insert(p.blob);
  }
  for (auto [sub, keep] : {std::pair{"objects", &objects}, std::pair{"parts", &parts}}) {
    for (const auto& e : fs::directory_iterator(fs::path(dir) / sub, ec)) {
      if (!keep->count(e.path().filename().string())) fs::remove(e.path(), ec);
    }
  }
  return {};
}

std::string Store::new_temp_path() const { return dir_ + "/tmp/" + random_hex(16); }

util::Error Store::sync_body(int fd) const {
  // fdatasync also writes the size and block map of a new file: all that is
  // needed to read the data back.
  if (options_.sync && ::fdatasync(fd) != 0)
    return util::Error(std::string("cannot sync the body to disk: ") + std::strerror(errno));
  return {};
}

void Store::remove_file(const std::string& path) const {
  if (!path.empty()) ::unlink(path.c_str());
}

util::Error Store::move_into(const std::string& temp_path, const std::string& final_path,
                             DirSync& dir, const char* what) {
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    std::string msg = std::string("cannot store the ") + what + ": " + std::strerror(errno);
    remove_file(temp_path);
    return util::Error(msg);
  }
  if (options_.sync) {
    if (auto err = dir.sync()) {
      // The name may not survive a crash: no record may point at it.
      remove_file(final_path);
      return util::Error(std::string("cannot store the ") + what + ": " + err.message());
    }
  }
  return {};
}

util::Error Store::link_into(const std::string& path, const std::string& final_path, DirSync& dir,
                             const char* what) {
  if (::link(path.c_str(), final_path.c_str()) != 0)
    return util::Error(std::string("cannot store the ") + what + ": " + std::strerror(errno));
  if (options_.sync) {
    if (auto err = dir.sync()) {
      remove_file(final_path);
      return util::Error(std::string("cannot store the ") + what + ": " + err.message());
    }
  }
  return {};
}

void Store::remove_upload_files(const std::string& id, const std::vector<PartRecord>& parts) const {
  remove_file(upload_body_path(id));
  for (const auto& p : parts) {
    if (!p.blob.empty()) remove_file(part_path(p.blob));
  }
}

StoreResult Store::put_sync(const std::string& key, const std::string& value) {
  leveldb::WriteBatch batch;
  batch.Put(key, value);
  return write_sync(batch);
}

StoreResult Store::write_sync(leveldb::WriteBatch& batch) {
  leveldb::WriteOptions wo;
  wo.sync = options_.sync;
  auto st = db_->Write(wo, &batch);
  if (!st.ok()) return fail(StoreCode::kInternal, "metadata write failed: " + st.ToString());
  return {};
}

bool Store::get_locked(const std::string& key, std::string& value) {
  return db_->Get(leveldb::ReadOptions(), key, &value).ok();
}

// ---- vaults ----

StoreResult Store::create_vault(const std::string& owner, const std::string& name,
                                const std::string& type, VaultRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string value;
  if (get_locked(vault_key(name), value)) return fail(StoreCode::kExists, "vault [" + name + "] already exists");
  out.name = name;
  out.id = "vault-" + random_hex(8);
  out.type = type;
  out.owner = owner;
  out.created = out.modified = unix_now();
  return put_sync(vault_key(name), encode_vault(out));
}

StoreResult Store::delete_vault(const std::string& name) {
  std::vector<std::pair<std::string, std::vector<PartRecord>>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string value;
    if (!get_locked(vault_key(name), value)) return fail(StoreCode::kNotFound, "vault [" + name + "] not found");
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    std::string base = archive_base(name);
    it->Seek(base);
    if (it->Valid() && it->key().starts_with(base))
      return fail(StoreCode::kNotEmpty, "vault [" + name + "] is not empty: delete its archives first");
    leveldb::WriteBatch batch;
    batch.Delete(vault_key(name));
    // Unfinished uploads die with their vault: nothing could finish them.
    for (it->Seek(kUploadPrefix); it->Valid() && it->key().starts_with(kUploadPrefix); it->Next()) {
      UploadRecord u;
      std::string id = it->key().ToString().substr(kUploadPrefix.size());
      if (!decode_upload(id, it->value().ToString(), u) || u.vault != name) continue;
      if (finishing_.count(id))
        return fail(StoreCode::kConflict, "vault [" + name + "] has an upload being finished; retry later");
      batch.Delete(it->key());
      std::vector<PartRecord> parts = parts_locked(id);
      for (const auto& p : parts) batch.Delete(part_key(id, p.number));
      dropped.emplace_back(id, std::move(parts));
    }
    if (auto r = write_sync(batch); !r.ok()) return r;
  }
  // A part still being received writes on into the unlinked file; its
  // commit finds no upload.
  for (const auto& [id, parts] : dropped) remove_upload_files(id, parts);
  return {};
}

StoreResult Store::get_vault(const std::string& name, VaultRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string value;
  if (!get_locked(vault_key(name), value) || !decode_vault(name, value, out))
    return fail(StoreCode::kNotFound, "vault [" + name + "] not found");
  return {};
}

std::vector<VaultRecord> Store::list_vaults(const std::string& account, int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<VaultRecord> out;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  int64_t index = 0;
  for (it->Seek(kVaultPrefix); it->Valid() && it->key().starts_with(kVaultPrefix); it->Next()) {
    VaultRecord v;
    if (!decode_vault(it->key().ToString().substr(kVaultPrefix.size()), it->value().ToString(), v)) continue;
    if (!v.usable_by(account)) continue;
    if (index++ < offset) continue;
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(std::move(v));
  }
  return out;
}

// ---- archives ----

StoreResult Store::get_archive(const std::string& vault, const std::string& name, ArchiveRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string value;
  if (!get_locked(archive_key(vault, name), value) || !decode_archive(vault, name, value, out))
    return fail(StoreCode::kNotFound, "archive [" + name + "] not found in vault [" + vault + "]");
  return {};
}

StoreResult Store::list_archives(const std::string& vault, const std::string& marker,
                                 const std::string& prefix, int64_t limit,
                                 std::vector<ArchiveRecord>& out, std::string& next_marker) {
  std::lock_guard<std::mutex> lock(mu_);
  next_marker.clear();
  std::string base = archive_base(vault);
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
    if (decode_archive(vault, name, it->value().ToString(), a)) out.push_back(std::move(a));
  }
  return {};
}

std::vector<ArchiveRecord> Store::all_archives(const std::string& vault) {
  std::vector<ArchiveRecord> out;
  std::string next;
  list_archives(vault, "", "", INT64_MAX, out, next);
  return out;
}

StoreResult Store::delete_archive(const std::string& vault, const std::string& name) {
  ArchiveRecord a;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string value;
    if (!get_locked(archive_key(vault, name), value) || !decode_archive(vault, name, value, a))
      return fail(StoreCode::kNotFound, "archive [" + name + "] not found in vault [" + vault + "]");
    leveldb::WriteBatch batch;
    batch.Delete(archive_key(vault, name));
    if (auto r = write_sync(batch); !r.ok()) return r;
  }
  // Readers that already opened the body keep reading it; the space is freed
  // when they close it.
  remove_file(object_path(a.blob));
  return {};
}

StoreResult Store::activate_archive(const std::string& vault, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string value;
  ArchiveRecord a;
  if (!get_locked(archive_key(vault, name), value) || !decode_archive(vault, name, value, a))
    return fail(StoreCode::kNotFound, "archive [" + name + "] not found in vault [" + vault + "]");
  if (a.activated) return {};
  a.activated = true;
  a.activated_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return put_sync(archive_key(vault, name), encode_archive(a));
}

StoreResult Store::commit_archive(const std::string& vault, const std::string& name,
                                  const std::string& temp_path, int64_t size,
                                  const std::string& etag, const std::string& mime,
                                  ArchiveRecord& out) {
  std::string blob = random_hex(16);
  std::string old_blob;
  // The body gets its final name before the lock is taken, so that the
  // folder syncs of concurrent uploads can be shared. A name that no record
  // ends up pointing at is removed here, or at start after a crash.
  if (auto err = move_into(temp_path, object_path(blob), *objects_sync_, "archive body"))
    return fail(StoreCode::kInternal, err.message());
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string value;
    if (!get_locked(vault_key(vault), value)) {
      remove_file(object_path(blob));
      return fail(StoreCode::kNotFound, "vault [" + vault + "] not found");
    }
    ArchiveRecord old;
    int64_t now = unix_now();
    out = ArchiveRecord{};
    out.vault = vault;
    out.name = name;
    out.created = now;
    if (get_locked(archive_key(vault, name), value) && decode_archive(vault, name, value, old)) {
      old_blob = old.blob;
      out.created = old.created;  // a replaced archive keeps its creation time
    }
    out.etag = etag;
    out.mime = mime;
    out.blob = blob;
    out.size = size;
    out.modified = now;
    out.activated = false;  // new content starts cold
    auto r = put_sync(archive_key(vault, name), encode_archive(out));
    if (!r.ok()) {
      remove_file(object_path(blob));
      return r;
    }
  }
  if (!old_blob.empty()) remove_file(object_path(old_blob));
  return {};
}

// ---- multipart uploads ----

StoreResult Store::init_upload(const std::string& vault, const std::string& archive,
                               int64_t blk_size, UploadRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string value;
  if (!get_locked(vault_key(vault), value)) return fail(StoreCode::kNotFound, "vault [" + vault + "] not found");
  out.id = random_hex(16);
  out.vault = vault;
  out.archive = archive;
  out.blk_size = blk_size;
  out.created = unix_now();
  return put_sync(upload_key(out.id), encode_upload(out));
}

StoreResult Store::get_upload(const std::string& id, const std::string& vault,
                              const std::string& archive, UploadRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string value;
  if (id.empty() || !get_locked(upload_key(id), value) || !decode_upload(id, value, out) ||
      out.vault != vault || out.archive != archive)
    return fail(StoreCode::kNotFound, "upload id [" + id + "] not found for archive [" + archive +
                                          "] in vault [" + vault + "]");
  return {};
}

std::vector<PartRecord> Store::parts_locked(const std::string& id) {
  std::vector<PartRecord> out;
  std::string base = part_base(id);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(base); it->Valid() && it->key().starts_with(base); it->Next()) {
    PartRecord p;
    if (decode_part(it->value().ToString(), p)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<PartRecord> Store::parts_of(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  return parts_locked(id);
}

PartSlot::~PartSlot() {
  if (fd_ >= 0) ::close(fd_);
  if (store_ != nullptr) store_->release_part(*this);
}

void Store::release_part(const PartSlot& slot) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = receiving_.find(slot.id_);
    if (it == receiving_.end()) return;
    it->second.erase(slot.number_);
    if (it->second.empty()) receiving_.erase(it);
  }
  received_.notify_all();
}

bool Store::part_busy_locked(const std::string& id, int64_t number) const {
  auto it = receiving_.find(id);
  if (it == receiving_.end()) return false;
  return number < 0 || it->second.count(number) > 0;
}

StoreResult Store::open_part(const std::string& id, const std::string& vault, const std::string& archive,
                             int64_t number, std::unique_ptr<PartSlot>& out) {
  std::unique_ptr<PartSlot> slot(new PartSlot());
  std::string old_blob;
  bool name_unsynced = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The same part still being received by another request (a send the
    // client gave up whose connection the server has not seen end yet)
    // is waited for: its bytes and these must not mix.
    if (!received_.wait_for(lock, kReceivingWait, [&] { return !part_busy_locked(id, number); }))
      return fail(StoreCode::kInternal, "part " + std::to_string(number) + " of upload id [" + id +
                                            "] is still being received by another request; send it again later");
    std::string value;
    UploadRecord u;
    if (!get_locked(upload_key(id), value) || !decode_upload(id, value, u) || u.vault != vault ||
        u.archive != archive)
      return fail(StoreCode::kNotFound, "upload id [" + id + "] not found for archive [" + archive +
                                            "] in vault [" + vault + "]");
    if (finishing_.count(id))
      return fail(StoreCode::kConflict, "upload id [" + id + "] is being finished; no more parts are accepted");
    // Parts would overlap in the body file.
    if (u.blk_size <= 0)
      return fail(StoreCode::kInternal, "upload id [" + id + "] has no part size in its record");
    // Opened under the lock: a vault deletion that removes the file either
    // comes before (no upload: refused above) or after (the file it removes
    // is this one).
    std::string path = upload_body_path(id);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0 && options_.sync) unsynced_names_.insert(id);
    }
    if (fd < 0)
      return fail(StoreCode::kInternal, "cannot open the upload's body: " + std::string(std::strerror(errno)));
    slot->fd_ = fd;
    // A part sent again: its bytes are about to change, so its record goes
    // first. Should this send fail, the part is missing, not wrong.
    PartRecord old;
    if (get_locked(part_key(id, number), value) && decode_part(value, old)) {
      leveldb::WriteBatch batch;
      batch.Delete(part_key(id, number));
      if (auto r = write_sync(batch); !r.ok()) return r;
      old_blob = old.blob;
    }
    slot->store_ = this;
    slot->id_ = id;
    slot->number_ = number;
    slot->offset_ = number * u.blk_size;
    receiving_[id].insert(number);
    name_unsynced = unsynced_names_.count(id) > 0;
  }
  if (!old_blob.empty()) remove_file(part_path(old_blob));
  // A new file's name must outlast a crash before a record relies on it;
  // every part that finds the name not yet synced waits for a folder sync
  // that began after it looked (one sync serves all of them).
  if (name_unsynced) {
    if (auto err = parts_sync_->sync())
      return fail(StoreCode::kInternal, "cannot store the part body: " + err.message());
    std::lock_guard<std::mutex> lock(mu_);
    unsynced_names_.erase(id);
  }
  out = std::move(slot);
  return {};
}

StoreResult Store::commit_part(PartSlot& slot, const PartRecord& part) {
  if (auto err = sync_body(slot.fd())) return fail(StoreCode::kInternal, err.message());
  PartRecord rec = part;
  rec.number = slot.number_;
  rec.blob.clear();
  std::lock_guard<std::mutex> lock(mu_);
  std::string value;
  if (!get_locked(upload_key(slot.id_), value))
    return fail(StoreCode::kNotFound, "upload id [" + slot.id_ + "] not found");
  return put_sync(part_key(slot.id_, rec.number), encode_part(rec));
}

namespace {

std::string strip_quotes(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '"' || s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == '"' || s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// Appends `len` bytes of `src_fd` from `offset` on to `dst_fd` through a
// buffer, feeding them to `etag`. A source that ends early is an error: the
// part record promised those bytes.
util::Error append_range_hashing(int dst_fd, int src_fd, int64_t offset, int64_t len, EtagBuilder& etag) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(len, 1), 1 << 20)));
  while (len > 0) {
    ssize_t r = ::pread(src_fd, buf.data(), static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size()))),
                        static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return util::Error("cannot read part body: " + std::string(std::strerror(errno)));
    if (r == 0) return util::Error("cannot read part body: it is shorter than its record");
    etag.update(buf.data(), static_cast<size_t>(r));
    for (ssize_t off = 0; off < r;) {
      ssize_t w = ::write(dst_fd, buf.data() + off, static_cast<size_t>(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return util::Error("cannot write archive body: " + std::string(std::strerror(errno)));
      off += w;
    }
    offset += r;
    len -= r;
  }
  return {};
}

}  // namespace

namespace {

// A file descriptor that closes itself when it goes out of scope.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// When every part is in the upload's body file and every part but the last
// is exactly one block, the parts lie end to end in that file, their
// digests are the archive's block digests, and the file cut to length is
// the archive's body.
bool parts_lie_end_to_end(const std::vector<PartRecord>& parts, int64_t blk_size) {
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

StoreResult Store::claim_finish(const std::string& id, const std::string& vault, const std::string& archive,
                                const std::vector<std::string>& etags, std::vector<PartRecord>& parts,
                                int64_t& blk_size) {
  std::unique_lock<std::mutex> lock(mu_);
  // A part being written lands in the body file that becomes the
  // archive's: parts still being received (given up by the client, their
  // connection not yet seen to end) are waited for.
  if (!received_.wait_for(lock, kReceivingWait, [&] { return !part_busy_locked(id, -1); }))
    return fail(StoreCode::kInternal,
                "upload id [" + id + "] still has parts being received; send the finish again later");
  std::string value;
  UploadRecord u;
  if (!get_locked(upload_key(id), value) || !decode_upload(id, value, u) || u.vault != vault ||
      u.archive != archive)
    return fail(StoreCode::kNotFound, "upload id [" + id + "] not found for archive [" + archive +
                                          "] in vault [" + vault + "]");
  if (finishing_.count(id)) return fail(StoreCode::kConflict, "upload id [" + id + "] is already being finished");
  blk_size = u.blk_size;
  parts = parts_locked(id);
  // The list must name every stored part, in order, with its ETag.
  if (etags.size() != parts.size())
    return fail(StoreCode::kBadRequest, "the finish list names " + std::to_string(etags.size()) +
                                            " parts but " + std::to_string(parts.size()) +
                                            " parts were uploaded");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].number != static_cast<int64_t>(i))
      return fail(StoreCode::kBadRequest, "part " + std::to_string(i) + " was not uploaded");
    if (strip_quotes(etags[i]) != parts[i].etag)
      return fail(StoreCode::kBadRequest, "ETag of part " + std::to_string(i) + " does not match: got [" +
                                              strip_quotes(etags[i]) + "], stored [" + parts[i].etag + "]");
  }
  finishing_.insert(id);
  return {};
}

util::Error Store::cut_upload_body(const std::string& id, int64_t size) const {
  // Cut off what a part sent longer before, or a part beyond the list that
  // never completed, left behind the last part.
  FileHandle fd(::open(upload_body_path(id).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.ok()) return util::Error("cannot open the upload's body: " + std::string(std::strerror(errno)));
  util::Error err;
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    err = util::Error("cannot cut the upload's body to length: " + std::string(std::strerror(errno)));
  if (!err) err = sync_body(fd.get());
  return err;
}

util::Error Store::copy_parts_hashing(const std::string& id, const std::vector<PartRecord>& parts,
                                      int64_t blk_size, int dst, std::string& etag) const {
  EtagBuilder builder;
  FileHandle upload_fd;  // the upload's body file, opened for the first part that is in it
  util::Error err;
  for (const auto& p : parts) {
    FileHandle own;  // a part in a file of its own
    int src = -1;
    int64_t offset = 0;
    if (p.blob.empty()) {
      if (!upload_fd.ok()) upload_fd = FileHandle(::open(upload_body_path(id).c_str(), O_RDONLY | O_CLOEXEC));
      src = upload_fd.get();
      offset = p.number * blk_size;
    } else {
      own = FileHandle(::open(part_path(p.blob).c_str(), O_RDONLY | O_CLOEXEC));
      src = own.get();
    }
    if (src < 0) {
      err = util::Error("cannot open part body: " + std::string(std::strerror(errno)));
      break;
    }
    err = append_range_hashing(dst, src, offset, p.size, builder);
    if (err) break;
  }
  etag = builder.finish();
  return err;
}

util::Error Store::make_archive_body(const std::string& id, const std::vector<PartRecord>& parts, int64_t blk_size,
                                     const std::string& blob, std::string& etag, int64_t& size) {
  size = 0;
  std::vector<std::string> digests;
  for (const auto& p : parts) {
    size += p.size;
    digests.push_back(p.digest);
  }
  if (parts_lie_end_to_end(parts, blk_size)) {
    etag = EtagBuilder::from_blocks(size, digests);
    util::Error err = cut_upload_body(id, size);
    // A second name, not a rename: should the record below not be written
    // (or the process end before it), the upload keeps its parts.
    if (!err) err = link_into(upload_body_path(id), object_path(blob), *objects_sync_, "archive body");
    return err;
  }
  // Otherwise the parts are copied into a new body and hashed on the way.
  const std::string temp = new_temp_path();
  FileHandle fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.ok()) return util::Error("cannot create archive body: " + std::string(std::strerror(errno)));
  util::Error err = copy_parts_hashing(id, parts, blk_size, fd.get(), etag);
  if (!err) err = sync_body(fd.get());
  fd.reset();
  if (err) {
    remove_file(temp);
    return err;
  }
  return move_into(temp, object_path(blob), *objects_sync_, "archive body");
}

StoreResult Store::record_archive(const std::string& id, const std::string& vault, const std::string& archive,
                                  const std::vector<PartRecord>& parts, const std::string& etag,
                                  const std::string& mime, const std::string& blob, int64_t size,
                                  ArchiveRecord& out, std::string& old_blob) {
  std::lock_guard<std::mutex> lock(mu_);
  finishing_.erase(id);
  std::string value;
  if (!get_locked(vault_key(vault), value)) {
    remove_file(object_path(blob));
    return fail(StoreCode::kNotFound, "vault [" + vault + "] not found");
  }
  if (!get_locked(upload_key(id), value)) {
    remove_file(object_path(blob));
    return fail(StoreCode::kNotFound, "upload id [" + id + "] not found");
  }
  int64_t now = unix_now();
  out = ArchiveRecord{};
  out.vault = vault;
  out.name = archive;
  out.created = now;
  ArchiveRecord old;
  if (get_locked(archive_key(vault, archive), value) && decode_archive(vault, archive, value, old)) {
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
  batch.Put(archive_key(vault, archive), encode_archive(out));
  batch.Delete(upload_key(id));
  for (const auto& p : parts) batch.Delete(part_key(id, p.number));
  if (auto r = write_sync(batch); !r.ok()) {
    remove_file(object_path(blob));
    return r;
  }
  unsynced_names_.erase(id);
  return {};
}

StoreResult Store::finish_upload(const std::string& id, const std::string& vault,
                                 const std::string& archive, const std::vector<std::string>& etags,
                                 const std::string& mime, ArchiveRecord& out) {
  std::vector<PartRecord> parts;
  int64_t blk_size = 0;
  if (StoreResult r = claim_finish(id, vault, archive, etags, parts, blk_size); !r.ok()) return r;

  const std::string blob = random_hex(16);
  std::string etag;
  int64_t size = 0;
  if (util::Error err = make_archive_body(id, parts, blk_size, blob, etag, size)) {
    std::lock_guard<std::mutex> lock(mu_);
    finishing_.erase(id);
    return fail(StoreCode::kInternal, err.message());
  }

  std::string old_blob;
  if (StoreResult r = record_archive(id, vault, archive, parts, etag, mime, blob, size, out, old_blob); !r.ok())
    return r;
  if (!old_blob.empty()) remove_file(object_path(old_blob));
  remove_upload_files(id, parts);
  return {};
}

}  // namespace emu
