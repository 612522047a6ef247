// The local LevelDB stores (the resume stores, the sync index, the restore
// store and Check's table) hold progress only: a damaged one is mended or
// replaced, never left in the way of every later run.
//
// Damage shows in two places: when the store is opened (a garbled manifest,
// an emptied CURRENT) and when a record is read or written (a garbled table
// file opens fine and fails only the reads that reach it, and the writes
// once a compaction has met it). Both are mended the same way: the store is
// repaired once with LevelDB's repair (reported at warning level to the
// reporter the store was opened with); when it
// still fails, its folder is moved aside to "<dir>.damaged-<UTC time>" in the
// same parent folder, a warning names both paths, and a new empty store
// takes its place. An operation that met the damage is then run again on the
// mended store, so the caller sees what repair kept (or nothing), never the
// damage itself.
//
// Any other failure, such as a store that another live process holds open
// (its LOCK file), is returned with LevelDB's text and nothing is touched.
//
// Thread safety: every operation may be called from several threads at once.
// Mending waits until the operations in progress have returned; while an
// iterator still reads the store it is not mended, and the operation that met
// the damage fails with it. The destructor must not run while another thread
// uses the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/report.h"

namespace leveldb {
class DB;
class Env;
class Iterator;
class Snapshot;
class Status;
struct Options;
}  // namespace leveldb

namespace state {

class LocalStore {
 public:
  // Opens (creating it when missing, with every missing parent folder) the
  // store in `dir` with the options the progress stores share, mending it
  // when it is damaged. The second form takes the caller's options, whose
  // env and cache must outlive the store.
  // Mending is reported to `report`, which must outlive the store.
  static util::Error Open(const std::string& dir, util::Reporter& report, std::unique_ptr<LocalStore>& out);
  static util::Error Open(const std::string& dir, const leveldb::Options& options, util::Reporter& report,
                          std::unique_ptr<LocalStore>& out);

  // Opens a read-only view of the store in `dir` as it is on disk now,
  // without its lock: a store that another run holds open can be read beside
  // it, and nothing in `dir` is created, changed or removed (what opening
  // would write stays in memory, a few MiB at most). A missing store reads as
  // empty. Damage is never mended here: it is reported once at warning level
  // and reads as no record (a damaged store at open reads as empty); the
  // next run that opens the store itself mends it. Writes fail.
  static util::Error OpenView(const std::string& dir, util::Reporter& report, std::unique_ptr<LocalStore>& out);

  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  const std::string& Dir() const { return dir_; }

  // From now on Get reads the store as it is at this call, not what is
  // written later (after a mending: the mended store as it was then).
  void PinReads();

  // Found: `found` true and `value` set; not found: `found` false, no error.
  util::Error Get(std::string_view key, std::string& value, bool& found);
  util::Error Put(std::string_view key, std::string_view value);
  // Writes all of `records` (key, value) in one write.
  util::Error PutAll(const std::vector<std::pair<std::string, std::string>>& records);
  // Deleting a missing key is no error.
  util::Error Delete(std::string_view key);

  // Calls `fn` with every record in byte order of the keys, from `from` on
  // ("" for all), until it returns false. After a mending the walk goes on
  // after the last key it gave. `fn` must not use this store.
  util::Error ForEach(std::string_view from,
                      const std::function<bool(std::string_view key, std::string_view value)>& fn);

  // An iterator over a snapshot of the store, which keeps the store it reads
  // open until it is deleted. Its damage is not mended: its status says it.
  std::unique_ptr<leveldb::Iterator> NewIterator();

 private:
  class ViewEnv;
  LocalStore(std::string dir, const leveldb::Options& options, std::unique_ptr<ViewEnv> view_env,
             util::Reporter& report);

  // Opens db_ (at construction), mending damage as the store's kind allows.
  util::Error OpenDb();
  // Runs `op` on the open store; a store found damaged is mended and `op`
  // is run again on the mended one.
  util::Error Run(const std::function<leveldb::Status(leveldb::DB& db, const leveldb::Snapshot* pinned)>& op);
  // Mends the store after `damage` was met on the store of generation
  // `seen`; nothing to do when another thread mended it meanwhile.
  util::Error Mend(uint64_t seen, const std::string& damage);
  // The warning of a view that met damage, once per store.
  void ReportViewDamage(const std::string& damage);

  const std::string dir_;
  util::Reporter& report_;
  const std::unique_ptr<leveldb::Options> options_;
  const std::unique_ptr<ViewEnv> view_env_;  // a view only; outlives db_

  std::shared_mutex mu_;  // shared while the store is used, exclusive to mend it
  // protected by mu_
  std::shared_ptr<leveldb::DB> db_;
  const leveldb::Snapshot* pinned_ = nullptr;
  bool pin_ = false;
  uint64_t generation_ = 0;  // how many times the store was mended in this process
  bool repaired_ = false;    // repair was tried once: the next damage moves the store aside
  bool damage_reported_ = false;
};

}  // namespace state
