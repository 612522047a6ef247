// Durable state of the emulated service: vaults, archives and unfinished
// multipart uploads.
//
// Layout of the data folder:
//   meta/     LevelDB with every record (names live only in keys and values)
//   objects/  archive bodies, one file per archive, named by a generated id
//   parts/    one body file per unfinished multipart upload, named by the
//             upload id: part N is written in place at N x the part size, so
//             that a finish whose parts are whole parts only has to cut the
//             file to length and link it into objects/ (parts that are not
//             whole parts are copied into a new body). A part record that
//             names a file of its own (PartRecord::blob) keeps its body there.
//   tmp/      bodies being received; emptied at start
// Archive names are arbitrary byte strings and are never used as paths.
//
// A body is written to tmp/, synced, renamed into objects/ and only then
// referenced by a record (one synced LevelDB write), so a failed or
// interrupted upload never becomes visible and a replaced archive is swapped
// in one step. A part is written into its upload's body file, synced, and
// only then recorded; a part sent again loses its record before its bytes
// are overwritten, so a record never describes bytes that are not there.
// Files left unreferenced by a crash are removed at start.
//
// Durability of one stored body costs three syncs, each needed: the body's
// data (fdatasync), its new name in objects/ or parts/ (an fsync of that
// folder, which must complete before the record can point at the name, or a
// crash could leave a record naming a file that is gone), and the record.
// The folder fsync covers every rename done before it began, so bodies
// committed at the same time share one (see DirSync in store.cpp). Record
// writes take turns under the store's mutex.
// With StoreOptions::sync off, nothing is synced: a crash of the machine
// (not of the process) may lose recent changes.
//
// Vault and upload records (with the parts of uploads begun in this process)
// are also kept in memory, in front of the database: a request finds them
// without a database read or a decoding. The memory copy changes under the
// store's mutex only after the database write it mirrors has succeeded (a
// failed write drops the copy), so it never shows what the database does
// not hold; it holds a bounded number of records and falls back to the
// database for the rest.
//
// Thread safety: every public member may be called from any thread. Record
// changes are serialised by one mutex; body files are written, renamed and
// synced outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs_download.h"
#include "util/error.h"

namespace leveldb {
class DB;
class FilterPolicy;
class WriteBatch;
}  // namespace leveldb

namespace emu {

struct VaultRecord {
  std::string name;
  std::string id;
  std::string type;
  std::string owner;  // public key of the account that created it; "" in hand-made records
  int64_t created = 0;
  int64_t modified = 0;

  // A vault serves only the account that created it. A record without an
  // owner serves every account.
  bool UsableBy(const std::string& public_key) const { return owner.empty() || owner == public_key; }
};

struct ArchiveRecord {
  std::string vault;
  std::string name;
  std::string etag;
  std::string mime;
  std::string blob;  // file name under objects/
  int64_t size = 0;
  int64_t created = 0;
  int64_t modified = 0;
  bool activated = false;
  int64_t activated_ms = 0;  // when the activation was asked for (Unix milliseconds)
};

struct UploadRecord {
  std::string id;
  std::string vault;
  std::string archive;
  int64_t blk_size = 0;
  int64_t created = 0;
};

struct PartRecord {
  int64_t number = 0;
  int64_t size = 0;
  std::string etag;
  std::string digest;  // raw SHA-1 of the part's content (one block at most)
  // "": the body is in the upload's body file at number x blk_size; else the
  // name of a file of its own under parts/.
  std::string blob;
};

class Store;

// A part being received: its upload's body file, open for writing at the
// part's offset. Made by Store::OpenPart and handed to Store::CommitPart.
// While it lives no other request may write the same part and the upload
// cannot be finished; destroying it (committed or not) lifts both.
// Used by one thread at a time.
class PartSlot {
 public:
  ~PartSlot();
  PartSlot(const PartSlot&) = delete;
  PartSlot& operator=(const PartSlot&) = delete;
  platform::WriteFile& File() { return file_; }
  int64_t Offset() const { return offset_; }

 private:
  friend class Store;
  PartSlot() = default;
  Store* store_ = nullptr;
  std::string id_;
  int64_t number_ = 0;
  platform::WriteFile file_;
  int64_t offset_ = 0;
};

struct StoreOptions {
  // Sync bodies, folders and records before an operation reports success.
  bool sync = true;
  // Bounds of the records kept in memory in front of the database (see
  // Store): vaults, uploads, and part records over all uploads. Past a
  // bound the copy starts over (vaults, uploads) or the upload's parts are
  // read from the database again.
  size_t max_cached_vaults = 1024;
  size_t max_cached_uploads = 4096;
  size_t max_cached_parts = 16384;
};

// Outcome class of a store operation; the handlers map it to a status.
enum class StoreCode { kOk, kNotFound, kExists, kNotEmpty, kConflict, kBadRequest, kInternal };

struct StoreResult {
  StoreCode code = StoreCode::kOk;
  std::string message;
  bool Ok() const { return code == StoreCode::kOk; }
};

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the folder tree (with parents), opens the database, empties tmp/
  // and removes body files that no record references. Called once, before
  // any other member.
  util::Error Open(const std::string& dir, const StoreOptions& options = {});

