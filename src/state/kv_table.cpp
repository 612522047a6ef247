#include "state/kv_table.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>

#include <utility>

#include "platform/fs.h"
#include "platform/store_env.h"
#include "state/local_store.h"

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

KvTable::KvTable(std::unique_ptr<leveldb::Cache> cache, std::unique_ptr<leveldb::Env> env)
    : env_(std::move(env)), cache_(std::move(cache)) {}
// The store goes first: it uses the cache and the env until it is closed.
KvTable::~KvTable() { store_.reset(); }

util::Error KvTable::Open(const std::string& dir, util::Reporter& report, std::unique_ptr<KvTable>& out) {
  std::unique_ptr<KvTable> table(
      new KvTable(std::unique_ptr<leveldb::Cache>(leveldb::NewLRUCache(kCacheBytes)), std::make_unique<ReadAtEnv>()));
  leveldb::Options opts;
  opts.create_if_missing = true;
  // Small buffers: the memory a table takes stays the same from a few
  // thousand records to millions; the records go to disk instead.
  opts.write_buffer_size = kWriteBufferBytes;
  opts.block_cache = table->cache_.get();
  opts.max_open_files = 64;
  opts.env = table->env_.get();
  if (util::Error err = LocalStore::Open(dir, opts, report, table->store_)) return err;
  out = std::move(table);
  return {};
}

util::Error KvTable::OpenView(const std::string& dir, util::Reporter& report, std::unique_ptr<KvTable>& out) {
  std::unique_ptr<KvTable> table(new KvTable(nullptr, nullptr));
  if (util::Error err = LocalStore::OpenView(dir, report, table->store_)) return err;
  out = std::move(table);
  return {};
}

void KvTable::PinReads() { store_->PinReads(); }

util::Error KvTable::Put(std::string_view key, std::string_view value) { return store_->Put(key, value); }

util::Error KvTable::PutAll(const std::vector<std::pair<std::string, std::string>>& records) {
  return store_->PutAll(records);
}

util::Error KvTable::Get(std::string_view key, std::string& value, bool& found) const {
  return store_->Get(key, value, found);
}

util::Error KvTable::Delete(std::string_view key) { return store_->Delete(key); }

util::Error KvTable::ForEach(std::string_view from,
                             const std::function<bool(std::string_view key, std::string_view value)>& fn) const {
  return store_->ForEach(from, fn);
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
  return std::unique_ptr<Cursor>(new Cursor(store_->NewIterator().release()));
}

}  // namespace state
