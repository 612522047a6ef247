/*
 * Hands out LevelDB's shared default environment, which callers must not delete.
 */
#include <leveldb/env.h>

#include "platform/store_env.h"

namespace platform {

leveldb::Env* StoreEnv() { return leveldb::Env::Default(); }

}  // namespace platform
