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

namespace state {

// The four values that name a directory lock and the stores belonging to it,
// taken as the command received them (no cleaning, no case folding).
struct lockParam {
  std::string Vault;
  std::string Dir;
  std::string Trimpath;
  std::string Prefix;
};

std::string AppDir();
std::string MputDir();
std::string SyncDir();
std::string MdownloadDir();
std::string LockDir();

// Directory key: standard base64 (with "+", "/" and "=" padding) of
// Vault + Dir + Prefix + Trimpath, in that order, with nothing between.
std::string LockFile(const lockParam& p);

// Archive key: standard base64 of vault + archive.
std::string LockArchive(std::string_view vault, std::string_view archive);

// Store folders: MputDir()/leveldb/<directory key>,
// SyncDir()/leveldb/<directory key>, MdownloadDir()/leveldb/<archive key>.
// A "/" inside a key makes nested folders.
std::string MputLevelDbDir(const lockParam& p);
std::string SyncLevelDbDir(const lockParam& p);
std::string MdownloadLevelDbDir(std::string_view vault, std::string_view archive);

// Standard base64 (RFC 4648 alphabet, padded).
std::string Base64Std(std::string_view data);

}  // namespace state
