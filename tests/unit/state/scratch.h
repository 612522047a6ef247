// Test helpers shared by the state and transfer unit tests: a scratch folder
// removed after the test, file writing, and capture of the standard logger.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logext.h"

namespace testutil {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zunits-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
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
