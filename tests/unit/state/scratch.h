// Test helpers shared by the state and transfer unit tests: a scratch folder
// removed after the test, file writing, and capture of the standard logger.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cstring>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace testutil {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    // A random name made with an exclusive create_directory: a name that is
    // taken already is not reused.
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      std::string name = "zunits-";
      for (int i = 0; i < 10; ++i) name += kChars[rd() % 36];
      std::error_code ec;
      if (std::filesystem::create_directory(tmp / name, ec)) path_ = (tmp / name).string();
    }
    EXPECT_FALSE(path_.empty()) << "no scratch folder in " << tmp.string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The reasons that the system gives for common file failures, as the
// program's error texts carry them: POSIX's with a lower-case first letter,
// Windows' own text for its error code. kIsFolder: a folder opened as a file;
// kReadOfFolder: a read from a folder that did open.
enum class Sys { kNotFound, kPathNotFound, kExists, kIsFolder, kNotAFolder, kReadOfFolder };

inline std::string SysReason(Sys what) {
#ifdef _WIN32
  DWORD code = what == Sys::kNotFound       ? ERROR_FILE_NOT_FOUND
               : what == Sys::kPathNotFound ? ERROR_PATH_NOT_FOUND
               : what == Sys::kExists       ? ERROR_FILE_EXISTS
               : what == Sys::kNotAFolder   ? ERROR_DIRECTORY
               : what == Sys::kReadOfFolder ? ERROR_INVALID_FUNCTION
                                            : ERROR_ACCESS_DENIED;  // a folder opened as a file
  wchar_t* text = nullptr;
  DWORD len =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s;
  if (len && text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    s.assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  }
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
#else
  std::string s = std::strerror(what == Sys::kExists                                   ? EEXIST
                                : what == Sys::kIsFolder || what == Sys::kReadOfFolder ? EISDIR
                                : what == Sys::kNotAFolder                             ? ENOTDIR
                                                                                       : ENOENT);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
#endif
}

// A path written with "/" in the system's own form: "\\" between names on
// Windows, as the program gives its paths there.
inline std::string Native(std::string path) {
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

// Whether this process can make symbolic links here (Windows asks for a
// privilege, and Wine makes none).
inline bool CanMakeSymlinks(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path link = std::filesystem::path(folder) / ".zunits-link-probe";
  std::filesystem::create_symlink("target", link, ec);
  if (ec) return false;
  std::filesystem::remove(link, ec);
  return true;
}

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The whole content of the file at `path` ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends the standard logger's lines into a string while alive, then back to
// standard error.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { logging::SetOutput(sink_); }
  ~LogCapture() { logging::SetOutput(2); }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return sink_->text;
  }

 private:
  struct Sink : logging::Writer {
    util::Error Write(std::string_view data) override {
      std::lock_guard<std::mutex> lock(mu);
      text += data;
      return {};
    }
    mutable std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace testutil
