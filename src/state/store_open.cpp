#include "state/store_open.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/status.h>

#include <chrono>

#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/store_env.h"
#include "util/clock.h"
#include "util/escape.h"
#include "util/format.h"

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

}  // namespace

util::Error OpenLocalStore(const std::string& dir, leveldb::DB*& db) {
  db = nullptr;
  // LevelDB creates only the last folder of the path; the stores sit several
  // levels below the application folder, which may not exist yet.
  if (util::Error err = platform::MakeDirs(dir)) return err;
  const leveldb::Options opts = StoreOptions();
  leveldb::Status st = leveldb::DB::Open(opts, dir, &db);
  if (st.ok()) return {};
  // Only damage is mended. A store held by another live process fails on its
  // LOCK file (an I/O error) before LevelDB reads anything, and stays as it is.
  if (!st.IsCorruption()) return util::Error(st.ToString());
  const std::string damage = st.ToString();

  // The store holds progress only: whatever repair keeps is still good, and
  // what it drops is work done again.
  const leveldb::Status repaired = leveldb::RepairDB(dir, opts);
  if (repaired.ok()) {
    st = leveldb::DB::Open(opts, dir, &db);
    if (st.ok()) {
      logging::Warn("local store [" + util::EscapeControl(dir) + "] was damaged (" + util::EscapeControl(damage) +
                    "); repaired it");
      return {};
    }
    if (!st.IsCorruption()) return util::Error(st.ToString());
  }

  const std::string aside = AsideName(dir);
  if (util::Error err = platform::Rename(dir, aside)) {
    return util::Error(err.Message() + " (the store there is damaged: " + damage + ")");
  }
  logging::Warn("local store [" + util::EscapeControl(dir) + "] was damaged (" + util::EscapeControl(damage) +
                ") and could not be repaired; moved it to [" + util::EscapeControl(aside) + "] and starting afresh");
  if (util::Error err = platform::MakeDirs(dir)) return err;
  st = leveldb::DB::Open(opts, dir, &db);
  if (!st.ok()) return util::Error(st.ToString());
  return {};
}

}  // namespace state
