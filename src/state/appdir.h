// Where the local state lives, and the keys that name lock files and store
// folders.
//
// Folder tree (joined with the platform's separator and cleaned):
//   AppDir()          <profile>/.zephlore
//   MputDir()         AppDir()/mput
//   SyncDir()         AppDir()/sync
//   MdownloadDir()    AppDir()/mdownload
//   LockDir()         AppDir()/lock
// <profile> is platform::ProfileBase() (USERPROFILE, else HOME); when neither
// is set the tree is the relative ".zephlore" under the working directory.
//
// None of these functions creates anything; all are pure functions of their
// arguments and the environment, and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/base64.h"

namespace state {

// The four values that name a directory lock and the stores belonging to it.
struct LockParam {
  std::string vault;
  std::string dir;
  std::string trimpath;
  std::string prefix;
};

// The LockParam of a run on the local folder `dir` with `trimpath`: folder
// and trim path as platform::PathKey of their canonical form
// (platform::LocalCanonicalForm; the trim path keeps a trailing separator),
// so that every spelling of one folder keys the same lock and stores. On
// POSIX that is the text as given. A path the system cannot make absolute
// keys as given.
LockParam LocalLockParam(std::string vault, const std::string& dir, const std::string& trimpath, std::string prefix);

std::string AppDir();
std::string MputDir();
std::string SyncDir();
std::string MdownloadDir();
std::string RestoreDir();
std::string CheckDir();
std::string LockDir();

// Directory key: standard base64 (with "+", "/" and "=" padding) of
// Vault + Dir + Prefix + Trimpath, in that order, with nothing between.
std::string LockFile(const LockParam& p);

// Archive key: standard base64 of vault + archive.
std::string LockArchive(std::string_view vault, std::string_view archive);

// Long names. A key grows by four characters for every three bytes of its
// text, so long vault, folder or archive names give a name that the file
// system refuses ("file name too long"). Where the usual name would not fit
// (a path element longer than platform::kMaxNameBytes, or a path longer than
// platform::MaxPathBytes() less the room the store needs for its own files),
// the key is the standard base64 of the SHA-1 digest of the same text (28
// characters) instead. A name that fits is always the plain key, so the lock
// files and stores of names that fit keep one fixed name from run to run.
std::string FitKey(std::string_view base, std::string_view text, size_t reserve = 0);

// Lock files: LockDir()/<directory key> and LockDir()/<archive key>, fitted.
std::string DirLockPath(const LockParam& p);
std::string ArchiveLockPath(std::string_view vault, std::string_view archive);

// Store folders: MputDir()/leveldb/<directory key>,
// SyncDir()/leveldb/<directory key>, MdownloadDir()/leveldb/<archive key>,
// fitted with room for the store's own files. A "/" inside a key makes
// nested folders.
std::string MputLevelDbDir(const LockParam& p);
std::string SyncLevelDbDir(const LockParam& p);
std::string MdownloadLevelDbDir(std::string_view vault, std::string_view archive);
// The archives a Restore of (vault, folder, prefix) asked to activate:
// restore/leveldb/<key>.
std::string RestoreLevelDbDir(const LockParam& p);

// Standard base64 (RFC 4648 alphabet, padded).
using util::Base64Std;

}  // namespace state
