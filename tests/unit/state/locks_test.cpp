#include "state/locks.h"
#include "state/run_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "env_var.h"
#include "platform/fs.h"
#include "unit/state/scratch.h"

namespace state {
namespace {

namespace fs = std::filesystem;

// Every test runs with its profile folder (and working folder) in a fresh
// scratch folder, so no real state is touched.
class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.Path());
    setenv("USERPROFILE", dir_.Path().c_str(), 1);
    lock_dir_ = testutil::Native(dir_.Path() + "/.zephlore/lock");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    unsetenv("USERPROFILE");
  }
  testutil::ScratchDir dir_;
  fs::path old_cwd_;
  std::string lock_dir_;
};

TEST_F(LocksTest, TakeRefuseRelease) {
  const LockParam p{"photos", "/srv/data", "", "backup/"};
  const std::string file = testutil::Native(lock_dir_ + "/" + LockFile(p));
  ASSERT_FALSE(fs::exists(lock_dir_));

  ASSERT_FALSE(TryToLock(p, logging::StdReporter())) << "the lock folder is made with its parents";
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);

  util::Error err = TryToLock(p, logging::StdReporter());
  EXPECT_EQ(err.Message(), "open " + file + ": " + testutil::SysReason(testutil::Sys::kExists));
  EXPECT_EQ(err.Kind(), util::ErrorKind::kBusy) << "a lock file that is there is a held lock";

  Unlock(p);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(TryToLock(p, logging::StdReporter())) << "free again after the release";
  Unlock(p);
  Unlock(p);  // a second release is harmless

  ASSERT_FALSE(TryToLockArchive("photos", "2019/a.jpg", logging::StdReporter()));
  EXPECT_TRUE(fs::exists(lock_dir_ + "/cGhvdG9zMjAxOS9hLmpwZw=="));
  EXPECT_TRUE(TryToLockArchive("photos", "2019/a.jpg", logging::StdReporter()));
  UnlockArchive("photos", "2019/a.jpg");
  EXPECT_FALSE(fs::exists(lock_dir_ + "/cGhvdG9zMjAxOS9hLmpwZw=="));
}

TEST_F(LocksTest, KeysThatMeetShareOneLock) {
  struct {
    const char* name;
    std::function<util::Error()> first, second;
    std::function<void()> release;
  } cases[] = {
      {"equal concatenations",
       [] {
         return TryToLock({"ab", "c", "", ""}, logging::StdReporter());
       },
       [] {
         return TryToLock({"a", "bc", "", ""}, logging::StdReporter());
       },
       [] {
         Unlock({"ab", "c", "", ""});
       }},
      {"directory key equal to an archive key",
       [] {
         return TryToLock({"photos", "/data", "", ""}, logging::StdReporter());
       },
       [] { return TryToLockArchive("photos", "/data", logging::StdReporter()); },
       [] {
         Unlock({"photos", "/data", "", ""});
       }},
      {"same archive from two workers", [] { return TryToLockArchive("v", "a", logging::StdReporter()); },
       [] { return TryToLockArchive("v", "a", logging::StdReporter()); }, [] { UnlockArchive("v", "a"); }},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.first()) << c.name;
    EXPECT_TRUE(c.second()) << c.name;
    c.release();
    EXPECT_FALSE(c.second()) << c.name << ": free after the release";
    c.release();
  }
  // Different strings do not meet.
  ASSERT_FALSE(TryToLock({"v", "C:\\data", "", ""}, logging::StdReporter()));
  EXPECT_FALSE(TryToLock({"v", "C:\\data\\", "", ""}, logging::StdReporter()));
  EXPECT_FALSE(TryToLock({"v", "c:\\data", "", ""}, logging::StdReporter()));
  Unlock({"v", "C:\\data", "", ""});
  Unlock({"v", "C:\\data\\", "", ""});
  Unlock({"v", "c:\\data", "", ""});
  EXPECT_TRUE(fs::is_empty(lock_dir_));
}

TEST_F(LocksTest, KeyWithSlashIsNested) {
  // "c" + U+1F600 gives the key "Y/CfmIA=".
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string file = lock_dir_ + "/Y/CfmIA=";
  ASSERT_FALSE(TryToLockArchive("c", emoji, logging::StdReporter()));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_TRUE(TryToLockArchive("c", emoji, logging::StdReporter()));
  UnlockArchive("c", emoji);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(TryToLockArchive("c", emoji, logging::StdReporter()));
  UnlockArchive("c", emoji);
}

TEST_F(LocksTest, FailuresOtherThanAHeldLockAreTheSystemsReason) {
  // The lock folder cannot be made: a file stands where it should be. The
  // reason names that folder, and it is no busy lock.
  fs::create_directories(dir_.Path() + "/.zephlore");
  testutil::WriteFile(lock_dir_, "");
  for (const auto& take :
       std::vector<std::function<util::Error()>>{[] { return TryToLockArchive("v", "a", logging::StdReporter()); },
                                                 [] {
                                                   return TryToLock({"v", "d", "", ""}, logging::StdReporter());
                                                 }}) {
    util::Error err = take();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "mkdir " + lock_dir_ + ": " + testutil::SysReason(testutil::Sys::kNotAFolder));
    EXPECT_EQ(err.Kind(), util::ErrorKind::kLocal);
  }
}