  // A fresh path under tmp/ for a body being received.
  std::string NewTempPath() const;
  std::string ObjectPath(const std::string& blob) const { return dir_ + "/objects/" + blob; }
  std::string PartPath(const std::string& blob) const { return dir_ + "/parts/" + blob; }
  // The body file of unfinished upload `id`.
  std::string UploadBodyPath(const std::string& id) const { return dir_ + "/parts/" + id; }

  // Vaults. Names are checked by the caller.
  StoreResult CreateVault(const std::string& owner, const std::string& name, const std::string& type, VaultRecord& out);
  // Refuses a vault that holds archives; drops its unfinished uploads.
  StoreResult DeleteVault(const std::string& name);
  StoreResult GetVault(const std::string& name, VaultRecord& out);
  // The vaults that `account` may use (VaultRecord::UsableBy) in name
  // order, skipping `offset` of them, at most `limit`.
  std::vector<VaultRecord> ListVaults(const std::string& account, int64_t offset, int64_t limit);

  // Archives.
  StoreResult GetArchive(const std::string& vault, const std::string& name, ArchiveRecord& out);
  // Names after `marker` that begin with `prefix`, in byte order, at most
  // `limit`; `next_marker` is the last name returned when more follow, else "".
  StoreResult ListArchives(const std::string& vault, const std::string& marker, const std::string& prefix,
                           int64_t limit, std::vector<ArchiveRecord>& out, std::string& next_marker);
  std::vector<ArchiveRecord> AllArchives(const std::string& vault);
  StoreResult DeleteArchive(const std::string& vault, const std::string& name);
  StoreResult ActivateArchive(const std::string& vault, const std::string& name);
  // Moves the synced file `temp_path` into objects/ and makes it the body of
  // the archive (creating or replacing it). The temp file is gone afterwards,
  // whatever the outcome.
  StoreResult CommitArchive(const std::string& vault, const std::string& name, const std::string& temp_path,
                            int64_t size, const std::string& etag, const std::string& mime, ArchiveRecord& out);

  // Multipart uploads.
  StoreResult InitUpload(const std::string& vault, const std::string& archive, int64_t blk_size, UploadRecord& out);
  // Finds upload `id` of this vault and archive.
  StoreResult GetUpload(const std::string& id, const std::string& vault, const std::string& archive, UploadRecord& out);
  // Opens part `number` of upload `id` for writing (see PartSlot), creating
  // the upload's body file on its first part. The same part being received
  // by another request is waited for (up to kReceivingWait, then
  // kInternal). A recorded part of that number is forgotten first: its bytes
  // are about to be overwritten. Fails with kNotFound for an unknown upload,
  // kConflict while the upload is being finished, kInternal when the file
  // cannot be opened.
  StoreResult OpenPart(const std::string& id, const std::string& vault, const std::string& archive, int64_t number,
                       std::unique_ptr<PartSlot>& out);
  // Syncs the bytes written through `slot` (per StoreOptions::sync) and
  // records `part` (part.number must be the slot's; part.blob is ignored).
  // Fails with kNotFound when the upload went away meanwhile.
  StoreResult CommitPart(PartSlot& slot, const PartRecord& part);
  // Checks `etags` (one per part, in part order, quotes stripped) against the
  // stored parts, makes the archive's body of them (whole parts: the upload's
  // body file cut to length; other parts: copied and hashed) and records the
  // archive in place of the upload. Parts of the upload still being
  // received are waited for (up to kReceivingWait, then kInternal).
  StoreResult FinishUpload(const std::string& id, const std::string& vault, const std::string& archive,
                           const std::vector<std::string>& etags, const std::string& mime, ArchiveRecord& out);
  std::vector<PartRecord> PartsOf(const std::string& id);

  // Forces a body file's data to disk before it is committed (nothing
  // without StoreOptions::sync).
  util::Error SyncBody(platform::WriteFile& file) const;
  bool Syncs() const { return options_.sync; }

