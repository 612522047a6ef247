#include "state/kv_table.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <filesystem>
#include <system_error>

#include "platform/fs.h"

namespace state {

KvTable::KvTable(leveldb::DB* db) : db_(db) {}
KvTable::~KvTable() = default;

util::Error KvTable::Open(const std::string& dir, std::unique_ptr<KvTable>& out) {
  if (util::Error err = platform::MakeDirs(dir)) return err;
  leveldb::Options opts;
  opts.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status st = leveldb::DB::Open(opts, dir, &db);
  if (!st.ok()) return util::Error(st.ToString());
  out.reset(new KvTable(db));
  return {};
}

util::Error KvTable::Put(std::string_view key, std::string_view value) {
  leveldb::Status st = db_->Put(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()),
                                leveldb::Slice(value.data(), value.size()));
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

util::Error RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(platform::FsPath(dir), ec);
  if (ec) return util::Error("remove " + dir + ": " + ec.message());
  return {};
}

util::Error CopyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!std::filesystem::exists(platform::FsPath(from), ec)) return {};
  std::filesystem::copy(platform::FsPath(from), platform::FsPath(to), std::filesystem::copy_options::recursive, ec);
  if (ec) return util::Error("copy " + from + " to " + to + ": " + ec.message());
  return {};
}

}  // namespace state
