// The walk-and-hash pipeline on real trees: order, ETags and status, the
// entries that fail offered in place, and a stop in the middle.
#include "walk/hashed_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "etag/etag.h"
#include "unit/state/scratch.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;

std::string EtagOf(const std::string& path) {
  std::string etag;
  EXPECT_FALSE(transfer::Etag(path, etag, util::Silent())) << path;
  return etag;
}

class HashedWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = scratch_ / "tree";
    fs::create_directories(tree_);
  }

  static std::vector<FileEntry> Drain(const std::string& root, bool followsym) {
    HashedWalk walk(root, followsym, util::Silent());
    std::vector<FileEntry> out;
    FileEntry e;
    while (walk.Next(e)) out.push_back(e);
    return out;
  }

  testutil::ScratchDir scratch_;
  std::string tree_;
};

TEST_F(HashedWalkTest, OffersFilesInOrderWithEtagSizeAndTime) {
  testutil::WriteFile(tree_ + "/b.txt", "bb");
  fs::create_directories(tree_ + "/a");
  testutil::WriteFile(tree_ + "/a/z.txt", "zzz");
  testutil::WriteFile(tree_ + "/a.txt", "");
  fs::last_write_time(tree_ + "/b.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  std::vector<FileEntry> got = Drain(tree_, false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].file_path, testutil::Native(tree_ + "/a/z.txt"));
  EXPECT_EQ(got[1].file_path, testutil::Native(tree_ + "/a.txt"));
  EXPECT_EQ(got[2].file_path, testutil::Native(tree_ + "/b.txt"));
  for (const FileEntry& e : got) {
    EXPECT_FALSE(e.err) << e.err.Message();
    EXPECT_EQ(e.etag, EtagOf(e.file_path));
    EXPECT_EQ(e.file_size, static_cast<int64_t>(fs::file_size(e.file_path)));
    struct stat st;
    ASSERT_EQ(::stat(e.file_path.c_str(), &st), 0);
    EXPECT_EQ(e.modify_time, static_cast<int64_t>(st.st_mtime));
  }
}

// The files are hashed on several threads but offered in walk order, and an
// entry that fails in the middle of the walk is offered in its place with its
// error, the files after it as usual. A missing root is one failed entry.
TEST_F(HashedWalkTest, HashedInParallelOfferedInWalkOrderFailuresInPlace) {
  constexpr int kFiles = 40;
  constexpr int kBig = 4 << 20;  // the first file takes longest to hash
  char name[16];
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(name, sizeof name, "/f%02d", i);
    testutil::WriteFile(tree_ + name, std::string(static_cast<size_t>(i == 0 ? kBig : i), 'x'));
  }
  const bool links = testutil::CanMakeSymlinks(tree_);
  // A link leading nowhere between f07 and f08.
  if (links) fs::create_symlink(tree_ + "/missing", tree_ + "/f07x");
  std::vector<FileEntry> got = Drain(tree_, /*followsym=*/true);
  ASSERT_EQ(got.size(), static_cast<size_t>(kFiles + (links ? 1 : 0)));
  size_t at = 0;
  for (int i = 0; i < kFiles; ++i, ++at) {
    std::snprintf(name, sizeof name, "/f%02d", i);
    EXPECT_EQ(got[at].file_path, testutil::Native(tree_ + name));
    EXPECT_FALSE(got[at].err);
    EXPECT_EQ(got[at].etag, EtagOf(tree_ + name));
    EXPECT_EQ(got[at].file_size, i == 0 ? kBig : i);
    if (links && i == 7) {
      ++at;
      EXPECT_EQ(got[at].file_path, testutil::Native(tree_ + "/f07x"));
      EXPECT_TRUE(got[at].err);
      EXPECT_TRUE(got[at].unreadable);
    }
  }

  std::vector<FileEntry> none = Drain(scratch_ / "nope", false);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].unreadable);
}

TEST_F(HashedWalkTest, StopEndsAWalkThatIsStillRunning) {
  // More files than the look-ahead holds: the walker waits for a taker.
  for (size_t i = 0; i < 3 * kHashLookAhead; ++i) testutil::WriteFile(tree_ + "/f" + std::to_string(i), "x");
  HashedWalk walk(tree_, false, util::Silent());
  FileEntry e;
  ASSERT_TRUE(walk.Next(e));
  walk.Stop();
  EXPECT_FALSE(walk.Next(e));
  walk.Stop();  // a second call does nothing
}

}  // namespace
}  // namespace transfer
