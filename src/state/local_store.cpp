#include "state/local_store.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "platform/store_env.h"
#include "util/clock.h"
#include "util/escape.h"
#include "util/format.h"
#include "util/report.h"

namespace state {
namespace {

leveldb::Options StoreOptions() {
  leveldb::Options opts;
  opts.env = platform::StoreEnv();
  opts.create_if_missing = true;
  // What is written is held in memory up to this size before it goes to a
  // table on disk (twice that while one is being written out). The stores
  // take one small record per file: a smaller buffer keeps the memory of a
  // run over a large tree from growing by several MiB per store.
  opts.write_buffer_size = 1024 * 1024;
  // Blocks read from the tables are kept in one cache for every store of
  // the process, of a fixed size: left to itself each store keeps 8 MiB,
  // reached once its tables hold that much, which is a tree of some 60,000
  // files. Lookups go in walk order, near each other: a small cache serves
  // them. Never freed: a store may still be open when the process ends.
  static leveldb::Cache* const blocks = leveldb::NewLRUCache(1024 * 1024);
  opts.block_cache = blocks;
  return opts;
}

// Every read checks the blocks it reads against their checksums: without
// that a garbled block of a table written without compression reads as
// wrong records instead of as damage.
leveldb::ReadOptions Checked(const leveldb::Snapshot* snapshot = nullptr) {
  leveldb::ReadOptions ro;
  ro.verify_checksums = true;
  ro.snapshot = snapshot;
  return ro;
}

// "<dir>.damaged-YYYYMMDDTHHMMSSZ", with "-2", "-3"... after it when a store
// of the same folder was already moved aside within that second.
std::string AsideName(const std::string& dir) {
  using namespace std::chrono;
  const sys_seconds now{seconds{util::UnixNow()}};
  const sys_days day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{now - day};
  const std::string stamp = util::Sprintf("%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                          tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const std::string base = dir + ".damaged-" + stamp;
  std::string name = base;
  for (int n = 2; platform::Exists(name); ++n) name = base + "-" + std::to_string(n);
  return name;
}

// Mends the closed, damaged store in `dir` and opens it into `db`: repaired
// when `try_repair`, else (or when it still fails) moved aside and replaced
// by an empty one. The store holds progress only: whatever repair keeps is
// still good, and what it drops is work done again.
util::Error MendAndOpen(const std::string& dir, const leveldb::Options& opts, const std::string& damage,
                        bool try_repair, util::Reporter& report, leveldb::DB*& db) {
  db = nullptr;
  if (try_repair && leveldb::RepairDB(dir, opts).ok()) {
    const leveldb::Status st = leveldb::DB::Open(opts, dir, &db);
    if (st.ok()) {
      report.Warn("local store [" + util::EscapeControl(dir) + "] was damaged (" + util::EscapeControl(damage) +
                  "); repaired it");
      return {};
    }
    if (!st.IsCorruption()) return util::Error(st.ToString());
  }
  const std::string aside = AsideName(dir);
  if (util::Error err = platform::Rename(dir, aside)) {
    return util::Error(err.Message() + " (the store there is damaged: " + damage + ")");
  }
  report.Warn("local store [" + util::EscapeControl(dir) + "] was damaged (" + util::EscapeControl(damage) +
              ") and could not be repaired; moved it to [" + util::EscapeControl(aside) + "] and starting afresh");
  if (util::Error err = platform::MakeDirs(dir)) return err;
  const leveldb::Status st = leveldb::DB::Open(opts, dir, &db);
  if (!st.ok()) return util::Error(st.ToString());
  return {};
}

class NullLogger : public leveldb::Logger {
 public:
  void Logv(const char*, std::va_list) override {}
};

class ViewLock : public leveldb::FileLock {};

}  // namespace

// The files of a view: the store's own files on disk, read as they are, with
// an overlay in memory that takes everything opening the store writes (a new
// manifest, CURRENT, a new log, a table of the recovered log) and hides what
// it removes or renames. Nothing on disk is ever written, renamed or removed,
// and no lock is taken. New files may be made only by the thread that opens
// the store, until Freeze: a compaction that the reads would start fails
// instead of copying the store's tables into memory, which leaves the reads
// as they are.
class LocalStore::ViewEnv : public leveldb::EnvWrapper {
 public:
  ViewEnv()
      : leveldb::EnvWrapper(platform::StoreEnv()), mem_(leveldb::NewMemEnv(platform::StoreEnv())),
        opener_(std::this_thread::get_id()) {}

