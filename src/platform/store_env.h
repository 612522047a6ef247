// The environment through which the local stores (LevelDB) reach the file
// system.
#pragma once

namespace leveldb {
class Env;
}

namespace platform {

// The environment every store of the program opens with (leveldb::Options::env).
// POSIX: LevelDB's default, names being bytes there. Windows: every call that
// names a file or folder gives the UTF-8 name to the wide Win32 calls (in its
// long form where it needs it), so that a store can live below any folder,
// such as a profile folder C:\Users\José; LevelDB's own Windows environment
// names files through the ANSI calls, which cannot reach names outside the
// system's code page. Threads, time and scheduling stay the default's.
// Never freed; safe to use from every thread.
leveldb::Env* StoreEnv();

}  // namespace platform
