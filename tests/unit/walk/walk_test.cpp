// The directory walk of directory uploads, on real folders and links.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "walk/walk.h"
#include "unit/state/scratch.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;

// Runs the walk on its own thread, as the pipeline does, and gathers what it
// sends; `complete` tells whether the walk read every entry.
std::vector<std::string> Walk(const std::string& root, bool followsym, bool* complete = nullptr,
                              int64_t* failures = nullptr) {
  util::Chan<std::string> files(0);
  int64_t done = 0;
  std::thread walker([&] { done = WalkDir(root, followsym, files, logging::StdReporter()); });
  std::vector<std::string> got;
  while (auto p = files.Recv()) got.push_back(*p);
  walker.join();
  if (complete != nullptr) *complete = done == 0;
  if (failures != nullptr) *failures = done;
  return got;
}

// root/
//   A.txt  a/c.txt  a/z.txt  b.txt  empty/
//   link_dir  -> <scratch>/outside      (holds o.txt)
//   link_file -> root/b.txt
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_ / "root";
    outside_ = scratch_ / "outside";
    fs::create_directories(root_ + "/a");
    fs::create_directories(root_ + "/empty");
    fs::create_directories(outside_);
    for (const char* f : {"A.txt", "a/c.txt", "a/z.txt", "b.txt"}) testutil::WriteFile(root_ + "/" + f, f);
    testutil::WriteFile(outside_ + "/o.txt", "o");
    fs::create_directory_symlink(outside_, root_ + "/link_dir");
    fs::create_symlink(root_ + "/b.txt", root_ + "/link_file");
  }

  testutil::ScratchDir scratch_;
  std::string root_;
  std::string outside_;
};

TEST_F(WalkTest, ListsFilesInNameOrderAndSkipsLinks) {
  testutil::LogCapture log;
  EXPECT_EQ(Walk(root_, false),
            (std::vector<std::string>{root_ + "/A.txt", root_ + "/a/c.txt", root_ + "/a/z.txt", root_ + "/b.txt"}));
  EXPECT_NE(log.Text().find("close channel"), std::string::npos);
  EXPECT_EQ(log.Text().find("[ERROR]"), std::string::npos) << log.Text();
}

TEST_F(WalkTest, FollowSymNamesResolvedTargets) {
  EXPECT_EQ(Walk(root_, true), (std::vector<std::string>{root_ + "/A.txt", root_ + "/a/c.txt", root_ + "/a/z.txt",
                                                         root_ + "/b.txt", outside_ + "/o.txt", root_ + "/b.txt"}));
}

TEST_F(WalkTest, RelativeRootGivesAbsolutePaths) {
  const fs::path before = fs::current_path();
  fs::current_path(scratch_.Path());
  const std::vector<std::string> got = Walk("./root/a/", false);
  fs::current_path(before);
  EXPECT_EQ(got, (std::vector<std::string>{root_ + "/a/c.txt", root_ + "/a/z.txt"}));
}

TEST_F(WalkTest, FileAsRootIsListedAlone) {
  EXPECT_EQ(Walk(root_ + "/a/c.txt", false), (std::vector<std::string>{root_ + "/a/c.txt"}));
}

TEST_F(WalkTest, LinkBackIntoTheWalkIsNotFollowedAgain) {
  fs::create_directory_symlink(root_, root_ + "/a/up");
  testutil::LogCapture log;
  const std::vector<std::string> got = Walk(root_ + "/a", true);
  EXPECT_EQ(got, (std::vector<std::string>{root_ + "/a/c.txt", root_ + "/a/z.txt"}));
  EXPECT_NE(log.Text().find("symlink [" + root_ + "/a/up] leads back to [" + root_ + "]"), std::string::npos)
      << log.Text();
}

