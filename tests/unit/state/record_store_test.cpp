// The resume store machinery on real LevelDB folders: opening, the ordered
// queue and its writer, draining and closing, and damaged values. The
// download store serves as the concrete kind; the upload store shares all of
// this (mput_record_ops_test.cpp covers what is its own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "state/mdownload_record_ops.h"
#include "unit/state/scratch.h"

namespace state {
namespace {

using Blocks = std::vector<int64_t>;

// prefix followed by n in decimal.
std::string Name(std::string prefix, int64_t n) {
  prefix += std::to_string(n);
  return prefix;
}

// Reads the store folder directly, after its manager has closed it: what is
// really on disk under the key of (vault, archive, path); nullopt if absent.
std::optional<std::string> StoredValue(const std::string& dir, const std::string& key) {
  std::unique_ptr<RecordDb> db;
  util::Error err = RecordDb::Open(dir, logging::StdReporter(), db);
  EXPECT_FALSE(err) << err.Message();
  if (err) return std::nullopt;
  std::string value;
  bool found = false;
  EXPECT_FALSE(db->Get(key, value, found));
  if (!found) return std::nullopt;
  return value;
}

// A record kind whose encoding waits at a gate, so a test can hold the
// writer thread in the middle of an operation and look at the queue.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int entered = 0;  // encodings started