TEST_F(LocksTest, LongKeysGetAFixedLengthName) {
  // 300 bytes of text give a 400-character key, longer than a file name may
  // be: the lock file is named by the base64 of the text's SHA-1 instead.
  const std::string vault(300, 'a');
  ASSERT_GT(LockArchive(vault, "x").size(), 255u);
  ASSERT_FALSE(TryToLockArchive(vault, "x", logging::StdReporter()));
  // (Its "/" nests the file in a folder, as any key's does.)
  EXPECT_EQ(ArchiveLockPath(vault, "x"), testutil::Native(lock_dir_ + "/muQ/uaVLJVU0OuLd4AOJDWDEJus="));
  EXPECT_TRUE(fs::is_regular_file(ArchiveLockPath(vault, "x")));
  util::Error err = TryToLockArchive(vault, "x", logging::StdReporter());
  EXPECT_EQ(err.Kind(), util::ErrorKind::kBusy) << err.Message();
  // A different long text is a different lock.
  ASSERT_FALSE(TryToLockArchive(vault, "y", logging::StdReporter()));
  UnlockArchive(vault, "x");
  UnlockArchive(vault, "y");
  EXPECT_FALSE(fs::exists(ArchiveLockPath(vault, "x")));

  ASSERT_FALSE(TryToLock({vault, "/d", "", ""}, logging::StdReporter()));
  EXPECT_EQ(DirLockPath({vault, "/d", "", ""}).size(), lock_dir_.size() + 1 + 28);
  Unlock({vault, "/d", "", ""});
}

TEST_F(LocksTest, AHeldLockFileIsBusyAndAnUnheldOneIsTakenOver) {
  const LockParam p{"v", "/d", "", ""};
  const std::string file = testutil::Native(lock_dir_ + "/" + LockFile(p));
  fs::create_directories(lock_dir_);
  {
    // Another open file holding the system's lock, as a live process does:
    // the lock is busy, and a stray release does not remove it.
    platform::LockedFile other;
    bool busy = false;
    bool taken_over = false;
    ASSERT_FALSE(platform::LockedFile::Take(file, other, busy, taken_over));
    util::Error err = TryToLock(p, logging::StdReporter());
    EXPECT_EQ(err.Kind(), util::ErrorKind::kBusy);
    EXPECT_EQ(err.Message(), "open " + file + ": " + testutil::SysReason(testutil::Sys::kExists));
    Unlock(p);
    EXPECT_TRUE(fs::exists(file));
  }
  // Closed without removal, as by a killed process: the file is left and
  // nobody holds it, so the next take takes it over.
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(TryToLock(p, logging::StdReporter()));
  EXPECT_EQ(TryToLock(p, logging::StdReporter()).Kind(), util::ErrorKind::kBusy);
  Unlock(p);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LocksTest, GuardReleasesOnEveryWayOut) {
  const std::string file = lock_dir_ + "/" + LockArchive("v", "a");
  {
    LockGuard g;
    ASSERT_FALSE(LockGuard::Archive("v", "a", g, logging::StdReporter()));
    EXPECT_TRUE(g.Held());
    LockGuard other;
    EXPECT_TRUE(LockGuard::Archive("v", "a", other, logging::StdReporter()));
    EXPECT_FALSE(other.Held());
    // Moving hands the lock over; the moved-from guard releases nothing.
    LockGuard moved(std::move(g));
    EXPECT_FALSE(g.Held());
    EXPECT_TRUE(moved.Held());
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));

  // A guard whose lock was already released elsewhere does not remove a lock
  // that was taken again since.
  const LockParam p{"v", "/d", "", ""};
  {
    LockGuard g;
    ASSERT_FALSE(LockGuard::Dir(p, g, logging::StdReporter()));
    Unlock(p);
    ASSERT_FALSE(TryToLock(p, logging::StdReporter()));
  }
  EXPECT_TRUE(fs::exists(lock_dir_ + "/" + LockFile(p)));
  Unlock(p);
}

// A run's lock: another run meets it as busy ("lock error"), any other
// failure is the system's; the run's end releases it, once.
TEST_F(LocksTest, RunGuardHoldsItsLockUntilTheRunEnds) {
  const LockParam p{"v", "/d", "", ""};
  const std::string file = lock_dir_ + "/" + LockFile(p);
  {
    RunGuard run(logging::StdReporter());
    ASSERT_FALSE(run.LockDir(p, {"busy", "cannot:"}));
    EXPECT_TRUE(fs::exists(file));
    {
      RunGuard other(logging::StdReporter());
      util::Error err = other.LockDir(p, {"busy", "cannot:"});
      EXPECT_EQ(err.Kind(), util::ErrorKind::kBusy);
      EXPECT_EQ(err.Message(), "lock error");
    }
    EXPECT_TRUE(fs::exists(file)) << "the refused run must not release the holder's lock";
    run.Finish();
    EXPECT_FALSE(fs::exists(file));
    ASSERT_FALSE(TryToLock(p, logging::StdReporter()));  // taken by someone else after the run ended
  }
  EXPECT_TRUE(fs::exists(file)) << "a second end of the run releases nothing";
  Unlock(p);

  // A lock folder that cannot be made is the system's reason, not busy.
  fs::remove_all(lock_dir_);
  testutil::WriteFile(lock_dir_, "");
  RunGuard blocked(logging::StdReporter());
  util::Error err = blocked.LockDir(p, {"busy", "cannot:"});
  EXPECT_EQ(err.Kind(), util::ErrorKind::kLocal);
  EXPECT_NE(err.Message().find(lock_dir_), std::string::npos) << err.Message();
}