TEST_F(WalkTest, UnreadableEntriesAreReportedAndTheWalkGoesOn) {
  // A link whose target is gone cannot be resolved, and neither can a link
  // that leads round in a circle: each is reported with its reason and
  // counted, and every file after them is still listed.
  fs::create_symlink(scratch_ / "gone", root_ + "/a/d_dangling");
  fs::create_symlink(root_ + "/a/e_loop", root_ + "/a/e_loop");
  testutil::LogCapture log;
  bool complete = true;
  int64_t failures = 0;
  EXPECT_EQ(Walk(root_, true, &complete, &failures),
            (std::vector<std::string>{root_ + "/A.txt", root_ + "/a/c.txt", root_ + "/a/z.txt", root_ + "/b.txt",
                                      outside_ + "/o.txt", root_ + "/b.txt"}));
  EXPECT_FALSE(complete);
  EXPECT_EQ(failures, 2);
  EXPECT_NE(log.Text().find("cannot read [" + root_ + "/a/d_dangling]: lstat " + root_ +
                            "/a/d_dangling: no such file or directory"),
            std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("cannot read [" + root_ + "/a/e_loop]: lstat " + root_ + "/a/e_loop: "), std::string::npos)
      << log.Text();
}

TEST_F(WalkTest, NamesInLogLinesAreEscaped) {
  // A file name is text from outside: it must not start a line of its own or
  // send a control sequence to the terminal.
  fs::create_symlink(scratch_ / "gone", root_ + "/a/d\n[ERROR] forged\x1b[2J");
  testutil::LogCapture log;
  (void)Walk(root_, true);
  const std::string text = log.Text();
  EXPECT_NE(text.find("cannot read [" + root_ + "/a/d\\x0a[ERROR] forged\\x1b[2J]"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find("\n[ERROR] forged"), std::string::npos) << text;
}

TEST_F(WalkTest, SpecialFilesAreSkippedWithAWarning) {
  // A FIFO with no writer would block an upload's open for ever; a socket
  // or a device holds no stored data. Followed links to them are skipped too.
  ASSERT_EQ(::mkfifo((root_ + "/a/fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = root_ + "/a/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/null", root_ + "/a/null");
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    testutil::LogCapture log;
    bool complete = false;
    const std::vector<std::string> got = Walk(root_ + "/a", follow, &complete);
    EXPECT_EQ(got, (std::vector<std::string>{root_ + "/a/c.txt", root_ + "/a/z.txt"}));
    EXPECT_TRUE(complete) << "a skipped entry is no failure of the walk";
    const std::string text = log.Text();
    EXPECT_NE(text.find("skipped [" + root_ + "/a/fifo]: not a regular file\n"), std::string::npos) << text;
    EXPECT_NE(text.find("skipped [" + root_ + "/a/sock]: not a regular file\n"), std::string::npos) << text;
    // Without --followsym the link is skipped as every link is, silently.
    EXPECT_EQ(text.find("skipped [" + root_ + "/a/null]: not a regular file\n") != std::string::npos, follow) << text;
    size_t warnings = 0;
    for (size_t at = text.find("[WARN]"); at != std::string::npos; at = text.find("[WARN]", at + 1)) ++warnings;
    EXPECT_EQ(warnings, follow ? 3u : 2u) << text;
  }
  ::close(sock);
}

TEST_F(WalkTest, MissingRootListsNothingAndSaysWhy) {
  testutil::LogCapture log;
  EXPECT_TRUE(Walk(scratch_ / "nope", false).empty());
  EXPECT_NE(log.Text().find("lstat " + (scratch_ / "nope") + ": no such file or directory"), std::string::npos)
      << log.Text();
}

TEST(StatPathTest, FollowsLinksOnlyWhenAsked) {
  testutil::ScratchDir dir;
  fs::create_directory(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "l");
  FileInfo info;
  ASSERT_FALSE(StatPath(dir / "l", true, info));
  EXPECT_TRUE(info.IsDir());
  ASSERT_FALSE(StatPath(dir / "l", false, info));
  EXPECT_TRUE(info.IsSymlink());
  util::Error err = StatPath(dir / "x", true, info);
  EXPECT_EQ(err.Message(), "stat " + (dir / "x") + ": no such file or directory");
}

}  // namespace
}  // namespace transfer