  void Close() {
    std::lock_guard<std::mutex> lk(mu);
    open = false;
    entered = 0;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  void AwaitEntered(int n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return entered >= n; });
  }
  void Pass() {
    std::unique_lock<std::mutex> lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
};
Gate gate;

// Closes the gate; opens it again on every way out of the test, so a failed
// assertion cannot leave the writer held while its manager is destroyed.
struct GateHold {
  GateHold() { gate.Close(); }
  ~GateHold() { gate.Open(); }
};

struct GateRecord {
  std::string key;
  std::string value;
};

struct GateCodec {
  using Record = GateRecord;
  static std::string Encode(const Record& r) {
    gate.Pass();
    return r.value;
  }
  static util::Error Decode(std::string_view json, Record& r) {
    r.value = std::string(json);
    return {};
  }
  static const std::string& Key(const Record& r) { return r.key; }
  static constexpr const char* kWaitMessage = "wait gate records...";
  static constexpr const char* kNoRecord = "no gate record";
  static constexpr const char* kDecodeError = "decode gate record error";
};

class GateMgr : public RecordMgr<GateCodec> {
 public:
  explicit GateMgr(std::string dir) : RecordMgr<GateCodec>(std::move(dir), logging::StdReporter()) {}
  ~GateMgr() { Shutdown(); }
};

class RecordStoreTest : public ::testing::Test {
 protected:
  // A store folder several levels below folders that do not exist yet, as
  // the real ones are.
  std::string Dir() const { return scratch_ / "home/.zephlore/mdownload/leveldb/dnxh/ZXhY=="; }
  std::string File(const std::string& name) {
    std::string p = scratch_ / name;
    testutil::WriteFile(p, "local content");
    return p;
  }
  testutil::ScratchDir scratch_;
};

TEST_F(RecordStoreTest, RecordsSurviveReopeningInAFreshManager) {
  const std::string path = File("x.bin");
  {
    MdownloadRecordMgr mgr(Dir(), logging::StdReporter());
    ASSERT_FALSE(mgr.Init());
    ASSERT_FALSE(mgr.Init()) << "a second Init does nothing";
    ASSERT_FALSE(mgr.RecordMdownloadProgress("v", "a", path, {0, 1, 0, 3}));
    ASSERT_FALSE(mgr.RecordMdownloadProgress("v", "other", path, {0, 1}));
    mgr.WaitBackgroundJobs();
  }
  EXPECT_EQ(StoredValue(Dir(), MdownloadRecordMgr::MdownloadRecordKey("v", "a", path)),
            EncodeMdownloadRecord({"v", "a", {0, 1, 0, 3}, "v|a|" + path}));

  MdownloadRecordMgr again(Dir(), logging::StdReporter());
  ASSERT_FALSE(again.Init());
  Blocks blocks;
  ASSERT_FALSE(again.LoadResumeInfo("v", "a", path, blocks));
  EXPECT_EQ(blocks, (Blocks{0, 1, 0, 3}));
  ASSERT_FALSE(again.LoadResumeInfo("v", "other", path, blocks));
  EXPECT_EQ(blocks, (Blocks{0, 1}));
}

TEST_F(RecordStoreTest, DestructorDrainsAndReleasesTheStore) {
  const std::string path = File("x.bin");
  {
    MdownloadRecordMgr mgr(Dir(), logging::StdReporter());
    ASSERT_FALSE(mgr.Init());
    for (int64_t i = 1; i <= 50; ++i) {
      Blocks b(static_cast<size_t>(i) + 1, 0);
      b[static_cast<size_t>(i)] = i;
      ASSERT_FALSE(mgr.RecordMdownloadProgress("v", Name("a", i), path, b));
    }
    // No WaitBackgroundJobs: leaving the scope must not lose the queue or
    // keep the folder locked.
  }
  MdownloadRecordMgr again(Dir(), logging::StdReporter());
  ASSERT_FALSE(again.Init()) << "the LevelDB lock was left held";
  for (int64_t i = 1; i <= 50; ++i) {
    Blocks b;
    ASSERT_FALSE(again.LoadResumeInfo("v", Name("a", i), path, b)) << i;
    EXPECT_EQ(b.back(), i);
  }
}

TEST_F(RecordStoreTest, QueuedOperationsOnOneKeyTakeEffectInQueueOrder) {
  GateMgr mgr(Dir());
  ASSERT_FALSE(mgr.Init());
  // Hold the writer in its first operation while the rest is queued, so the
  // order it picks them in is all that decides the outcome.
  GateHold hold;
  ASSERT_FALSE(mgr.QueueWrite({"hold", "h"}));
  gate.AwaitEntered(1);
  ASSERT_FALSE(mgr.QueueWrite({"write-then-delete", "1"}));
  ASSERT_FALSE(mgr.QueueDelete("write-then-delete"));
  ASSERT_FALSE(mgr.QueueDelete("delete-then-write"));
  ASSERT_FALSE(mgr.QueueWrite({"delete-then-write", "2"}));
  ASSERT_FALSE(mgr.QueueWrite({"rewritten", "old"}));
  ASSERT_FALSE(mgr.QueueDelete("rewritten"));
  ASSERT_FALSE(mgr.QueueWrite({"rewritten", "new"}));
  EXPECT_EQ(mgr.PendingWrites(), 4u);
  EXPECT_EQ(mgr.PendingDeletes(), 3u);
  gate.Open();
  mgr.WaitBackgroundJobs();
  EXPECT_FALSE(StoredValue(Dir(), "write-then-delete")) << "the deletion was overtaken by the write before it";
  EXPECT_EQ(StoredValue(Dir(), "delete-then-write"), "2");
  EXPECT_EQ(StoredValue(Dir(), "rewritten"), "new");
  EXPECT_EQ(StoredValue(Dir(), "hold"), "h");
}

TEST_F(RecordStoreTest, WaitIdleReturnsOnlyOnceTheOperationInHandReachedTheStore) {
  GateMgr mgr(Dir());
  ASSERT_FALSE(mgr.Init());
  mgr.WaitIdle();  // nothing outstanding: returns at once
  GateHold hold;
  ASSERT_FALSE(mgr.QueueWrite({"k", "v"}));
  gate.AwaitEntered(1);
  // Taken by the writer, so no longer counted as pending, but not written.
  ASSERT_EQ(mgr.PendingWrites(), 0u);
  std::atomic<bool> found{false};
  std::thread reader([&] {
    mgr.WaitIdle();
    RecordDb* db = nullptr;
    std::string value;
    bool there = false;
    if (!mgr.GetInitedWriteDb(db) && !db->Get("k", value, there)) found = there;
  });
  // A WaitIdle that returned early would read while the writer is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.Open();
  reader.join();
  EXPECT_TRUE(found.load()) << "WaitIdle returned before the write it waited for";
}

TEST_F(RecordStoreTest, EachKindOfOperationHasItsOwnCapacity) {
  GateMgr mgr(Dir());
  ASSERT_FALSE(mgr.Init());
  GateHold hold;
  ASSERT_FALSE(mgr.QueueWrite({"hold", "h"}));
  gate.AwaitEntered(1);
  for (size_t i = 0; i < kWriteChanSize; ++i) ASSERT_FALSE(mgr.QueueWrite({Name("w", i), "v"}));
  // Full of writes, the queue still takes deletions up to their own limit.
  for (size_t i = 0; i < kDeleteChanSize; ++i) ASSERT_FALSE(mgr.QueueDelete(Name("d", i)));
  EXPECT_EQ(mgr.PendingWrites(), kWriteChanSize);
  EXPECT_EQ(mgr.PendingDeletes(), kDeleteChanSize);

  // One more of either kind waits for the writer to take an item.
  std::atomic<bool> wrote{false}, deleted{false};
  std::thread writer([&] { wrote = !mgr.QueueWrite({"last", "v"}); });
  std::thread deleter([&] { deleted = !mgr.QueueDelete("last-d"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(wrote.load()) << "a write was queued past the capacity";
  EXPECT_FALSE(deleted.load()) << "a deletion was queued past the capacity";
  EXPECT_EQ(mgr.PendingWrites(), kWriteChanSize);
  gate.Open();
  writer.join();
  deleter.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(deleted.load());
  mgr.WaitBackgroundJobs();
  EXPECT_EQ(StoredValue(Dir(), "last"), "v");
}

TEST_F(RecordStoreTest, ManyThreadsPastTheQueueCapacityLoseNothing) {
  // Four threads queue far more than the 1000 pending writes and deletions a
  // queue holds, so callers wait for room; each thread's last operation on
  // its own keys must be the one that stays.
  const std::string path = File("x.bin");
  MdownloadRecordMgr mgr(Dir(), logging::StdReporter());
  ASSERT_FALSE(mgr.Init());
  constexpr int kThreads = 4, kKeys = 20, kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          const std::string archive = Name(std::to_string(t) + "/", k);
          // The last round leaves even keys written and odd keys deleted.
          const bool del = round == kRounds - 1 ? k % 2 == 1 : round % 3 == 2;
          util::Error err = del ? mgr.DeleteMdownloadRecord("v", archive, path)
                                : mgr.RecordMdownloadProgress("v", archive, path, {0, round});
          if (err) ++failures;
          EXPECT_LE(mgr.PendingWrites(), kWriteChanSize);
          EXPECT_LE(mgr.PendingDeletes(), kDeleteChanSize);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  mgr.WaitBackgroundJobs();
  EXPECT_EQ(failures.load(), 0);
  std::unique_ptr<RecordDb> db;
  ASSERT_FALSE(RecordDb::Open(Dir(), logging::StdReporter(), db));
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string archive = Name(std::to_string(t) + "/", k);
      std::string v;
      bool found = false;
      ASSERT_FALSE(db->Get(MdownloadRecordMgr::MdownloadRecordKey("v", archive, path), v, found));
      if (k % 2 == 0) {
        ASSERT_TRUE(found) << archive;
        EXPECT_EQ(v, EncodeMdownloadRecord({"v", archive, {0, kRounds - 1}, "v|" + archive + "|" + path}));
      } else {
        EXPECT_FALSE(found) << archive;
      }
    }
  }
}

TEST_F(RecordStoreTest, WaitLogsOnlyWhenSomethingIsPendingThenClosesForGood) {
  const std::string path = File("x.bin");
  testutil::LogCapture log;
  logging::SetOutputLevel(1);
  {
    MdownloadRecordMgr idle(Dir(), logging::StdReporter());
    ASSERT_FALSE(idle.Init());
    idle.WaitBackgroundJobs();
    EXPECT_EQ(log.Text(), "") << "nothing pending: no message";
  }
  {
    GateMgr busy(Dir());
    ASSERT_FALSE(busy.Init());
    GateHold hold;
    ASSERT_FALSE(busy.QueueWrite({"hold", "h"}));
    gate.AwaitEntered(1);
    ASSERT_FALSE(busy.QueueWrite({"pending", "p"}));
    std::thread waiter([&] { busy.WaitBackgroundJobs(); });
    // The message comes before the wait; the writer stays held until then.
    for (int i = 0; i < 10000 && log.Text().find("wait gate records...\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gate.Open();
    waiter.join();
    EXPECT_NE(log.Text().find("[DEBUG]"), std::string::npos);
    EXPECT_NE(log.Text().find("wait gate records...\n"), std::string::npos) << log.Text();
    EXPECT_EQ(StoredValue(Dir(), "pending"), "p") << "drained before closing";
  }
  logging::SetOutputLevel(2);

  MdownloadRecordMgr mgr(Dir(), logging::StdReporter());
  ASSERT_FALSE(mgr.Init());
  mgr.WaitBackgroundJobs();
  // Closed for good: nothing reopens it, nothing is queued, and another
  // manager may take the folder.
  RecordDb* db = nullptr;
  EXPECT_EQ(mgr.GetInitedWriteDb(db).Message(), kStoreClosed);
  EXPECT_EQ(mgr.Init().Message(), "") << "Init after the close does nothing";
  EXPECT_EQ(mgr.RecordMdownloadProgress("v", "a", path, {1}).Message(), kStoreClosed);
  EXPECT_EQ(mgr.DeleteMdownloadRecord("v", "a", path).Message(), kStoreClosed);
  Blocks b;
  EXPECT_EQ(mgr.LoadResumeInfo("v", "a", path, b).Message(), kStoreClosed);
  mgr.WaitBackgroundJobs();  // again: harmless
  MdownloadRecordMgr other(Dir(), logging::StdReporter());
  EXPECT_FALSE(other.Init());
}

TEST_F(RecordStoreTest, OpenFailuresAreReportedAndNothingIsQueued) {
  testutil::LogCapture log;
  // A folder path that runs through a regular file cannot be created.
  const std::string blocker = File("plain-file");
  MdownloadRecordMgr bad(blocker + "/store", logging::StdReporter());
  util::Error err = bad.Init();
  ASSERT_TRUE(err);
  EXPECT_NE(log.Text().find("[ERROR]open writeleveldb:  " + err.Message()), std::string::npos) << log.Text();
  RecordDb* db = nullptr;
  EXPECT_EQ(bad.GetInitedWriteDb(db).Message(), kNoInitWriteDb);
  EXPECT_EQ(bad.RecordMdownloadProgress("v", "a", blocker, {1}).Message(), kNoInitWriteDb);
  EXPECT_EQ(bad.DeleteMdownloadRecord("v", "a", blocker).Message(), kNoInitWriteDb);
  EXPECT_EQ(bad.PendingWrites() + bad.PendingDeletes(), 0u);

  // One holder at a time: a second manager on an open folder fails to open.
  MdownloadRecordMgr first(Dir(), logging::StdReporter());
  ASSERT_FALSE(first.Init());
  MdownloadRecordMgr second(Dir(), logging::StdReporter());
  EXPECT_TRUE(second.Init());
}

TEST_F(RecordStoreTest, DownloadResumeNeedsTheLocalFileAndARecord) {
  const std::string path = File("x.bin");
  MdownloadRecordMgr mgr(Dir(), logging::StdReporter());
  ASSERT_FALSE(mgr.Init());
  ASSERT_FALSE(mgr.RecordMdownloadProgress("v", "a", path, {0, 1}));
  ASSERT_FALSE(mgr.RecordMdownloadProgress("v", "a", scratch_ / "gone.bin", {0, 1}));
  mgr.WaitBackgroundJobs();

  MdownloadRecordMgr again(Dir(), logging::StdReporter());
  Blocks b{7};
  // No local file: fails before the store is consulted, though a record is there.
  util::Error err = again.LoadResumeInfo("v", "a", scratch_ / "gone.bin", b);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("gone.bin"), std::string::npos) << err.Message();
  EXPECT_TRUE(b.empty());
  // A renamed file is another key.
  EXPECT_EQ(again.LoadResumeInfo("v", "a", File("renamed.bin"), b).Message(), "no mdownload record found");
  // A link to the file is a file of its own for this purpose: it has a status
  // and its own key.
  if (testutil::CanMakeSymlinks(scratch_.Path())) {
    std::filesystem::create_symlink(path, scratch_ / "link.bin");
    EXPECT_EQ(again.LoadResumeInfo("v", "a", scratch_ / "link.bin", b).Message(), "no mdownload record found");
  }
  ASSERT_FALSE(again.LoadResumeInfo("v", "a", path, b));
  EXPECT_EQ(b, (Blocks{0, 1}));
}

TEST_F(RecordStoreTest, ValueThatDoesNotDecodeIsReportedThenReplaced) {
  const std::string path = File("x.bin");
  const std::string key = MdownloadRecordMgr::MdownloadRecordKey("v", "a", path);
  MdownloadRecordMgr mgr(Dir(), logging::StdReporter());
  RecordDb* db = nullptr;
  ASSERT_FALSE(mgr.GetInitedWriteDb(db)) << "the store opens on first use";
  ASSERT_FALSE(db->Put(key, R"({"BlockList":"broken"})"));

  MdownloadRecord rec;
  EXPECT_EQ(mgr.FetchMdownloadProgress("v", "a", path, rec).Message(), "decode mdownload record error");
  Blocks b;
  EXPECT_EQ(mgr.LoadResumeInfo("v", "a", path, b).Message(), "decode mdownload record error");

  // Recording over it returns the decode error and queues the key's
  // deletion; the next report starts a new record.
  util::Error err = mgr.RecordMdownloadProgress("v", "a", path, {0, 1});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("json: cannot unmarshal string", 0), 0u) << err.Message();
  mgr.WaitBackgroundJobs();
  EXPECT_FALSE(StoredValue(Dir(), key));
  MdownloadRecordMgr next(Dir(), logging::StdReporter());
  ASSERT_FALSE(next.RecordMdownloadProgress("v", "a", path, {0, 1, 2}));
  next.WaitBackgroundJobs();
  EXPECT_EQ(StoredValue(Dir(), key), EncodeMdownloadRecord({"v", "a", {0, 1, 2}, key}));
}

TEST_F(RecordStoreTest, StoredFieldsWinOverTheNewRecordButTheListIsReplaced) {
  const std::string path = File("x.bin");
  const std::string key = MdownloadRecordMgr::MdownloadRecordKey("v", "a", path);
  MdownloadRecordMgr mgr(Dir(), logging::StdReporter());
  RecordDb* db = nullptr;
  ASSERT_FALSE(mgr.GetInitedWriteDb(db));
  // An older record with other texts and a stray key: its texts stay, the
  // list is the new one, and it is written back under its own key.
  ASSERT_FALSE(db->Put(key, R"({"vault":"V-old","BlockList":[0,1,2,3],"Recordkey":"aw==","Extra":1})"));
  ASSERT_FALSE(mgr.RecordMdownloadProgress("v", "a", path, {0, 1}));
  mgr.WaitBackgroundJobs();
  EXPECT_EQ(StoredValue(Dir(), key), EncodeMdownloadRecord({"V-old", "a", {0, 1}, key}));
  EXPECT_FALSE(StoredValue(Dir(), "k"));
}

}  // namespace
}  // namespace state
