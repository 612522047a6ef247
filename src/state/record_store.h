// Resume record stores: the design shared by the multipart-upload store
// (mput_record_ops.h) and the multi-range download store
// (mdownload_record_ops.h).
//
// A store is a LevelDB database in its own folder holding one JSON record per
// transfer. Reads happen in the caller's thread; writes and deletions are
// queued and carried out by one background writer thread per store, so the
// transfer workers never wait for the disk.
//
// Ordering: writes and deletions go into ONE queue and take effect in the
// order in which they were queued, so a deletion queued after a write of the
// same key is never overtaken by it. Two capacities bound the memory the
// queue holds while the writer is slow: at most kWriteChanSize writes and
// kDeleteChanSize deletions may be pending; a caller that would go over
// waits until the writer has taken an item of that kind.
//
// Lifetime: Init opens the store (creating its folder and every missing
// parent) and starts the writer. WaitBackgroundJobs drains the queue, stops
// the writer and closes the store; the destructor does the same, so every
// way out of a command releases the store. After that every operation that
// needs the store fails with "leveldb: closed"; nothing reopens it.
//
// Every failure is kLocal: the store's own text, or the two texts below.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "util/error.h"
#include "util/report.h"

namespace state {

class LocalStore;

// Pending writes and pending deletions allowed before a caller waits.
inline constexpr size_t kWriteChanSize = 1000;
inline constexpr size_t kDeleteChanSize = 1000;

// The text of every failure on a store that was already closed.
inline constexpr const char* kStoreClosed = "leveldb: closed";
// The failure of GetInitedWriteDb when the store cannot be opened.
inline constexpr const char* kNoInitWriteDb = "no init writedb";

// An open LevelDB database (a LocalStore: damage met at open or in any
// operation is mended). Get, Put and Delete may be called from several
// threads at once; the destructor closes the database and must not run while
// another thread uses it (RecordStore takes care of that).
class RecordDb {
 public:
  // Opens (creating when missing) the database in `dir`, creating the folder
  // and every missing parent first.
  // Mending is reported to `report`, which must outlive the database.
  static util::Error Open(const std::string& dir, util::Reporter& report, std::unique_ptr<RecordDb>& out);

  ~RecordDb();
  RecordDb(const RecordDb&) = delete;
  RecordDb& operator=(const RecordDb&) = delete;

  // Reads `key`. Found: `found` true and `value` set. Not found: `found`
  // false and no error. Any other failure: the store's error.
  util::Error Get(std::string_view key, std::string& value, bool& found) const;
  util::Error Put(std::string_view key, std::string_view value);
  // Deleting a key that is not there is not an error.
  util::Error Delete(std::string_view key);

 private:
  explicit RecordDb(std::unique_ptr<LocalStore> store);
  std::unique_ptr<LocalStore> store_;
};

// The store machinery that does not depend on the record type: opening,
// the ordered operation queue, the writer thread, draining and closing.
//
// Thread safety: every public operation may be called from any thread. Init
// and the look-up of the store are serialised by one mutex; the writer thread
// alone writes and deletes from the queue.
class RecordStore {
 public:
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  const std::string& DbDir() const { return db_dir_; }
  // Where the store's own lines go.
  util::Reporter& Report() const { return report_; }

  // Opens the store in DbDir() and starts the writer. A call after a
  // successful one (also after WaitBackgroundJobs) does nothing and
  // succeeds. On failure reports "open writeleveldb: " with the error at error
  // level and returns it; a later call tries again. After
  // WaitBackgroundJobs a store that was never opened is not opened any more
  // ("leveldb: closed").
  util::Error Init();

  // The open store, running Init first when it has not succeeded yet. Fails
  // with "no init writedb" when the store cannot be opened, and with
  // "leveldb: closed" after WaitBackgroundJobs. The pointer stays valid until
  // WaitBackgroundJobs or destruction; callers must not keep it beyond that.
  util::Error GetInitedWriteDb(RecordDb*& db);

  // Deletes `key` from the store now, in the caller's thread (the writer
  // thread uses this for queued deletions). Deleting a missing key is not an
  // error.
  util::Error DeleteRecord(const std::string& key);

  // Queues the deletion of `key` behind every operation queued before it,
  // opening the store first when needed. Waits while kDeleteChanSize
  // deletions are pending. Fails when the store cannot be opened or is
  // closed (nothing is queued then).
  util::Error QueueDelete(std::string key);

  // Operations queued and not yet taken by the writer.
  size_t PendingWrites() const;
  size_t PendingDeletes() const;

  // Waits until every operation queued before the call has been carried
  // out (the one the writer has in hand included), so that a read made next
  // sees them; operations queued meanwhile by other threads are not waited
  // for. Returns at once when nothing is outstanding (also before Init and
  // after WaitBackgroundJobs). The store stays open. On the writer thread it
  // returns at once (what the writer queues itself is done at once).
  void WaitIdle();

  // Waits until every queued operation has been carried out, stops the
  // writer and closes the store. Logs the store's waiting message at debug
  // level first when operations are still queued. Safe to call more than
  // once and without Init.
  void WaitBackgroundJobs();

 protected:
  // Failures met outside a caller's call (the writer's) and mending go to
  // `report`, which must outlive the store.
  RecordStore(std::string db_dir, const char* wait_message, util::Reporter& report);
  // Derived classes must call Shutdown() in their own destructor, so that the
  // writer never runs an operation on a half-destroyed object.
  ~RecordStore();
  void Shutdown();

  // Queues a write (run on the writer thread) behind every operation queued
  // before it, opening the store first when needed. Waits while
  // kWriteChanSize writes are pending. Fails when the store cannot be opened
  // or is closed.
  util::Error QueueWriteOp(std::function<void()> op);