TEST_F(LocksTest, OneWinnerAmongRacingThreads) {
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      if (!TryToLockArchive("v", "race", logging::StdReporter())) wins++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  UnlockArchive("v", "race");
}

// The children below are forked from the test process ("fast" style), so
// they share its scratch folder.
using LocksDeathTest = LocksTest;

TEST_F(LocksDeathTest, OtherProcessesAreKeptOut) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const LockParam p{"v", "/d", "", ""};
  ASSERT_FALSE(TryToLock(p, logging::StdReporter()));
  // The child is another process: it must find the lock taken.
  EXPECT_EXIT(_exit(TryToLock(p, logging::StdReporter()) ? 3 : 0), ::testing::ExitedWithCode(3), "");
  Unlock(p);
  EXPECT_EXIT(
      {
        if (TryToLock(p, logging::StdReporter())) _exit(3);
        Unlock(p);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(TryToLock(p, logging::StdReporter()));
  Unlock(p);
}

TEST_F(LocksDeathTest, ReleaseAllLocksBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const LockParam p{"v", "/d", "", ""};
  // What an interrupt handler does: everything held goes, then the process
  // ends; a worker that tries to lock afterwards is refused.
  EXPECT_EXIT(
      {
        if (TryToLock(p, logging::StdReporter()) || TryToLockArchive("v", "a", logging::StdReporter()) ||
            TryToLockArchive("c", "\xF0\x9F\x98\x80", logging::StdReporter()))
          _exit(1);
        LockGuard g;
        if (LockGuard::Archive("v", "b", g, logging::StdReporter())) _exit(2);
        ReleaseAllLocks();
        if (!TryToLockArchive("v", "z", logging::StdReporter())) _exit(3);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
#ifdef _WIN32
  // Windows runs the child as a new process that sets up a scratch folder of
  // its own: its exit status is what tells here.
  if (!fs::exists(lock_dir_)) return;
#endif
  for (const auto& e : fs::recursive_directory_iterator(lock_dir_)) {
    EXPECT_TRUE(e.is_directory()) << "left behind: " << e.path();
  }
  EXPECT_FALSE(TryToLockArchive("v", "z", logging::StdReporter()));
  UnlockArchive("v", "z");
}

// State kept under the key of a folder's old spelling is taken over by the
// canonical key: the stores are moved (unless the new key has its own), a
// lock file left behind is removed, and a lock that a live run holds refuses.
TEST_F(LocksTest, AdoptTypedStateMovesStoresAndTakesOverTheLock) {
  const LockParam typed{"photos", "c:/data/", "", "p/"};
  const LockParam key{"photos", "C:\\DATA", "", "p/"};
  EXPECT_FALSE(AdoptTypedState(typed, typed, logging::StdReporter())) << "one key: nothing to do";

  ASSERT_TRUE(fs::create_directories(SyncLevelDbDir(typed)));
  testutil::WriteFile(SyncLevelDbDir(typed) + "/CURRENT", "MANIFEST-000001\n");
  ASSERT_TRUE(fs::create_directories(MputLevelDbDir(typed)));
  ASSERT_TRUE(fs::create_directories(MputLevelDbDir(key)));
  ASSERT_FALSE(TryToLock(typed, logging::StdReporter()));
  EXPECT_EQ(AdoptTypedState(key, typed, logging::StdReporter()).Kind(), util::ErrorKind::kBusy)
      << "a live run holds the old lock";
  Unlock(typed);
  // A lock file that nobody holds (its run was killed).
  fs::create_directories(fs::path(DirLockPath(typed)).parent_path());
  testutil::WriteFile(DirLockPath(typed), "");

  testutil::LogCapture log;
  ASSERT_FALSE(AdoptTypedState(key, typed, logging::StdReporter()));
  EXPECT_FALSE(fs::exists(DirLockPath(typed)));
  EXPECT_FALSE(fs::exists(SyncLevelDbDir(typed)));
  EXPECT_TRUE(fs::exists(SyncLevelDbDir(key) + "/CURRENT")) << "the sync index keeps its records";
  EXPECT_TRUE(fs::exists(MputLevelDbDir(typed))) << "the new key's own store is not replaced";
  EXPECT_NE(log.Text().find("moved the store [" + SyncLevelDbDir(typed) + "] to [" + SyncLevelDbDir(key) + "]"),
            std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace state
