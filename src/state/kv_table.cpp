#include "state/kv_table.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <utility>

#include "platform/fs.h"
#include "platform/store_env.h"

namespace state {

namespace {

// A table file read with positioned reads into LevelDB's own buffers. The
// store's default maps table files into memory, and every page of them that
// a pass over the table touches then counts as the process's memory: a pass
// over millions of records would grow the process with the table.
class ReadAtFile : public leveldb::RandomAccessFile {
 public:
  explicit ReadAtFile(platform::File f) : f_(std::move(f)) {}
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override {
    size_t total = 0;
    while (total < n) {
      size_t got = 0;
      if (util::Error err = f_.ReadAt(scratch + total, n - total, static_cast<int64_t>(offset + total), got)) {
        return leveldb::Status::IOError(f_.Path(), err.Message());
      }
      if (got == 0) break;
      total += got;
    }
    *result = leveldb::Slice(scratch, total);
    return leveldb::Status::OK();
  }

 private:
  platform::File f_;
};

class ReadAtEnv : public leveldb::EnvWrapper {
 public:
  ReadAtEnv() : leveldb::EnvWrapper(platform::StoreEnv()) {}
  leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** out) override {
    platform::File f;
    if (util::Error err = platform::File::Open(name, f)) {
      *out = nullptr;
      // The store tells a missing file from other failures by this kind.
      if (!platform::Exists(name)) return leveldb::Status::NotFound(name, err.Message());
      return leveldb::Status::IOError(name, err.Message());
    }
    *out = new ReadAtFile(std::move(f));
    return leveldb::Status::OK();
  }
};

}  // namespace

KvTable::KvTable(leveldb::DB* db, std::unique_ptr<leveldb::Cache> cache, std::unique_ptr<leveldb::Env> env)
    : env_(std::move(env)), cache_(std::move(cache)), db_(db) {}
// The database goes first: it uses the cache until it is closed.
KvTable::~KvTable() { db_.reset(); }

util::Error KvTable::Open(const std::string& dir, std::unique_ptr<KvTable>& out) {
  if (util::Error err = platform::MakeDirs(dir)) return err;
  auto cache = std::unique_ptr<leveldb::Cache>(leveldb::NewLRUCache(kCacheBytes));
  auto env = std::unique_ptr<leveldb::Env>(new ReadAtEnv());
  leveldb::Options opts;
  opts.create_if_missing = true;
  // Small buffers: the memory a table takes stays the same from a few
  // thousand records to millions; the records go to disk instead.
  opts.write_buffer_size = kWriteBufferBytes;
  opts.block_cache = cache.get();
  opts.max_open_files = 64;
  opts.env = env.get();
  leveldb::DB* db = nullptr;
  leveldb::Status st = leveldb::DB::Open(opts, dir, &db);
  if (!st.ok()) return util::Error(st.ToString());
  out.reset(new KvTable(db, std::move(cache), std::move(env)));
  return {};
}

util::Error KvTable::Put(std::string_view key, std::string_view value) {
  leveldb::Status st = db_->Put(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()),
                                leveldb::Slice(value.data(), value.size()));
  if (!st.ok()) return util::Error(st.ToString());
  return {};
}

util::Error KvTable::PutAll(const std::vector<std::pair<std::string, std::string>>& records) {
  if (records.empty()) return {};
  leveldb::WriteBatch batch;
  for (const auto& [key, value] : records) batch.Put(key, value);
  leveldb::Status st = db_->Write(leveldb::WriteOptions(), &batch);
  if (!st.ok()) return util::Error(st.ToString());
  return {};
}

util::Error KvTable::Get(std::string_view key, std::string& value, bool& found) const {
  leveldb::Status st = db_->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value);
  found = st.ok();
  if (st.ok() || st.IsNotFound()) return {};
  return util::Error(st.ToString());
}

util::Error KvTable::Delete(std::string_view key) {
  leveldb::Status st = db_->Delete(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()));
  if (!st.ok()) return util::Error(st.ToString());
  return {};
}

util::Error KvTable::ForEach(std::string_view from,
                             const std::function<bool(std::string_view key, std::string_view value)>& fn) const {
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(leveldb::Slice(from.data(), from.size())); it->Valid(); it->Next()) {
    const leveldb::Slice k = it->key();
    const leveldb::Slice v = it->value();
    if (!fn(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()))) break;
  }
  if (!it->status().ok()) return util::Error(it->status().ToString());
  return {};
}

namespace {
leveldb::Iterator* It(void* p) { return static_cast<leveldb::Iterator*>(p); }
}  // namespace

KvTable::Cursor::~Cursor() { delete It(it_); }
void KvTable::Cursor::Seek(std::string_view key) { It(it_)->Seek(leveldb::Slice(key.data(), key.size())); }
bool KvTable::Cursor::Valid() const { return It(it_)->Valid(); }
void KvTable::Cursor::Next() { It(it_)->Next(); }
std::string_view KvTable::Cursor::Key() const {
  const leveldb::Slice k = It(it_)->key();
  return std::string_view(k.data(), k.size());
}
std::string_view KvTable::Cursor::Value() const {
  const leveldb::Slice v = It(it_)->value();
  return std::string_view(v.data(), v.size());
}
util::Error KvTable::Cursor::Status() const {
  const leveldb::Status st = It(it_)->status();
  if (st.ok()) return {};
  return util::Error(st.ToString());
}

std::unique_ptr<KvTable::Cursor> KvTable::NewCursor() const {
  return std::unique_ptr<Cursor>(new Cursor(db_->NewIterator(leveldb::ReadOptions())));
}

}  // namespace state
