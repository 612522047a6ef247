// The sync index on a real LevelDB store and a real tree: what the walk
// offers, the sync decision, what a record holds, and the snapshot.
#include "upload/syncidx.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "etag/etag.h"
#include "platform/store_env.h"
#include "walk/walk.h"
#include "unit/state/scratch.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;

std::string EtagOf(const std::string& path) {
  std::string etag;
  EXPECT_FALSE(transfer::Etag(path, etag, util::Silent())) << path;
  return etag;
}

class SyncIdxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = scratch_ / "tree";
    db_ = scratch_ / "db";
    fs::create_directories(tree_);
  }

  SyncConfig Config(bool followsym = false) const {
    SyncConfig c;
    c.db_dir = db_;
    c.vault = "v";
    c.dir = tree_;
    c.followsym = followsym;
    return c;
  }

  std::unique_ptr<syncIdx> Open(bool followsym = false) {
    std::unique_ptr<syncIdx> idx;
    util::Error err = NewSyncIdx(Config(followsym), idx);
    EXPECT_FALSE(err) << err.Message();
    return idx;
  }

  static std::vector<FileEntry> Drain(syncIdx& idx) {
    std::vector<FileEntry> out;
    FileEntry e;
    while (idx.GetNextSyncFile(e)) out.push_back(e);
    return out;
  }

  // Writes a record straight into the (closed) store.
  void Put(const std::string& key, const std::string& value) {
    leveldb::DB* raw = nullptr;
    leveldb::Options o;
    o.env = platform::StoreEnv();
    o.create_if_missing = true;
    ASSERT_TRUE(leveldb::DB::Open(o, db_, &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
  }

  std::string Get(const std::string& key) {
    leveldb::DB* raw = nullptr;
    leveldb::Options o;
    o.env = platform::StoreEnv();
    o.create_if_missing = true;
    EXPECT_TRUE(leveldb::DB::Open(o, db_, &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    std::string v;
    if (!db->Get(leveldb::ReadOptions(), key, &v).ok()) return "<none>";
    return v;
  }

  testutil::ScratchDir scratch_;
  std::string tree_;
  std::string db_;
};

TEST(SyncLogFormatTest, KeyAndValueBytes) {
  EXPECT_EQ(SyncLogKey("v1", "bak/a.txt"), "v1bak/a.txt");
  // Equal concatenations share one record.
  EXPECT_EQ(SyncLogKey("ab", "c"), SyncLogKey("a", "bc"));
  EXPECT_EQ(SyncLogValue("AQAAAD94aFDjh1UP2rg27X5tyIHeIwAb", 4096, 1700000000),
            "AQAAAD94aFDjh1UP2rg27X5tyIHeIwAb|4096|1700000000");
  EXPECT_EQ(SyncLogValue("E", 0, -5), "E|0|-5");
}

TEST_F(SyncIdxTest, WalkOffersFilesInOrderWithEtagSizeAndTime) {
  testutil::WriteFile(tree_ + "/b.txt", "bb");
  fs::create_directories(tree_ + "/a");
  testutil::WriteFile(tree_ + "/a/z.txt", "zzz");
  testutil::WriteFile(tree_ + "/a.txt", "");
  fs::last_write_time(tree_ + "/b.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  auto idx = Open();
  std::vector<FileEntry> got = Drain(*idx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].file_path, testutil::Native(tree_ + "/a/z.txt"));
  EXPECT_EQ(got[1].file_path, testutil::Native(tree_ + "/a.txt"));
  EXPECT_EQ(got[2].file_path, testutil::Native(tree_ + "/b.txt"));
  for (const FileEntry& e : got) {
    EXPECT_EQ(e.etag, EtagOf(e.file_path));
    EXPECT_EQ(e.file_size, static_cast<int64_t>(fs::file_size(e.file_path)));
    struct stat st;
    ASSERT_EQ(::stat(e.file_path.c_str(), &st), 0);
    EXPECT_EQ(e.modify_time, static_cast<int64_t>(st.st_mtime));
  }
  EXPECT_EQ(idx->WalkFailures(), 0);
  EXPECT_FALSE(idx->Exit());
}

TEST_F(SyncIdxTest, WalkFailureIsCountedAndTheWalkGoesOn) {
  testutil::WriteFile(tree_ + "/a.txt", "a");
  testutil::WriteFile(tree_ + "/c.txt", "c");
  // A link that leads nowhere fails in a walk that follows links; the files
  // after it are still offered.
  if (testutil::CanMakeSymlinks(tree_)) {
    fs::create_symlink(tree_ + "/missing", tree_ + "/b.lnk");
    testutil::LogCapture log;
    auto idx = Open(/*followsym=*/true);
    std::vector<FileEntry> got = Drain(*idx);
    ASSERT_EQ(got.size(), 2u) << log.Text();
    EXPECT_EQ(got[0].file_path, testutil::Native(tree_ + "/a.txt"));
    EXPECT_EQ(got[1].file_path, testutil::Native(tree_ + "/c.txt"));
    EXPECT_EQ(idx->WalkFailures(), 1);
    EXPECT_NE(log.Text().find("cannot read [" + testutil::Native(tree_ + "/b.lnk") + "]"), std::string::npos)
        << log.Text();
  }
  // A missing root is one failure too.
  SyncConfig c = Config();
  c.dir = scratch_ / "nope";
  std::unique_ptr<syncIdx> idx;
  ASSERT_FALSE(NewSyncIdx(c, idx));
  EXPECT_TRUE(Drain(*idx).empty());
  EXPECT_EQ(idx->WalkFailures(), 1);
}

// The files are hashed on several threads but offered in walk order, and an
// entry that fails in the middle of the walk is counted and left out, the
// files after it offered.
TEST_F(SyncIdxTest, HashedInParallelOfferedInWalkOrder) {
  constexpr int kFiles = 40;
  constexpr int kBig = 4 << 20;  // the first file takes longest to hash
  char name[16];
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(name, sizeof name, "/f%02d", i);
    testutil::WriteFile(tree_ + name, std::string(static_cast<size_t>(i == 0 ? kBig : i), 'x'));
  }
  struct {
    const char* name;
    bool failing;  // a link leading nowhere between f07 and f08
  } cases[] = {{"all hashed", false}, {"one fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_);
    const std::string failing = testutil::Native(tree_ + "/f07x");
    if (c.failing) {
      if (!testutil::CanMakeSymlinks(tree_)) continue;
      fs::create_symlink(tree_ + "/missing", tree_ + "/f07x");
    }
    testutil::LogCapture log;
    std::unique_ptr<syncIdx> idx;
    ASSERT_FALSE(NewSyncIdx(Config(/*followsym=*/true), idx));
    std::vector<FileEntry> got = Drain(*idx);
    // Every file, in walk order: a failure does not end the walk.
    ASSERT_EQ(got.size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
      std::snprintf(name, sizeof name, "/f%02d", i);
      EXPECT_EQ(got[i].file_path, testutil::Native(tree_ + name));
      EXPECT_EQ(got[i].etag, EtagOf(tree_ + name));
      EXPECT_EQ(got[i].file_size, i == 0 ? kBig : i);
    }
    EXPECT_EQ(idx->WalkFailures(), c.failing ? 1 : 0);
    EXPECT_EQ(log.Text().find("cannot read [" + failing + "]") != std::string::npos, c.failing) << log.Text();
    EXPECT_FALSE(idx->Exit());
  }
}

TEST_F(SyncIdxTest, Decision) {
  const std::string path = tree_ + "/f.bin";
  testutil::WriteFile(path, "0123456789");
  const std::string etag = EtagOf(path);
  testutil::WriteFile(tree_ + "/same.bin", "9123456789");  // same size, other content
  const std::string other = EtagOf(tree_ + "/same.bin");
  struct {
    const char* name;
    std::string stored;  // "" = no record
    bool synced;
    const char* err;
  } cases[] = {
      {"no record", "", false, ""},
      {"same etag and size", etag + "|10|1", true, ""},
      {"time differs only", etag + "|10|-99999", true, ""},
      {"content differs, same size", other + "|10|1", false, ""},
      {"size differs", etag + "|11|1", false, ""},
      {"size not a number", etag + "|ten|1", false, ""},
      {"four fields", etag + "|10|1|x", false, "invalid sync log format"},
      {"two fields", etag + "|10", false, "invalid sync log format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_);
    if (!c.stored.empty()) Put(SyncLogKey("v", "arch"), c.stored);
    auto idx = Open();
    std::vector<FileEntry> files = Drain(*idx);
    ASSERT_EQ(files.size(), 2u);
    bool synced = !c.synced;
    util::Error err = idx->IsSynced("v", "arch", files[0], synced);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(synced, c.synced);
    // Other keys are not affected by a bad record.
    err = idx->IsSynced("v", "other", files[0], synced);
    EXPECT_FALSE(err);
    EXPECT_FALSE(synced);
  }
}

// The decision trusts the walk's ETag only while the file's size and time
// are those the walk saw: a file rewritten after the walk (same size, other
// content) is hashed again and found changed, whatever its time reads.
TEST_F(SyncIdxTest, DecisionSeesFilesRewrittenAfterTheWalk) {
  const std::string path = tree_ + "/f.bin";
  testutil::WriteFile(path, "0123456789");
  Put(SyncLogKey("v", "f.bin"), EtagOf(path) + "|10|1");
  auto idx = Open();
  std::vector<FileEntry> files = Drain(*idx);
  ASSERT_EQ(files.size(), 1u);
  bool synced = false;
  ASSERT_FALSE(idx->IsSynced("v", "f.bin", files[0], synced));
  EXPECT_TRUE(synced);

  const fs::file_time_type walked = fs::last_write_time(path);
  testutil::WriteFile(path, "9876543210");
  // A time a microsecond off the walk's: within the same second.
  fs::last_write_time(path, walked + std::chrono::microseconds(1));
  ASSERT_FALSE(idx->IsSynced("v", "f.bin", files[0], synced));
  EXPECT_FALSE(synced);
  EXPECT_FALSE(idx->Exit());
}

TEST_F(SyncIdxTest, RecordsHoldTheWalkValuesAndAreReadNextRun) {
  const std::string path = tree_ + "/f.txt";
  testutil::WriteFile(path, "hello");
  {
    auto idx = Open();
    std::vector<FileEntry> files = Drain(*idx);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_FALSE(idx->SyncLog("v", "f.txt", files[0]));
    // Reads see the index as it was when the run began.
    bool synced = true;
    ASSERT_FALSE(idx->IsSynced("v", "f.txt", files[0], synced));
    EXPECT_FALSE(synced);
    EXPECT_FALSE(idx->Exit());
    EXPECT_EQ(Get("vf.txt"), SyncLogValue(files[0].etag, 5, files[0].modify_time));
  }
  auto idx = Open();
  std::vector<FileEntry> files = Drain(*idx);
  bool synced = false;
  ASSERT_FALSE(idx->IsSynced("v", "f.txt", files[0], synced));
  EXPECT_TRUE(synced);
}

TEST_F(SyncIdxTest, ChangedFilesAreNotRecorded) {
  testutil::WriteFile(tree_ + "/a.txt", "aaaa");
  testutil::WriteFile(tree_ + "/b.txt", "bbbb");
  testutil::WriteFile(tree_ + "/c.txt", "cccc");
  testutil::LogCapture log;
  auto idx = Open();
  std::vector<FileEntry> files = Drain(*idx);
  ASSERT_EQ(files.size(), 3u);
  testutil::WriteFile(tree_ + "/a.txt", "AAAA");  // same size, new content
  fs::remove(tree_ + "/b.txt");
  fs::remove(tree_ + "/c.txt");
  const bool links = testutil::CanMakeSymlinks(tree_);
  if (links) fs::create_symlink(tree_ + "/a.txt", tree_ + "/c.txt");
  EXPECT_EQ(idx->SyncLog("v", "a", files[0]).Message(), "file change during sync");
  EXPECT_EQ(idx->SyncLog("v", "b", files[1]).Message(),
            "lstat " + testutil::Native(tree_ + "/b.txt") + ": " + testutil::SysReason(testutil::Sys::kNotFound));
  if (links) {
    EXPECT_EQ(idx->SyncLog("v", "c", files[2]).Message(), "symbol link file");
  }
  EXPECT_FALSE(idx->Exit());
  EXPECT_NE(log.Text().find("file change during sync\n"), std::string::npos) << log.Text();
  EXPECT_EQ(Get("va"), "<none>");
  EXPECT_EQ(Get("vb"), "<none>");
  EXPECT_EQ(Get("vc"), "<none>");
}

// A rebuild records a file found in the vault only while it is what the walk
// hashed; an index with a record is no longer one to rebuild.
TEST_F(SyncIdxTest, RecordFoundTakesOnlyFilesUnchangedSinceTheWalk) {
  testutil::WriteFile(tree_ + "/a.txt", "aaaa");
  testutil::WriteFile(tree_ + "/b.txt", "bbbb");
  {
    auto idx = Open();
    EXPECT_TRUE(idx->HoldsNoRecord());
    std::vector<FileEntry> files = Drain(*idx);
    ASSERT_EQ(files.size(), 2u);
    // Same size, another time: the walk's ETag may no longer be the file's.
    fs::last_write_time(tree_ + "/b.txt", fs::last_write_time(tree_ + "/b.txt") + std::chrono::seconds(10));
    EXPECT_FALSE(idx->RecordFound("v", "a", files[0]));
    EXPECT_EQ(idx->RecordFound("v", "b", files[1]).Message(), "file change during sync");
    EXPECT_FALSE(idx->Exit());
    EXPECT_EQ(Get("va"), SyncLogValue(files[0].etag, 4, files[0].modify_time));
    EXPECT_EQ(Get("vb"), "<none>");
  }
  auto idx = Open();
  EXPECT_FALSE(idx->HoldsNoRecord());
}

TEST_F(SyncIdxTest, ExitEndsAWalkThatIsStillRunning) {
  // More files than the look-ahead holds: the walker waits for a taker.
  for (size_t i = 0; i < kSyncLookAhead + 10; ++i) testutil::WriteFile(tree_ + "/f" + std::to_string(i), "x");
  auto idx = Open();
  FileEntry e;
  ASSERT_TRUE(idx->GetNextSyncFile(e));
  EXPECT_FALSE(idx->Exit());
  EXPECT_FALSE(idx->Exit());  // a second call does nothing
}

TEST_F(SyncIdxTest, StoreThatCannotBeOpenedStartsNothing) {
  testutil::WriteFile(db_, "a file where the store's folder should be");
  std::unique_ptr<syncIdx> idx;
  EXPECT_TRUE(NewSyncIdx(Config(), idx));
  EXPECT_EQ(idx, nullptr);
}

}  // namespace
}  // namespace transfer
