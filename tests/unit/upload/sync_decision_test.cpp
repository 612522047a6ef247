// Sync's decisions on a real LevelDB store and a real tree: the per-file
// verdict, the comparison with the index, what a record holds, and the
// snapshot.
#include "upload/sync_decision.h"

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
#include "logging/logger.h"
#include "platform/store_env.h"
#include "walk/hashed_walk.h"
#include "unit/state/scratch.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;

std::string EtagOf(const std::string& path) {
  std::string etag;
  EXPECT_FALSE(transfer::Etag(path, etag, util::Silent())) << path;
  return etag;
}

class SyncDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = scratch_ / "tree";
    db_ = scratch_ / "db";
    fs::create_directories(tree_);
  }

  SyncConfig Config(bool read_only = false) const {
    SyncConfig c;
    c.db_dir = db_;
    c.vault = "v";
    c.read_only = read_only;
    return c;
  }

  std::unique_ptr<SyncDecider> Open(bool read_only = false) {
    std::unique_ptr<SyncDecider> idx;
    util::Error err = SyncDecider::Open(Config(read_only), logging::StdReporter(), idx);
    EXPECT_FALSE(err) << err.Message();
    return idx;
  }

  // The tree's files as the walk offers them.
  std::vector<FileEntry> Drain() {
    HashedWalk walk(tree_, false, util::Silent());
    std::vector<FileEntry> out;
    FileEntry e;
    while (walk.Next(e)) out.push_back(e);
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

TEST_F(SyncDecisionTest, Decision) {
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
    if (!c.stored.empty()) Put(state::SyncRecordKey("v", "arch"), c.stored);
    auto idx = Open();
    std::vector<FileEntry> files = Drain();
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
TEST_F(SyncDecisionTest, DecisionSeesFilesRewrittenAfterTheWalk) {
  const std::string path = tree_ + "/f.bin";
  testutil::WriteFile(path, "0123456789");
  Put(state::SyncRecordKey("v", "f.bin"), EtagOf(path) + "|10|1");
  auto idx = Open();
  std::vector<FileEntry> files = Drain();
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

TEST_F(SyncDecisionTest, RecordsHoldTheWalkValuesAndAreReadNextRun) {
  const std::string path = tree_ + "/f.txt";
  testutil::WriteFile(path, "hello");
  {
    auto idx = Open();
    std::vector<FileEntry> files = Drain();
    ASSERT_EQ(files.size(), 1u);
    ASSERT_FALSE(idx->SyncLog("v", "f.txt", files[0]));
    // Reads see the index as it was when the run began.
    bool synced = true;
    ASSERT_FALSE(idx->IsSynced("v", "f.txt", files[0], synced));
    EXPECT_FALSE(synced);
    EXPECT_FALSE(idx->Exit());
    EXPECT_EQ(Get("vf.txt"), state::SyncRecordValue({files[0].etag, 5, files[0].modify_time}));
  }
  auto idx = Open();
  std::vector<FileEntry> files = Drain();
  bool synced = false;
  ASSERT_FALSE(idx->IsSynced("v", "f.txt", files[0], synced));
  EXPECT_TRUE(synced);
}

TEST_F(SyncDecisionTest, ChangedFilesAreNotRecorded) {
  testutil::WriteFile(tree_ + "/a.txt", "aaaa");
  testutil::WriteFile(tree_ + "/b.txt", "bbbb");
  testutil::WriteFile(tree_ + "/c.txt", "cccc");
  testutil::LogCapture log;
  auto idx = Open();
  std::vector<FileEntry> files = Drain();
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
TEST_F(SyncDecisionTest, RecordFoundTakesOnlyFilesUnchangedSinceTheWalk) {
  testutil::WriteFile(tree_ + "/a.txt", "aaaa");
  testutil::WriteFile(tree_ + "/b.txt", "bbbb");
  {
    auto idx = Open();
    EXPECT_TRUE(idx->HoldsNoRecord());
    std::vector<FileEntry> files = Drain();
    ASSERT_EQ(files.size(), 2u);
    // Same size, another time: the walk's ETag may no longer be the file's.
    fs::last_write_time(tree_ + "/b.txt", fs::last_write_time(tree_ + "/b.txt") + std::chrono::seconds(10));
    EXPECT_FALSE(idx->RecordFound("v", "a", files[0]));
    EXPECT_EQ(idx->RecordFound("v", "b", files[1]).Message(), "file change during sync");
    EXPECT_FALSE(idx->Exit());
    EXPECT_EQ(Get("va"), state::SyncRecordValue({files[0].etag, 4, files[0].modify_time}));
    EXPECT_EQ(Get("vb"), "<none>");
  }
  auto idx = Open();
  EXPECT_FALSE(idx->HoldsNoRecord());
}

// One decision for the run and the dry run: the claim comes first (the same
// file again, another file of the name), then the index, then what the vault
// holds while the index is rebuilt; a read-only index records nothing.
TEST_F(SyncDecisionTest, DecideClaimsThenAsksTheIndexThenTheVault) {
  testutil::WriteFile(tree_ + "/a.txt", "aaaa");
  testutil::WriteFile(tree_ + "/b.txt", "bbbb");
  testutil::WriteFile(tree_ + "/c.txt", "cccc");
  const std::string a_etag = EtagOf(tree_ + "/a.txt");
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "dry run" : "run");
    fs::remove_all(db_);
    Put(state::SyncRecordKey("v", "a"), a_etag + "|4|1");
    testutil::LogCapture log;
    auto idx = Open(read_only);
    std::vector<FileEntry> files = Drain();
    ASSERT_EQ(files.size(), 3u);
    idx->SetVaultHoldings(
        [](const std::string& archive, int64_t size, const std::string&) { return archive == "b" && size == 4; });
    EXPECT_EQ(idx->Decide(files[0], "a"), SyncVerdict::kUnchanged);
    EXPECT_EQ(idx->Decide(files[0], "a"), SyncVerdict::kAgain);
    EXPECT_EQ(idx->Decide(files[1], "a"), SyncVerdict::kFailed);
    EXPECT_NE(log.Text().find("sync [" + files[1].file_path + "] failed err=archive name [a] is already that of [" +
                              files[0].file_path + "] in this run"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(idx->Decide(files[1], "b"), SyncVerdict::kInVault);
    EXPECT_EQ(idx->Decide(files[2], "c"), SyncVerdict::kUpload);
    EXPECT_FALSE(idx->Exit());
    EXPECT_EQ(Get("vb"), read_only ? "<none>" : state::SyncRecordValue({files[1].etag, 4, files[1].modify_time}));
  }
}

TEST_F(SyncDecisionTest, IndexReadFailureFailsTheFileWithItsReason) {
  testutil::WriteFile(tree_ + "/a.txt", "aaaa");
  Put(state::SyncRecordKey("v", "a"), "no fields");
  testutil::LogCapture log;
  auto idx = Open();
  std::vector<FileEntry> files = Drain();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(idx->Decide(files[0], "a"), SyncVerdict::kFailed);
  EXPECT_NE(log.Text().find("sync check [" + files[0].file_path + "] as [v:a] failed err=invalid sync log format"),
            std::string::npos)
      << log.Text();
  FileEntry unreadable;
  unreadable.file_path = tree_ + "/gone";
  unreadable.err = util::Error("lstat gone: no such file");
  idx->ReportUnreadable(unreadable);
  EXPECT_NE(log.Text().find("cannot read [" + tree_ + "/gone]: lstat gone: no such file"), std::string::npos)
      << log.Text();
}

TEST_F(SyncDecisionTest, StoreThatCannotBeOpenedStartsNothing) {
  testutil::WriteFile(db_, "a file where the store's folder should be");
  std::unique_ptr<SyncDecider> idx;
  EXPECT_TRUE(SyncDecider::Open(Config(), util::Silent(), idx));
  EXPECT_EQ(idx, nullptr);
}

}  // namespace
}  // namespace transfer
