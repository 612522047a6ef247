// The directory-upload pipeline with a worker that records what it is given
// instead of sending files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "upload/dir_upload.h"
#include "unit/state/scratch.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;

// Shared by the worker threads of one pipeline run. The map and calls are guarded by mu, while the
// two atomics are updated outside the lock; the tests read everything plainly once RunDirPipeline
// has returned.
struct Recorded {
  std::mutex mu;
  std::map<std::string, std::string> archives;  // file -> archive name
  // Kept apart from the map on purpose: a file handed out twice would overwrite its own map entry
  // and go unseen, but would still raise calls.
  int calls = 0;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
};

// Uploads nothing: notes the job, keeps the thread busy for a moment so
// that workers overlap, and fails every file named bad.txt.
FileWorker RecordingWorker(Recorded& rec) {
  // The worker holds rec by reference, so rec must outlive the pipeline run that uses it.
  return [&rec](const FileJob& job) {
    const int now = ++rec.running;
    int seen = rec.max_running.load();
    // Raises the peak without a lock. A failed exchange reloads seen, so the loop ends once this
    // value is stored or another thread has stored one at least as high. With now = 3 and seen =
    // 1, a thread that stores 2 first makes seen 2, and the next try stores 3.
    while (now > seen && !rec.max_running.compare_exchange_weak(seen, now)) {}
    {
      std::lock_guard<std::mutex> lk(rec.mu);
      rec.archives[job.file_path] = job.archive;
      ++rec.calls;
    }
    // Sleeps after the lock is released, so that other workers can record their jobs meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    UploadRet r{"v", job.archive, job.file_path, {}, {}};
    if (fs::path(job.file_path).filename() == "bad.txt") {
      r.err = util::Error("denied");
      r.session_id = "sid-1";
    }
    --rec.running;
    return r;
  };
}

// The walk gives paths in the system's form ("\\" between names on Windows).
std::string Native(const testutil::ScratchDir& dir, const std::string& rel) {
  return platform::JoinPath({dir.Path(), rel});
}

// The first naming entry is the directory with its separator, and archive names come out relative
// to it: s/1.bin for the file 1.bin in folder s. The tests match both message formats literally,
// spelling included, so a change here needs the same change in the expected texts.
DirPipeline Pipe(const std::string& dir, int64_t threads) {
  DirPipeline pipe;
  pipe.dir = dir;
  pipe.threads = threads;
  pipe.naming = {dir + platform::PathSeparator(), "", true, ""};
  pipe.success_format = "Put archive [%s:%s] success";
  pipe.failure_format = "Put local file [%s] faile, reason: [%s], sessionid: [%s]";
  return pipe;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PipelineTest, EveryFileOnceWithinTheThreadLimitAndEveryOutcomeReported) {
  for (int64_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    testutil::ScratchDir dir;
    fs::create_directories(dir / "s/t");
    std::map<std::string, std::string> want;
    for (int i = 0; i < 30; ++i) {
      // Spreads the files over three depths, ten in each: 0.bin at the top, s/1.bin, s/t/2.bin,
      // then 3.bin at the top again.
      const std::string rel = (i % 3 == 0 ? "" : i % 3 == 1 ? "s/" : "s/t/") + std::to_string(i) + ".bin";
      testutil::WriteFile(dir / rel, "x");
      // The key is the path in the system's form, the value the archive name, which has forward
      // slashes on every system.
      want[Native(dir, rel)] = rel;
    }
    testutil::WriteFile(dir / "s/bad.txt", "x");
    want[Native(dir, "s/bad.txt")] = "s/bad.txt";

    Recorded rec;
    testutil::LogCapture log;
    const DirOutcome outcome = RunDirPipeline(Pipe(dir.Path(), threads), RecordingWorker(rec), logging::StdReporter());

    EXPECT_EQ(outcome.uploaded, 30);
    EXPECT_EQ(outcome.failed, 1);
    EXPECT_FALSE(outcome.Ok());
    // bad.txt belongs in the expected map as well, because the worker notes a job before it fails
    // it.
    EXPECT_EQ(rec.archives, want);
    EXPECT_EQ(rec.calls, static_cast<int>(want.size()));
    // Only the upper bound is checked: whether three workers really overlap depends on the
    // scheduler.
    EXPECT_LE(rec.max_running.load(), threads);
    const std::string text = log.Text();
    for (const auto& [file, archive] : want) {
      if (archive == "s/bad.txt") continue;
      EXPECT_EQ(Count(text, "Put archive [v:" + archive + "] success\n"), 1u) << archive;
    }
    EXPECT_EQ(
        Count(text, "Put local file [" + Native(dir, "s/bad.txt") + "] faile, reason: [denied], sessionid: [sid-1]\n"),
        1u)
        << text;
    EXPECT_EQ(Count(text, "task finished"), 1u);
  }
}

TEST(PipelineTest, EmptyTreeFinishesWithoutWork) {
  testutil::ScratchDir dir;
  Recorded rec;
  testutil::LogCapture log;
  EXPECT_TRUE(RunDirPipeline(Pipe(dir.Path(), 4), RecordingWorker(rec), logging::StdReporter()).Ok());
  EXPECT_EQ(rec.calls, 0);
  EXPECT_EQ(Count(log.Text(), "task finished"), 1u);
}

TEST(PipelineTest, SecondFileOfAnArchiveNameIsReportedNotUploaded) {
  // With --transwinsep both files are named x/y.txt: the second would
  // silently replace the first one's archive.
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names cannot hold a backslash";
#endif
  testutil::ScratchDir dir;
  fs::create_directories(dir / "x");
  testutil::WriteFile(dir / "x/y.txt", "folder");
  testutil::WriteFile(dir / "x\\y.txt", "backslash");
  testutil::WriteFile(dir / "z.txt", "z");
  Recorded rec;
  testutil::LogCapture log;
  const DirOutcome outcome = RunDirPipeline(Pipe(dir.Path(), 2), RecordingWorker(rec), logging::StdReporter());
  // The walk lists x/ before "x\\y.txt" (byte order): the folder's file wins.
  EXPECT_EQ(rec.archives, (std::map<std::string, std::string>{{dir / "x/y.txt", "x/y.txt"}, {dir / "z.txt", "z.txt"}}));
  EXPECT_EQ(outcome.uploaded, 2);
  // The clash counts as a failure although no worker ran for it, which is also why the session id
  // in its message below is empty.
  EXPECT_EQ(outcome.failed, 1);
  EXPECT_EQ(Count(log.Text(), "Put local file [" + (dir / "x\\y.txt") +
                                  "] faile, reason: [archive name [x/y.txt] is "
                                  "already that of [" +
                                  (dir / "x/y.txt") + "] in this run], sessionid: []\n"),
            1u)
      << log.Text();
  EXPECT_EQ(Count(log.Text(), "task finished"), 1u);
}

}  // namespace
}  // namespace transfer
