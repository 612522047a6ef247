// Helpers shared by the logging tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "env_var.h"
#include "logging/logger.h"

namespace logtest {

// Keeps every write it gets, one entry per write.
class Recorder : public logging::Writer {
 public:
  util::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lk(mu_);
    writes_.emplace_back(data);
    return {};
  }
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
  }
  std::string All() {
    std::string s;
    for (const auto& w : Writes()) s += w;
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    writes_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// 2024/03/05 14:07:09.000042 in UTC.
inline std::chrono::system_clock::time_point FixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1709647629) + std::chrono::microseconds(42));
}
inline constexpr const char* kFixedStamp = "2024/03/05 14:07:09.000042 ";

// Local time is UTC for the tests, whatever the machine says.
inline void UseUtc() {
  setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace logtest
