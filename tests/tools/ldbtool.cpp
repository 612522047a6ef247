// A test helper that reads and writes a LevelDB store from the command line,
// so the end-to-end tests (Python, standard library only) can look into the
// stores the client keeps and plant records in them.
//
//   ldbtool dump DIR             one line per record: hex(key) " " hex(value)
//   ldbtool put DIR KEYHEX VALHEX
//
// Exit status 0 on success, 1 with a message on standard error otherwise.
#include <leveldb/db.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/store_env.h"

namespace {

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool Unhex(const std::string& h, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (h.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    const int a = val(h[i]), b = val(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out += static_cast<char>(a * 16 + b);
  }
  return true;
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "ldbtool: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: ldbtool dump DIR | ldbtool put DIR KEYHEX VALHEX");
  const std::string cmd = argv[1];
  leveldb::Options opts;
  opts.env = platform::StoreEnv();
  opts.create_if_missing = cmd == "put";
  // Tables this tool writes stay uncompressed: the Windows client's LevelDB is
  // built without a compression library and must read the stores it is given.
  opts.compression = leveldb::kNoCompression;
  leveldb::DB* raw = nullptr;
  leveldb::Status st = leveldb::DB::Open(opts, argv[2], &raw);
  if (!st.ok()) return Fail(st.ToString());
  std::unique_ptr<leveldb::DB> db(raw);
  if (cmd == "dump" && argc == 3) {
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      std::printf("%s %s\n", Hex(it->key().ToString()).c_str(), Hex(it->value().ToString()).c_str());
    }
    return it->status().ok() ? 0 : Fail(it->status().ToString());
  }
  if (cmd == "put" && argc == 5) {
    std::string key, value;
    if (!Unhex(argv[3], key) || !Unhex(argv[4], value)) return Fail("key and value must be hex");
    st = db->Put(leveldb::WriteOptions(), key, value);
    return st.ok() ? 0 : Fail(st.ToString());
  }
  return Fail("unknown command " + cmd);
}
