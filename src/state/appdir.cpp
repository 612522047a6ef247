#include "state/appdir.h"

#include <openssl/evp.h>

#include <cstdint>

#include "platform/fs.h"
#include "platform/platform.h"

namespace state {

std::string Base64Std(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                       static_cast<uint8_t>(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string AppDir() { return platform::JoinPath({platform::ProfileBase(), ".zephlore"}); }
std::string MputDir() { return platform::JoinPath({AppDir(), "mput"}); }
std::string SyncDir() { return platform::JoinPath({AppDir(), "sync"}); }
std::string MdownloadDir() { return platform::JoinPath({AppDir(), "mdownload"}); }
std::string LockDir() { return platform::JoinPath({AppDir(), "lock"}); }

namespace {

// Room kept below a store folder for the names of the store's own files
// ("/MANIFEST-000002" and the like).
constexpr size_t kStoreReserve = 32;

// The prefix goes before the trim path: the lock of a directory run is found
// again by this exact text, so the order is fixed.
std::string DirKeyText(const lockParam& p) { return p.Vault + p.Dir + p.Prefix + p.Trimpath; }

std::string ArchiveKeyText(std::string_view vault, std::string_view archive) {
  std::string s(vault);
  s += archive;
  return s;
}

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

std::string Sha1(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1) len = 0;
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace

std::string LockFile(const lockParam& p) { return Base64Std(DirKeyText(p)); }

std::string LockArchive(std::string_view vault, std::string_view archive) {
  return Base64Std(ArchiveKeyText(vault, archive));
}

std::string FitKey(std::string_view base, std::string_view text, size_t reserve) {
  std::string key = Base64Std(text);
  if (Fits(platform::JoinPath({base, key}), reserve)) return key;
  return Base64Std(Sha1(text));
}

std::string DirLockPath(const lockParam& p) {
  const std::string dir = LockDir();
  return platform::JoinPath({dir, FitKey(dir, DirKeyText(p))});
}

std::string ArchiveLockPath(std::string_view vault, std::string_view archive) {
  const std::string dir = LockDir();
  return platform::JoinPath({dir, FitKey(dir, ArchiveKeyText(vault, archive))});
}

std::string MputLevelDbDir(const lockParam& p) {
  const std::string dir = platform::JoinPath({MputDir(), "leveldb"});
  return platform::JoinPath({dir, FitKey(dir, DirKeyText(p), kStoreReserve)});
}

std::string SyncLevelDbDir(const lockParam& p) {
  const std::string dir = platform::JoinPath({SyncDir(), "leveldb"});
  return platform::JoinPath({dir, FitKey(dir, DirKeyText(p), kStoreReserve)});
}

std::string MdownloadLevelDbDir(std::string_view vault, std::string_view archive) {
  const std::string dir = platform::JoinPath({MdownloadDir(), "leveldb"});
  return platform::JoinPath({dir, FitKey(dir, ArchiveKeyText(vault, archive), kStoreReserve)});
}

}  // namespace state
