// The system MIME table on Windows: the "Content Type" value of the
// extension's key under HKEY_CLASSES_ROOT (which is case-insensitive).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/mime.h"

namespace platform {

std::string SystemMimeType(std::string_view ext) {
  if (ext.empty() || ext[0] != '.') return std::string();
  const std::string key(ext);
  char value[256];
  DWORD size = sizeof value;
  if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), "Content Type", RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return std::string();
  }
  return std::string(value);
}

}  // namespace platform
