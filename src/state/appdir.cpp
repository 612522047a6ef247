/*
 * Derives the folders of the local state and the names of the locks and stores inside them.
 * LocalLockParam first brings a run's local paths to one form; the joined fields then become a
 * base64 key, which FitKey swaps for a digest when the path would be too long. Nothing is
 * remembered between calls, so two runs meet at one lock or store only by computing the same text.
 */
#include "state/appdir.h"

#include <cstdint>
#include <utility>

#include "platform/canonical_path.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace state {

std::string AppDir() { return platform::JoinPath({platform::ProfileBase(), ".zephlore"}); }
std::string MputDir() { return platform::JoinPath({AppDir(), "mput"}); }
std::string SyncDir() { return platform::JoinPath({AppDir(), "sync"}); }
std::string MdownloadDir() { return platform::JoinPath({AppDir(), "mdownload"}); }
std::string RestoreDir() { return platform::JoinPath({AppDir(), "restore"}); }
std::string CheckDir() { return platform::JoinPath({AppDir(), "check"}); }
std::string LockDir() { return platform::JoinPath({AppDir(), "lock"}); }

namespace {

// An empty path stays empty and is not resolved to a folder. A true result from LocalCanonicalForm
// is an error.
std::string LocalKey(const std::string& path, bool keep_trailing) {
  if (path.empty()) return path;
  std::string canonical;
  if (platform::LocalCanonicalForm(path, canonical, keep_trailing)) return path;
  return platform::PathKey(canonical, platform::NativePathStyle());
}

}  // namespace

LockParam LocalLockParam(std::string vault, const std::string& dir, const std::string& trimpath, std::string prefix) {
  return LockParam{std::move(vault), LocalKey(dir, false), LocalKey(trimpath, true), std::move(prefix)};
}

namespace {

// Room kept below a store folder for the names of the store's own files
// ("/MANIFEST-000002" and the like).
constexpr size_t kStoreReserve = 32;

// The prefix goes before the trim path: the lock of a directory run is found
// again by this exact text, so the order is fixed.
std::string DirKeyText(const LockParam& p) { return p.vault + p.dir + p.prefix + p.trimpath; }

std::string ArchiveKeyText(std::string_view vault, std::string_view archive) {
  std::string s(vault);
  s += archive;
  return s;
}

// `reserve` counts towards the whole path only, not towards a single element. Base64 output may
// contain "/", which starts a new element here, so a long key can pass when such characters break
// it up.
bool Fits(std::string_view path, size_t reserve) {
  if (path.size() + reserve > platform::MaxPathBytes()) return false;
  size_t element = 0;
  for (char c : path) {
    if (c == '/' || c == platform::PathSeparator()) {
      element = 0;
    } else if (++element > platform::kMaxNameBytes) {
      return false;
    }
  }
  return true;
}

std::string Sha1(std::string_view text) { return platform::Sha1Sum(text); }

}  // namespace

std::string LockFile(const LockParam& p) { return Base64Std(DirKeyText(p)); }

std::string LockArchive(std::string_view vault, std::string_view archive) {
  return Base64Std(ArchiveKeyText(vault, archive));
}

// The joined path is tested because the length of `base` counts too: one text can keep its plain
// key under a short folder and get the digest under a longer one. Changing a limit or a reserve
// can therefore rename existing locks and stores.
std::string FitKey(std::string_view base, std::string_view text, size_t reserve) {
  std::string key = Base64Std(text);
  if (Fits(platform::JoinPath({base, key}), reserve)) return key;
  return Base64Std(Sha1(text));
}

std::string DirLockPath(const LockParam& p) {
  const std::string dir = LockDir();
  return platform::JoinPath({dir, FitKey(dir, DirKeyText(p))});
}

std::string ArchiveLockPath(std::string_view vault, std::string_view archive) {
  const std::string dir = LockDir();
  return platform::JoinPath({dir, FitKey(dir, ArchiveKeyText(vault, archive))});
}

std::string MputLevelDbDir(const LockParam& p) {
  const std::string dir = platform::JoinPath({MputDir(), "leveldb"});
  return platform::JoinPath({dir, FitKey(dir, DirKeyText(p), kStoreReserve)});
}

std::string SyncLevelDbDir(const LockParam& p) {
  const std::string dir = platform::JoinPath({SyncDir(), "leveldb"});
  return platform::JoinPath({dir, FitKey(dir, DirKeyText(p), kStoreReserve)});
}

std::string MdownloadLevelDbDir(std::string_view vault, std::string_view archive) {
  const std::string dir = platform::JoinPath({MdownloadDir(), "leveldb"});
  return platform::JoinPath({dir, FitKey(dir, ArchiveKeyText(vault, archive), kStoreReserve)});
}

// A LockParam also used for mput or sync still gets a store of its own here, since the parent
// folder differs, while DirLockPath gives them all one lock.
std::string RestoreLevelDbDir(const LockParam& p) {
  const std::string dir = platform::JoinPath({RestoreDir(), "leveldb"});
  return platform::JoinPath({dir, FitKey(dir, DirKeyText(p), kStoreReserve)});
}

}  // namespace state
