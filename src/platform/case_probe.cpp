/*
 * Tells whether a folder ignores letter case by creating a temporary file in it and looking that
 * up under its upper-cased name.
 */
#include <string>

#include "platform/fs.h"
#include "platform/fs_download.h"

namespace platform {

bool FolderIgnoresCase(const std::string& dir) {
  WriteFile probe;
  if (WriteFile::CreateTemp(dir, ".zlcaseprobe", ".tmp", 0600, probe)) {
    // With no probe file to look up, the platform's path style decides.
    return NativePathStyle() == PathStyle::kWindows;
  }
  const std::string path = probe.Path();
  (void)probe.Close();
  const std::string base = BaseName(path);
  std::string upper = base;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // An unchanged name would find the probe itself; the look-up must precede its removal.
  const bool ignores = upper != base && Exists(JoinPath({dir, upper}));
  (void)RemoveFile(path);
  return ignores;
}

}  // namespace platform