  // No more new files, from any thread.
  void Freeze() {
    std::lock_guard<std::mutex> lk(mu_);
    opener_ = std::thread::id();
  }
  // The files on disk are left out: the view starts from an empty store.
  void HideDisk() {
    std::lock_guard<std::mutex> lk(mu_);
    hide_disk_ = true;
  }

  leveldb::Status NewSequentialFile(const std::string& f, leveldb::SequentialFile** r) override {
    if (mem_->FileExists(f)) return mem_->NewSequentialFile(f, r);
    if (!OnDisk(f)) return leveldb::Status::NotFound(f, "not in the view");
    return target()->NewSequentialFile(f, r);
  }
  leveldb::Status NewRandomAccessFile(const std::string& f, leveldb::RandomAccessFile** r) override {
    if (mem_->FileExists(f)) return mem_->NewRandomAccessFile(f, r);
    if (!OnDisk(f)) return leveldb::Status::NotFound(f, "not in the view");
    return target()->NewRandomAccessFile(f, r);
  }
  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (!MayWrite()) return ReadOnly(f);
    Hide(f);
    return mem_->NewWritableFile(f, r);
  }
  // Opening appends to no file of the disk with the options a view uses.
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (!MayWrite() || (!mem_->FileExists(f) && OnDisk(f))) return ReadOnly(f);
    return mem_->NewAppendableFile(f, r);
  }
  bool FileExists(const std::string& f) override { return mem_->FileExists(f) || OnDisk(f); }
  leveldb::Status GetChildren(const std::string& dir, std::vector<std::string>* out) override {
    out->clear();
    std::set<std::string> names;
    std::vector<std::string> disk;
    // A store folder that does not exist yet reads as empty.
    if (target()->GetChildren(dir, &disk).ok()) {
      for (const std::string& n : disk) {
        if (OnDisk(dir + "/" + n)) names.insert(n);
      }
    }
    std::vector<std::string> mem;
    if (mem_->GetChildren(dir, &mem).ok()) names.insert(mem.begin(), mem.end());
    out->assign(names.begin(), names.end());
    return leveldb::Status::OK();
  }
  leveldb::Status RemoveFile(const std::string& f) override {
    if (mem_->FileExists(f)) return mem_->RemoveFile(f);
    if (!OnDisk(f)) return leveldb::Status::NotFound(f, "not in the view");
    Hide(f);
    return leveldb::Status::OK();
  }
  leveldb::Status DeleteFile(const std::string& f) override { return RemoveFile(f); }
  leveldb::Status CreateDir(const std::string&) override { return leveldb::Status::OK(); }
  leveldb::Status RemoveDir(const std::string&) override { return leveldb::Status::OK(); }
  leveldb::Status DeleteDir(const std::string&) override { return leveldb::Status::OK(); }
  leveldb::Status GetFileSize(const std::string& f, uint64_t* size) override {
    if (mem_->FileExists(f)) return mem_->GetFileSize(f, size);
    if (!OnDisk(f)) return leveldb::Status::NotFound(f, "not in the view");
    return target()->GetFileSize(f, size);
  }
  // Opening renames only what it wrote itself (a new CURRENT).
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override {
    if (!mem_->FileExists(from)) return ReadOnly(from);
    Hide(to);
    return mem_->RenameFile(from, to);
  }
  leveldb::Status LockFile(const std::string&, leveldb::FileLock** lock) override {
    *lock = new ViewLock;
    return leveldb::Status::OK();
  }
  leveldb::Status UnlockFile(leveldb::FileLock* lock) override {
    delete lock;
    return leveldb::Status::OK();
  }
  leveldb::Status NewLogger(const std::string&, leveldb::Logger** out) override {
    *out = new NullLogger;
    return leveldb::Status::OK();
  }

 private:
  static leveldb::Status ReadOnly(const std::string& f) {
    return leveldb::Status::IOError(f, "a read-only view of the store");
  }
  bool MayWrite() {
    std::lock_guard<std::mutex> lk(mu_);
    return opener_ == std::this_thread::get_id();
  }
  // Whether `f` is a file of the disk that the view still shows.
  bool OnDisk(const std::string& f) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (hide_disk_ || hidden_.count(f) != 0) return false;
    }
    return target()->FileExists(f);
  }
  void Hide(const std::string& f) {
    std::lock_guard<std::mutex> lk(mu_);
    hidden_.insert(f);
  }
  const std::unique_ptr<leveldb::Env> mem_;
  std::mutex mu_;
  // protected by mu_
  std::set<std::string> hidden_;  // files of the disk that the view removed or replaced
  bool hide_disk_ = false;
  std::thread::id opener_;  // the one thread that may make files, none once frozen
};