  // Runs `fn` with the open store, holding it open meanwhile; the store is
  // opened first when needed. When there is no store to run it on (cannot be
  // opened, or closed) returns GetInitedWriteDb's error and sets
  // `*unavailable` when given; otherwise returns what `fn` returned.
  util::Error WithDb(const std::function<util::Error(RecordDb&)>& fn, bool* unavailable = nullptr);

 private:
  struct Op {
    bool del = false;
    std::string key;            // deletions
    std::function<void()> run;  // writes
  };

  util::Error Enqueue(Op op);
  void BackgroundOp();
  void Drain(bool log);

  std::mutex shutdown_mu_;  // one drain at a time

  const std::string db_dir_;
  const char* const wait_message_;
  util::Reporter& report_;

  std::mutex m_;  // serialises Init and the look-up of the store
  // protected by m_
  bool inited_ = false;
  bool closed_ = false;

  std::shared_mutex db_mu_;  // held shared while the store is used, exclusive to close it
  // protected by db_mu_
  std::unique_ptr<RecordDb> db_;

  mutable std::mutex q_mu_;
  std::condition_variable q_cv_;  // queue changed, writer idle, or stopping
  // protected by q_mu_
  std::deque<Op> queue_;
  size_t pending_writes_ = 0;
  size_t pending_deletes_ = 0;
  bool busy_ = false;          // the writer is carrying out an operation
  uint64_t queued_total_ = 0;  // operations ever queued
  uint64_t done_total_ = 0;    // of those, carried out (in queue order)
  bool stopping_ = false;      // no more operations are accepted
  std::thread::id writer_id_;

  std::thread writer_;  // started by Init (under m_), joined by drain
};

// A record manager over one record kind. `Codec` provides:
//   using Record = ...;                          the record type
//   static std::string Encode(const Record&);    its JSON form
//   static util::Error Decode(std::string_view json, Record& over);
//   static const std::string& Key(const Record&);
//   static constexpr const char* kWaitMessage;   WaitBackgroundJobs' message
//   static constexpr const char* kNoRecord;      fetch: no readable value
//   static constexpr const char* kDecodeError;   fetch: value does not decode
template <typename Codec>
class RecordMgr : public RecordStore {
 public:
  using Record = typename Codec::Record;

  ~RecordMgr() { Shutdown(); }

  // Writes the record now, in the caller's thread (the writer thread uses
  // this for queued writes), under its key. On a failed put, logs the
  // error's text at error level, deletes the key (so no older record
  // survives a failed update) and returns the error.
  util::Error WriteRecord(const Record& record) {
    const std::string& key = Codec::Key(record);
    const std::string value = Codec::Encode(record);
    bool unavailable = false;
    util::Error err = WithDb([&](RecordDb& db) { return db.Put(key, value); }, &unavailable);
    if (err && !unavailable) {
      Report().Error(err);
      // Deleting here rather than through the queue keeps the deletion in
      // its place: a write of the same key queued meanwhile must not be
      // undone by it, and the writer must never wait on its own queue. The
      // put's error is the one returned; a failed deletion leaves a record
      // that no longer decodes as current, which the next read deletes.
      (void)DeleteRecord(key);
    }
    return err;
  }

  // Queues a copy of the record for writing (see QueueWriteOp).
  util::Error QueueWrite(Record record) {
    // WriteRecord logs a failed put itself on the writer thread, where no
    // caller waits for it.
    return QueueWriteOp([this, r = std::move(record)] { (void)WriteRecord(r); });
  }

 protected:
  RecordMgr(std::string db_dir, util::Reporter& report) : RecordStore(std::move(db_dir), Codec::kWaitMessage, report) {}

  // Reads the record under `key` from the store itself, so every write
  // already carried out is seen. Fails with kNoRecord when it cannot be read
  // (missing included) and kDecodeError when it does not decode.
  util::Error Fetch(const std::string& key, Record& out) {
    std::string value;
    bool found = false;
    bool unavailable = false;
    util::Error err = WithDb([&](RecordDb& db) { return db.Get(key, value, found); }, &unavailable);
    if (unavailable) return err;
    if (err || !found) return util::Error(Codec::kNoRecord);
    Record rec{};
    if (Codec::Decode(value, rec)) return util::Error(Codec::kDecodeError);
    out = std::move(rec);
    return {};
  }

  // Lays the stored record of `key`, if any, over `fresh`: every field
  // present in the stored value takes the stored value. A value that does
  // not decode, or a failed read, queues the key's deletion and returns the
  // decode or read error. A missing key leaves `fresh` as it is.
  util::Error OverlayStored(const std::string& key, Record& fresh) {
    std::string value;
    bool found = false;
    bool unavailable = false;
    util::Error err = WithDb([&](RecordDb& db) { return db.Get(key, value, found); }, &unavailable);
    if (err) {
      // The read's error is the outcome; the deletion only keeps a bad
      // record from being met again, and a store that refuses it is already
      // failing.
      if (!unavailable) (void)QueueDelete(key);
      return err;
    }
    if (!found) return {};
    if (util::Error derr = Codec::Decode(value, fresh)) {
      (void)QueueDelete(key);  // as above: the decode error is the outcome
      return derr;
    }
    return {};
  }
};

// ---- Encoding helpers shared by the record kinds ----

// Appends `s` as a JSON string in the form every stored record uses: quote,
// backslash and control characters escaped (\n \r \t \b \f, others as
// \u00XX), "<", ">" and "&" as \u003c \u003e \u0026, U+2028 and U+2029
// escaped, and every byte that is not part of valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace state