 private:
  class DirSync;
  StoreResult PutSync(const std::string& key, const std::string& value);
  StoreResult WriteSync(leveldb::WriteBatch& batch);
  void RemoveFile(const std::string& path) const;
  // Renames `temp_path` to `final_path` and makes the new name durable
  // through `dir`. On failure the file is removed and the message returned.
  util::Error MoveInto(const std::string& temp_path, const std::string& final_path, DirSync& dir, const char* what);
  // Gives the file `path` the second name `final_path` and makes that name
  // durable through `dir`; on failure the new name is removed.
  util::Error LinkInto(const std::string& path, const std::string& final_path, DirSync& dir, const char* what);
  void ReleasePart(const PartSlot& slot);
  // Whether part `number` of upload `id` (any part: -1) is being received.
  bool PartBusyLocked(const std::string& id, int64_t number) const;
  // Removes the body files of upload `id` whose parts are `parts`.
  void RemoveUploadFiles(const std::string& id, const std::vector<PartRecord>& parts) const;
  // The steps of FinishUpload. ClaimFinish checks the finish list against
  // the stored parts (waiting for parts still being received) and marks the
  // upload as being finished; every later exit unmarks it.
  StoreResult ClaimFinish(const std::string& id, const std::string& vault, const std::string& archive,
                          const std::vector<std::string>& etags, std::vector<PartRecord>& parts, int64_t& blk_size);
  // Makes the archive's body of the parts as the object `blob`, with its
  // ETag and size: the upload's body file cut to length and given a second
  // name when the parts lie end to end in it, else a copy hashed on the way.
  util::Error MakeArchiveBody(const std::string& id, const std::vector<PartRecord>& parts, int64_t blk_size,
                              const std::string& blob, std::string& etag, int64_t& size);
  // Cuts the upload's body file to `size` bytes and syncs it.
  util::Error CutUploadBody(const std::string& id, int64_t size) const;
  // Appends each part's bytes to `dst`, hashing them into `etag`.
  util::Error CopyPartsHashing(const std::string& id, const std::vector<PartRecord>& parts, int64_t blk_size,
                               platform::WriteFile& dst, std::string& etag) const;
  // Records the archive in place of the upload (the blob is removed if that
  // fails); `old_blob` is the body of the archive it replaces, if any.
  StoreResult RecordArchive(const std::string& id, const std::string& vault, const std::string& archive,
                            const std::vector<PartRecord>& parts, const std::string& etag, const std::string& mime,
                            const std::string& blob, int64_t size, ArchiveRecord& out, std::string& old_blob);
  std::vector<PartRecord> PartsLocked(const std::string& id);
  bool GetLocked(const std::string& key, std::string& value);

  // An upload's record as kept in memory. `parts_known`: `parts` holds every
  // part record of the upload (true for uploads begun in this process while
  // their parts fit in the memory budget); otherwise the parts are read from
  // the database.
  struct CachedUpload {
    UploadRecord record;
    bool parts_known = false;
    std::map<int64_t, PartRecord> parts;
  };
  // Whether vault `name` has a record; its content in `out` when given and
  // the record decodes (a record that does not decode exists, but has no
  // content: false when `out` is given).
  bool VaultLocked(const std::string& name, VaultRecord* out);
  void KeepVaultLocked(VaultRecord v);
  // The record of upload `id` (read from the database and kept when not in
  // memory); null when there is none or it does not decode. Valid until the
  // store's mutex is released.
  CachedUpload* UploadLocked(const std::string& id);
  void KeepUploadLocked(CachedUpload entry);
  void ForgetUploadLocked(const std::string& id);
  // Records part `part` (already written to the database) in the memory copy
  // of upload `id`, within the memory budget for parts.
  void KeepPartLocked(const std::string& id, const PartRecord& part);

  std::string dir_;
  StoreOptions options_;
  std::unique_ptr<DirSync> objects_sync_;
  std::unique_ptr<DirSync> parts_sync_;
  // Declared before the database, which uses it until it is closed.
  std::unique_ptr<const leveldb::FilterPolicy> filter_policy_;
  std::unique_ptr<leveldb::DB> db_;
  std::mutex mu_;
  // Memory copies of records (see above); protected by mu_ (vaults: see
  // vaults_mu_).
  // Vault records have a mutex of their own, so that a request finds its
  // vault without waiting for record writes: they are read under either
  // mutex and changed only under both (mu_ first).
  std::mutex vaults_mu_;
  std::unordered_map<std::string, VaultRecord> vaults_;  // protected by vaults_mu_
  std::unordered_map<std::string, CachedUpload> uploads_;
  size_t cached_parts_ = 0;          // parts held in `uploads_`
  std::set<std::string> finishing_;  // upload ids being joined; protected by mu_
  // Parts being received, by upload id; protected by mu_.
  std::map<std::string, std::set<int64_t>> receiving_;
  std::condition_variable received_;  // a part was released
  // How long a part or a finish waits for a part of its upload still being
  // received before it fails (as a server error: worth sending again).
  static constexpr std::chrono::seconds kReceivingWait{30};
  // Uploads whose body file was created and whose name is not yet known to
  // be synced; protected by mu_.
  std::set<std::string> unsynced_names_;
  friend class PartSlot;
};

}  // namespace emu
