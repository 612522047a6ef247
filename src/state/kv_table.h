// An ordered key-value table on disk (LevelDB) for what a command keeps
// beside its transfers: the archives a Restore has asked to activate, and
// the local files a Check has hashed, read back in key order.
//
// A damaged table is mended as every local store is (local_store.h).
//
// Memory stays bounded by the store's own buffers whatever the number of
// records, which is why Check spools its local side here instead of holding
// it in memory.
//
// Thread safety: Put, Get, Delete and ForEach may be called from several
// threads at once; the destructor closes the store and must not run while
// another thread uses it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/report.h"

namespace leveldb {
class Cache;
class Env;
}  // namespace leveldb

namespace state {

class LocalStore;

class KvTable {
 public:
  // The store's memory: its write buffer and its block cache.
  static constexpr size_t kWriteBufferBytes = 512 * 1024;
  static constexpr size_t kCacheBytes = 512 * 1024;

  // Opens (creating when missing) the table in `dir`, creating the folder
  // and its missing parents first. Errors are the store's texts (kLocal).
  // Mending is reported to `report`, which must outlive the table.
  static util::Error Open(const std::string& dir, util::Reporter& report, std::unique_ptr<KvTable>& out);
  // Opens a read-only view of the table in `dir` as it is on disk now
  // (LocalStore::OpenView): nothing in `dir` changes, a run that holds the
  // table is not in the way, and writes fail.
  static util::Error OpenView(const std::string& dir, util::Reporter& report, std::unique_ptr<KvTable>& out);

  ~KvTable();
  KvTable(const KvTable&) = delete;
  KvTable& operator=(const KvTable&) = delete;

  // From now on Get reads the table as it is at this call, not
  // what is written later.
  void PinReads();

  util::Error Put(std::string_view key, std::string_view value);
  // Writes all of `records` (key, value) in one write: one system call and
  // one turn of the store's lock for the lot, where Put costs one each.
  util::Error PutAll(const std::vector<std::pair<std::string, std::string>>& records);
  // Found: `found` true and `value` set; not found: `found` false, no error.
  util::Error Get(std::string_view key, std::string& value, bool& found) const;
  // Deleting a missing key is no error.
  util::Error Delete(std::string_view key);
  // Walks the records in byte order of the keys, from a key on: a snapshot
  // of the table as it was when the cursor was made. Used by one thread; it
  // must be destroyed before its table.
  class Cursor {
   public:
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    void Seek(std::string_view key);
    bool Valid() const;
    void Next();
    std::string_view Key() const;
    std::string_view Value() const;
    // The error that ended the walk early, if any.
    util::Error Status() const;

   private:
    friend class KvTable;
    explicit Cursor(void* it) : it_(it) {}
    void* it_;  // leveldb::Iterator
  };
  std::unique_ptr<Cursor> NewCursor() const;

  // Calls `fn` with every record in byte order of the keys, from `from` on
  // ("" for all), until it returns false.
  util::Error ForEach(std::string_view from,
                      const std::function<bool(std::string_view key, std::string_view value)>& fn) const;

 private:
  KvTable(std::unique_ptr<leveldb::Cache> cache, std::unique_ptr<leveldb::Env> env);
  std::unique_ptr<leveldb::Env> env_;      // outlives store_
  std::unique_ptr<leveldb::Cache> cache_;  // outlives store_
  std::unique_ptr<LocalStore> store_;
};

}  // namespace state
