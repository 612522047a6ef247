#include "logging/logrotate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "unit/logging/log_test_util.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// Lines written by the tests: 27 bytes of stamp, "[INFO]", "l0000", "\n".
constexpr int64_t kLineLen = 39;

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class RotateTest : public testing::Test {
 protected:
  void SetUp() override {
    logtest::UseUtc();
    dir_ = (fs::temp_directory_path() / ("logrotate_test_" + std::to_string(::getpid()) + "_" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Name(int64_t idx) { return logging::LogName(dir_, "app.", ".log", idx); }
  size_t FileCount() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  std::string dir_;
};

TEST(LogName, DateDigitsThenIndexThenSuffix) {
  logtest::UseUtc();
  const struct {
    const char *dir, *prefix, *suffix;
    int64_t idx;
    int64_t epoch;
    std::string want;
  } cases[] = {
      {"logs", "app.", ".log", 3, 1709647629, "logs/app.202403053.log"},  // 2024-03-05
      {"/var/x", "", "", 12, 1735689599, "/var/x/2024123112"},            // 2024-12-31
      {"d", "p", ".txt", 0, 1230865445, "d/p200901020.txt"},              // 2009-01-02
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::LogName(c.dir, c.prefix, c.suffix, c.idx, system_clock::time_point(seconds(c.epoch))), c.want);
  }
}

// The size is looked at on every 100th line only: lines per file follow.
TEST_F(RotateTest, SwitchesFilesOnHundredthLineOnceSizeReached) {
  const struct {
    int64_t size;
    int lines;
    std::vector<size_t> per_file;
  } cases[] = {
      {0, 250, {99, 100, 51}},
      {150 * kLineLen, 250, {199, 51}},
      {1 << 30, 250, {250}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    util::Error err;
    auto rl = logging::RotateLogger::Open(dir_, "app.", ".log", c.size, 5, 2, err);
    ASSERT_TRUE(rl) << err.Message();
    for (int k = 1; k <= c.lines; ++k) rl->Infof("l%04d", k);
    rl->Close();

    ASSERT_EQ(FileCount(), c.per_file.size());
    int next = 1;
    for (size_t f = 0; f < c.per_file.size(); ++f) {
      const auto lines = ReadLines(Name(5 + static_cast<int64_t>(f)));
      ASSERT_EQ(lines.size(), c.per_file[f]) << "file " << f;
      for (const auto& l : lines) {
        ASSERT_EQ(static_cast<int64_t>(l.size()) + 1, kLineLen) << l;
        ASSERT_EQ(l.substr(l.size() - 5), util::Sprintf("l%04d", next++));
      }
    }
  }
}

// A next file that cannot be opened: lines stay in the old file and the
// next check tries the index after.
TEST_F(RotateTest, UnopenableNextFileKeepsOldOneAndSkipsIndex) {
  fs::create_directories(Name(1));  // a folder where file 1 would go
  util::Error err;
  auto rl = logging::RotateLogger::Open(dir_, "app.", ".log", 0, 0, 2, err);
  ASSERT_TRUE(rl) << err.Message();
  for (int k = 1; k <= 150; ++k) rl->Infof("l%04d", k);
  EXPECT_EQ(rl->Index(), 1);
  for (int k = 151; k <= 200; ++k) rl->Infof("l%04d", k);
  EXPECT_EQ(rl->Index(), 2);
  rl->Infof("l%04d", 201);
  rl->Close();
  EXPECT_EQ(ReadLines(Name(0)).size(), 199u);
  const auto last = ReadLines(Name(2));
  ASSERT_EQ(last.size(), 2u);
  EXPECT_NE(last[0].find("l0200"), std::string::npos);
}

TEST_F(RotateTest, OpenFailsClearly) {
  util::Error err;
  auto rl = logging::RotateLogger::Open(dir_ + "/missing", "a", ".log", 0, 0, 1, err);
  EXPECT_FALSE(rl);
  EXPECT_NE(err.Message().find(dir_ + "/missing/a"), std::string::npos) << err.Message();
}

TEST_F(RotateTest, LoggerInRotatingModeWritesThroughIt) {
  util::Error err;
  auto rl = logging::RotateLogger::Open(dir_, "app.", ".log", 1 << 30, 0, 1, err);
  ASSERT_TRUE(rl) << err.Message();
  auto rec = std::make_shared<logtest::Recorder>();
  auto log = logging::New(rec, "", logging::kHeaderDefault);
  log->SetRotate(rl);
  EXPECT_TRUE(log->RotateMode());
  log->SetOutputLevel(3);  // reaches the rotating logger too
  EXPECT_EQ(rl->Level(), 3);
  log->Info("dropped");
  log->Warn("kept");
  log->Close();
  EXPECT_FALSE(log->Output("", 4, std::source_location::current(), "after close").Ok());
  EXPECT_EQ(rec->All(), "") << "nothing goes to the logger's own writer";
  const auto lines = ReadLines(Name(0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[WARN\]kept)")))
      << lines[0];
}

// Writers on many threads while files switch: no line lost, none torn.
TEST_F(RotateTest, ConcurrentWritersLoseNothing) {
  util::Error err;
  auto rl = logging::RotateLogger::Open(dir_, "app.", ".log", 0, 0, 2, err);
  ASSERT_TRUE(rl) << err.Message();
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kLines; ++k) rl->Infof("t%d k%03d", t, k);
    });
  }
  for (auto& t : threads) t.join();
  rl->Close();
  const std::regex line_re(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[INFO\]t\d k\d{3})");
  size_t total = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    for (const auto& l : ReadLines(e.path().string())) {
      ASSERT_TRUE(std::regex_match(l, line_re)) << l;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(FileCount(), static_cast<size_t>(kThreads * kLines / 100 + 1));
}

}  // namespace