LocalStore::LocalStore(std::string dir, const leveldb::Options& options, std::unique_ptr<ViewEnv> view_env,
                       util::Reporter& report)
    : dir_(std::move(dir)), report_(report), options_(std::make_unique<leveldb::Options>(options)),
      view_env_(std::move(view_env)) {
  // Damage is looked for everywhere a block is read: by a compaction (which
  // would otherwise copy a garbled block into a new table under a fresh
  // checksum) and by repair (which would keep it), and a damaged log fails
  // the opening instead of being cut short without a word.
  options_->paranoid_checks = true;
  if (view_env_) {
    options_->env = view_env_.get();
    // The view must never write the store's own log file; see ViewEnv.
    static NullLogger quiet;
    options_->info_log = &quiet;
  }
}

LocalStore::~LocalStore() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (pinned_ != nullptr) db_->ReleaseSnapshot(pinned_);
  pinned_ = nullptr;
  db_.reset();
}

util::Error LocalStore::Open(const std::string& dir, util::Reporter& report, std::unique_ptr<LocalStore>& out) {
  return Open(dir, StoreOptions(), report, out);
}

util::Error LocalStore::Open(const std::string& dir, const leveldb::Options& options, util::Reporter& report,
                             std::unique_ptr<LocalStore>& out) {
  // LevelDB creates only the last folder of the path; the stores sit several
  // levels below the application folder, which may not exist yet.
  if (util::Error err = platform::MakeDirs(dir)) return err;
  std::unique_ptr<LocalStore> store(new LocalStore(dir, options, nullptr, report));
  if (util::Error err = store->OpenDb()) return err;
  out = std::move(store);
  return {};
}

util::Error LocalStore::OpenView(const std::string& dir, util::Reporter& report, std::unique_ptr<LocalStore>& out) {
  std::unique_ptr<LocalStore> store(new LocalStore(dir, StoreOptions(), std::make_unique<ViewEnv>(), report));
  if (util::Error err = store->OpenDb()) return err;
  out = std::move(store);
  return {};
}

util::Error LocalStore::OpenDb() {
  leveldb::DB* db = nullptr;
  leveldb::Status st = leveldb::DB::Open(*options_, dir_, &db);
  if (!st.ok() && st.IsCorruption()) {
    if (view_env_) {
      ReportViewDamage(st.ToString());
      view_env_->HideDisk();
      st = leveldb::DB::Open(*options_, dir_, &db);
    } else {
      // Only damage is mended. A store held by another live process fails
      // on its LOCK file (an I/O error) before LevelDB reads anything, and
      // stays as it is.
      repaired_ = true;
      if (util::Error err = MendAndOpen(dir_, *options_, st.ToString(), true, report_, db)) return err;
      st = leveldb::Status::OK();
    }
  }
  if (view_env_) view_env_->Freeze();
  if (!st.ok()) return util::Error(st.ToString());
  db_.reset(db);
  return {};
}

void LocalStore::ReportViewDamage(const std::string& damage) {
  if (damage_reported_) return;
  damage_reported_ = true;
  report_.Warn("local store [" + util::EscapeControl(dir_) + "] is damaged (" + util::EscapeControl(damage) +
               "); read as it is without its damaged records, the next run that opens it mends it");
}

void LocalStore::PinReads() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  pin_ = true;
  if (db_ && pinned_ == nullptr) pinned_ = db_->GetSnapshot();
}

util::Error LocalStore::Run(
    const std::function<leveldb::Status(leveldb::DB& db, const leveldb::Snapshot* pinned)>& op) {
  // A third failure would mean a store that is damaged again right after it
  // was replaced by an empty one: that is not damage to mend but a fault.
  for (int attempt = 0;; ++attempt) {
    uint64_t seen = 0;
    leveldb::Status st;
    {
      std::shared_lock<std::shared_mutex> lk(mu_);
      if (!db_) return util::Error("leveldb: closed");
      seen = generation_;
      st = op(*db_, pinned_);
    }
    if (st.ok()) return {};
    if (!st.IsCorruption() || attempt == 2) return util::Error(st.ToString());
    if (util::Error err = Mend(seen, st.ToString())) return err;
  }
}

