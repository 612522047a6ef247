// The system MIME table on Windows: the "Content Type" value of the
// extension's key under HKEY_CLASSES_ROOT (which is case-insensitive).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/mime.h"
#include "platform/windows_error.h"

namespace platform {

std::string SystemMimeType(std::string_view ext) {
  if (ext.empty() || ext[0] != '.') return std::string();
  // The wide call: an extension may hold any letter, which the ANSI call
  // would read in the system's code page.
  const std::wstring key = win::Wide(std::string(ext));
  wchar_t value[256];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return std::string();
  }
  std::string out;
  for (const wchar_t* p = value; *p != L'\0'; ++p) {
    // A content type is ASCII text; anything else is no type of ours.
    if (*p > 0x7f) return std::string();
    out += static_cast<char>(*p);
  }
  return out;
}

}  // namespace platform
