#include "logging/logrotate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// "<tag> 00042" and a line feed: 8 bytes for a one-letter tag.
std::string Line(const std::string& tag, int n) {
  std::ostringstream s;
  s << tag << ' ' << std::string(5 - std::to_string(n).size(), '0') << n << '\n';
  return s.str();
}

class RotatingFileTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path() / ("logrotate_test_" + std::to_string(stamp) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = (dir_ / "run.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<logging::RotatingFile> Open(int64_t max_bytes, int keep) {
    std::shared_ptr<logging::RotatingFile> file;
    EXPECT_FALSE(logging::RotatingFile::Open(path_, max_bytes, keep, file));
    return file;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The lines of the kept files, oldest file first.
  std::vector<std::string> AllLines(int keep) {
    std::vector<std::string> all;
    for (int k = keep; k >= 0; --k) {
      for (auto& l : ReadLines(k == 0 ? path_ : logging::RotatedName(path_, k))) all.push_back(l);
    }
    return all;
  }

  fs::path dir_;
  std::string path_;
};

TEST(RotatedName, NumberAfterTheName) {
  EXPECT_EQ(logging::RotatedName("logs/sync.log", 1), "logs/sync.log.1");
  EXPECT_EQ(logging::RotatedName("C:\\logs\\sync.log", 12), "C:\\logs\\sync.log.12");
}

// A file moves aside at the line that finds it at the size or above: every
// rotated file holds at least the size and less than the size plus a line; the
// oldest beyond `keep` are gone, and the kept lines are the latest, in order.
TEST_F(RotatingFileTest, RotatesBySizeKeepingTheNewestFiles) {
  const struct {
    int keep;
    std::vector<std::string> names;
  } cases[] = {
      {2, {"run.log", "run.log.1", "run.log.2"}},
      {0, {"run.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("keep " + std::to_string(c.keep));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto file = Open(40, c.keep);  // 5 lines of 8 bytes per file
    constexpr int kLines = 23;
    for (int n = 0; n < kLines; ++n) ASSERT_FALSE(file->Write(Line("a", n)));
    EXPECT_EQ(Names(), c.names);
    for (int k = 1; k <= c.keep; ++k) EXPECT_EQ(fs::file_size(logging::RotatedName(path_, k)), 40u) << k;
    // 23 lines: 4 full files of 5, then 3 in the current one.
    const std::vector<std::string> all = AllLines(c.keep);
    ASSERT_EQ(all.size(), static_cast<size_t>(3 + 5 * c.keep));
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i] + '\n', Line("a", static_cast<int>(kLines - all.size() + i)));
    }
  }
}

// An existing file is appended to, and counts towards the size.
TEST_F(RotatingFileTest, AppendsToAnExistingFile) {
  std::ofstream(path_, std::ios::binary) << "earlier\n";
  auto file = Open(10, 1);
  ASSERT_FALSE(file->Write("now\n"));  // 8 bytes there: below the size
  ASSERT_FALSE(file->Write("later\n"));
  EXPECT_EQ(ReadLines(logging::RotatedName(path_, 1)), (std::vector<std::string>{"earlier", "now"}));
  EXPECT_EQ(ReadLines(path_), (std::vector<std::string>{"later"}));
}

TEST_F(RotatingFileTest, OpenFailsWithTheReason) {
  std::shared_ptr<logging::RotatingFile> file;
  const std::string missing = (dir_ / "no" / "run.log").string();
  const util::Error err = logging::RotatingFile::Open(missing, 100, 1, file);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("open " + missing + ": ", 0), 0u) << err.Message();
  EXPECT_EQ(file, nullptr);
}

// Two writers on one file (as two processes are, each with its own open file
// and the lock file between them), writing at once with a small size: every
// line is found whole, exactly once, and each writer's lines in its order.
TEST_F(RotatingFileTest, TwoWritersLoseAndTearNothing) {
  constexpr int kKeep = 300;  // nothing is dropped, so every line can be counted
  constexpr int kLines = 1500;
  auto a = Open(300, kKeep);
  auto b = Open(300, kKeep);
  auto run = [](std::shared_ptr<logging::RotatingFile> file, const std::string& tag) {
    for (int n = 0; n < kLines; ++n) ASSERT_FALSE(file->Write(Line(tag, n)));
  };
  std::thread ta(run, a, "a");
  std::thread tb(run, b, "b");
  ta.join();
  tb.join();
  std::map<std::string, int> next;  // per writer, the next line number expected
  size_t files = 0;
  for (int k = kKeep; k >= 0; --k) {
    const std::string name = k == 0 ? path_ : logging::RotatedName(path_, k);
    if (!fs::exists(name)) continue;
    ++files;
    for (const auto& l : ReadLines(name)) {
      ASSERT_EQ(l.size(), 7u) << "torn line in " << name << ": " << l;
      const std::string tag = l.substr(0, 1);
      EXPECT_EQ(l + '\n', Line(tag, next[tag]++)) << name;
    }
  }
  EXPECT_EQ(next["a"], kLines);
  EXPECT_EQ(next["b"], kLines);
  EXPECT_GT(files, 50u);
  EXPECT_FALSE(fs::exists(path_ + ".lock"));
}

// A lock file left by a run that ended without removing it holds no lock: the
// rotation takes it over, and removes it when done.
TEST_F(RotatingFileTest, StaleLockFileIsTakenOver) {
  std::ofstream(path_ + ".lock") << "";
  auto file = Open(4, 2);
  ASSERT_FALSE(file->Write("one\n"));
  ASSERT_FALSE(file->Write("two\n"));
  EXPECT_EQ(ReadLines(logging::RotatedName(path_, 1)), (std::vector<std::string>{"one"}));
  EXPECT_EQ(ReadLines(path_), (std::vector<std::string>{"two"}));
  EXPECT_FALSE(fs::exists(path_ + ".lock"));
}

}  // namespace