util::Error LocalStore::Mend(uint64_t seen, const std::string& damage) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (view_env_) {
    ReportViewDamage(damage);
    return util::Error(damage);
  }
  if (generation_ != seen) return {};  // mended meanwhile by another thread
  // An iterator still reads the store: closing it is not possible now, and
  // its folder is not moved aside from under it.
  if (db_.use_count() > 1) return util::Error(damage);
  if (pinned_ != nullptr) db_->ReleaseSnapshot(pinned_);
  pinned_ = nullptr;
  db_.reset();  // closed here unless an iterator still holds it
  ++generation_;
  leveldb::DB* db = nullptr;
  const bool try_repair = !repaired_;
  repaired_ = true;
  if (util::Error err = MendAndOpen(dir_, *options_, damage, try_repair, report_, db)) return err;
  db_.reset(db);
  if (pin_) pinned_ = db_->GetSnapshot();
  return {};
}

util::Error LocalStore::Get(std::string_view key, std::string& value, bool& found) {
  found = false;
  util::Error err = Run([&](leveldb::DB& db, const leveldb::Snapshot* pinned) {
    leveldb::Status st = db.Get(Checked(pinned), leveldb::Slice(key.data(), key.size()), &value);
    found = st.ok();
    if (st.IsNotFound()) return leveldb::Status::OK();
    return st;
  });
  // A view reads its damage as no record; Mend has said so.
  if (err && view_env_ && err.Message().rfind("Corruption: ", 0) == 0) {
    found = false;
    return {};
  }
  return err;
}

util::Error LocalStore::Put(std::string_view key, std::string_view value) {
  return Run([&](leveldb::DB& db, const leveldb::Snapshot*) {
    return db.Put(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()),
                  leveldb::Slice(value.data(), value.size()));
  });
}

util::Error LocalStore::PutAll(const std::vector<std::pair<std::string, std::string>>& records) {
  if (records.empty()) return {};
  leveldb::WriteBatch batch;
  for (const auto& [key, value] : records) batch.Put(key, value);
  return Run([&](leveldb::DB& db, const leveldb::Snapshot*) { return db.Write(leveldb::WriteOptions(), &batch); });
}

util::Error LocalStore::Delete(std::string_view key) {
  return Run([&](leveldb::DB& db, const leveldb::Snapshot*) {
    return db.Delete(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()));
  });
}

util::Error LocalStore::ForEach(std::string_view from,
                                const std::function<bool(std::string_view key, std::string_view value)>& fn) {
  std::string resume(from);
  bool after = false;  // resume after `resume` rather than at it
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<leveldb::DB> db;
    uint64_t seen = 0;
    {
      std::shared_lock<std::shared_mutex> lk(mu_);
      if (!db_) return util::Error("leveldb: closed");
      db = db_;
      seen = generation_;
    }
    leveldb::Status st;
    {
      std::unique_ptr<leveldb::Iterator> it(db->NewIterator(Checked()));
      for (it->Seek(resume); it->Valid(); it->Next()) {
        const leveldb::Slice k = it->key();
        const leveldb::Slice v = it->value();
        if (after && k == leveldb::Slice(resume)) continue;
        resume.assign(k.data(), k.size());
        after = true;
        if (!fn(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()))) return {};
      }
      st = it->status();
    }
    db.reset();
    if (st.ok()) return {};
    if (!st.IsCorruption() || attempt == 2) return util::Error(st.ToString());
    if (util::Error err = Mend(seen, st.ToString())) {
      // A view walks on past its damage: what it could read was given.
      if (view_env_) return {};
      return err;
    }
  }
}

std::unique_ptr<leveldb::Iterator> LocalStore::NewIterator() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (!db_)
    return std::unique_ptr<leveldb::Iterator>(leveldb::NewErrorIterator(leveldb::Status::IOError("leveldb: closed")));
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(Checked()));
  // The store stays open while the iterator reads it, even past a mending.
  auto* keep = new std::shared_ptr<leveldb::DB>(db_);
  it->RegisterCleanup([](void* arg, void*) { delete static_cast<std::shared_ptr<leveldb::DB>*>(arg); }, keep, nullptr);
  return it;
}

}  // namespace state
