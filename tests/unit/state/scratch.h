// Test helpers shared by the state and transfer unit tests: a scratch folder
// removed after the test, file writing, and capture of the standard logger.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "logging/logext.h"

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
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Sends the standard logger's lines into a string while alive, then back to
// standard error.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { logging::SetOutput(sink_); }
  ~LogCapture() { logging::SetOutput(2); }
  std::string text() const {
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
