#include "state/appdir.h"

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

std::string LockFile(const lockParam& p) {
  // The prefix goes before the trim path: the lock of a directory run is found
  // again by this exact text, so the order is fixed.
  return Base64Std(p.Vault + p.Dir + p.Prefix + p.Trimpath);
}

std::string LockArchive(std::string_view vault, std::string_view archive) {
  std::string s(vault);
  s += archive;
  return Base64Std(s);
}

std::string MputLevelDbDir(const lockParam& p) {
  return platform::JoinPath({MputDir(), "leveldb", LockFile(p)});
}

std::string SyncLevelDbDir(const lockParam& p) {
  return platform::JoinPath({SyncDir(), "leveldb", LockFile(p)});
}

std::string MdownloadLevelDbDir(std::string_view vault, std::string_view archive) {
  return platform::JoinPath({MdownloadDir(), "leveldb", LockArchive(vault, archive)});
}

}  // namespace state
