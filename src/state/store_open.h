// Opening the local LevelDB stores (the resume stores and the sync index),
// which hold progress only: a damaged one is mended or replaced, never left
// in the way of every later run.
#pragma once

#include <string>

#include "util/error.h"

namespace leveldb {
class DB;
}

namespace state {

// Opens (creating it when missing, with every missing parent folder) the
// LevelDB store in `dir` into `db`. A store that LevelDB finds corrupt is
// repaired once (logged at warning level); if it still cannot be opened, its
// folder is moved aside to "<dir>.damaged-<UTC time>" in the same parent
// folder, a warning names both paths, and a new empty store is opened in
// `dir`. Any other failure, such as a store that another live process holds
// open (its LOCK file), is returned with LevelDB's text and nothing is
// touched. The caller owns `*db` on success.
util::Error OpenLocalStore(const std::string& dir, leveldb::DB*& db);

}  // namespace state
