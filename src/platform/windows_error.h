// Text conversion and error texts of Win32 calls, shared by the platform's
// Windows units only (never included outside src/platform/).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/error.h"

namespace platform::win {

// UTF-8 to the UTF-16 the wide Win32 calls take.
inline std::wstring Wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// UTF-16 from a wide Win32 call to UTF-8.
inline std::string Narrow(std::wstring_view w) {
  if (w.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// A UTF-8 path as the wide file calls take it whatever its length: its
// LongPathForm, and a relative path that is too long once joined to the
// working folder in the long form of its full path. Every path a wide file
// call gets goes through here. Defined in windows_fs.cpp.
std::wstring WidePath(const std::string& path);

// The system's text for an error code in UTF-8 (the wide call: the ANSI one
// would give the text in the local code page), without its trailing line break.
inline std::string Reason(DWORD code) {
  wchar_t* text = nullptr;
  DWORD len =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s;
  if (len && text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    s.assign(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  }
  if (text) LocalFree(text);
  if (s.empty()) s = "error " + std::to_string(code);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// "<op> <path>: <reason>", the form of every file-system error.
inline util::Error OsError(const char* op, const std::string& path, DWORD code) {
  return util::Error(std::string(op) + " " + path + ": " + Reason(code));
}

}  // namespace platform::win
