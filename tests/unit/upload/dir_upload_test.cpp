// Directory uploads: the archive names of files, for paths as Windows and
// POSIX spell them, and the pipeline with a worker that records what it is
// given instead of sending files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/canonical_path.h"
#include "platform/platform.h"
#include "upload/dir_upload.h"
#include "unit/state/scratch.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;
using platform::PathStyle;

struct Recorded {
  std::mutex mu;
  std::map<std::string, std::string> archives;  // file -> archive name
  int calls = 0;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
};

// Uploads nothing: notes the job, keeps the thread busy for a moment so
// that workers overlap, and fails every file named bad.txt.
FileWorker RecordingWorker(Recorded& rec) {
  return [&rec](const FileJob& job) {
    const int now = ++rec.running;
    int seen = rec.max_running.load();
    while (now > seen && !rec.max_running.compare_exchange_weak(seen, now)) {}
    {
      std::lock_guard<std::mutex> lk(rec.mu);
      rec.archives[job.file_path] = job.archive;
      ++rec.calls;
    }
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

DirPipeline Pipe(const std::string& dir, int64_t threads) {
  DirPipeline pipe;
  pipe.dir = dir;
  pipe.threads = threads;
  pipe.naming = {dir + platform::PathSeparator(), "", true, ""};
  pipe.success_format = "Put archive [%s:%s] success";
  pipe.failure_format = "Put local file [%s] faile, reason: [%s], sessionid: [%s]";
  return pipe;
}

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
      const std::string rel = (i % 3 == 0 ? "" : i % 3 == 1 ? "s/" : "s/t/") + std::to_string(i) + ".bin";
      testutil::WriteFile(dir / rel, "x");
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
    EXPECT_EQ(rec.archives, want);
    EXPECT_EQ(rec.calls, static_cast<int>(want.size()));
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
  EXPECT_EQ(outcome.failed, 1);
  EXPECT_EQ(Count(log.Text(), "Put local file [" + (dir / "x\\y.txt") +
                                  "] faile, reason: [archive name [x/y.txt] is "
                                  "already that of [" +
                                  (dir / "x/y.txt") + "] in this run], sessionid: []\n"),
            1u)
      << log.Text();
  EXPECT_EQ(Count(log.Text(), "task finished"), 1u);
}

TEST(ArchiveNameTest, Table) {
  struct {
    PathStyle style;
    const char* path;
    const char* trimpath;
    const char* prefix;
    bool transwinsep;
    const char* want;
  } cases[] = {
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "", true, "C:/data/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "C:\\data\\", "", true, "sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "C:\\data", "", true, "/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "bak/", true, "bak/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "C:\\data\\", "bak/", true, "bak/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "D:\\", "", true, "C:/data/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "", false, "C:\\data\\sub\\a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "c:\\data\\", "", true, "C:/data/sub/a.txt"},
      // The trim path is taken off twice when a prefix is given.
      {PathStyle::kWindows, "\\\\srv\\share\\a.txt", "\\", "p/", true, "p/srv/share/a.txt"},
      {PathStyle::kWindows, "\\\\srv\\share\\a.txt", "", "p/", true, "p/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "bak\\", false, "bak\\a.txt"},

      {PathStyle::kPosix, "/data/sub/a.txt", "", "", true, "/data/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/data/", "", true, "sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/data", "", true, "/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "", "bak/", true, "bak/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/data/", "bak/", true, "bak/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/other/", "", true, "/data/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/Data/", "", true, "/data/sub/a.txt"},
      // A backslash is part of a POSIX file name: it does not split off the
      // base name, and only the separator translation touches it.
      {PathStyle::kPosix, "/data/x\\y.txt", "", "bak/", true, "bak/x/y.txt"},
      {PathStyle::kPosix, "/data/x\\y.txt", "", "bak/", false, "bak/x\\y.txt"},
      {PathStyle::kWindows, "C:\\data\\x\\y.txt", "", "bak/", true, "bak/y.txt"},
  };
  for (const auto& c : cases) {
    ArchiveNaming naming{c.trimpath, c.prefix, c.transwinsep, ""};
    EXPECT_EQ(ArchiveName(c.path, naming, c.style), c.want)
        << (c.style == PathStyle::kWindows ? "windows " : "posix ") << c.path << " trim=" << c.trimpath
        << " prefix=" << c.prefix << " transwinsep=" << c.transwinsep;
  }
}

// Sync applies the trim path only together with a prefix, and then once.
TEST(SyncArchiveNameTest, Table) {
  struct {
    PathStyle style;
    const char* path;
    const char* trimpath;
    const char* prefix;
    bool transwinsep;
    const char* want;
  } cases[] = {
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "", true, "C:/data/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "C:\\data\\", "", true, "C:/data/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "C:\\data\\", "bak/", true, "bak/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "bak/", true, "bak/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "", false, "C:\\data\\sub\\a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "c:\\data\\", "bak/", true, "bak/C:/data/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "D:\\", "bak/", true, "bak/C:/data/sub/a.txt"},

      {PathStyle::kPosix, "/data/sub/a.txt", "", "", true, "/data/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/data/", "", true, "/data/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/data/", "bak/", true, "bak/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "", "bak/", true, "bak/a.txt"},
      // Removed once only, where PutArchive takes it off a second time.
      {PathStyle::kPosix, "/x/x/a.txt", "/x", "p", true, "p/x/a.txt"},
      {PathStyle::kPosix, "/data/x\\y.txt", "", "bak/", true, "bak/x/y.txt"},
      {PathStyle::kPosix, "/data/x\\y.txt", "/data/", "bak/", false, "bak/x\\y.txt"},
  };
  for (const auto& c : cases) {
    ArchiveNaming naming{c.trimpath, c.prefix, c.transwinsep, ""};
    EXPECT_EQ(SyncArchiveName(c.path, naming, c.style), c.want)
        << (c.style == PathStyle::kWindows ? "windows " : "posix ") << c.path << " trim=" << c.trimpath
        << " prefix=" << c.prefix << " transwinsep=" << c.transwinsep;
  }
}

// A trim path spelt otherwise than the walked paths (other separators, other
// letter case, the "\\?\" form) still leads them when its canonical form
// does; what it leaves is named by the rule. The notes say whether it led and
// whether the name got an empty element.
TEST(ArchiveNameTest, CanonicalTrimPath) {
  struct {
    const char* trimpath;
    const char* prefix;
    const char* want;
    const char* want_sync;
    bool led, empty_element;
  } cases[] = {
      {"c:/data/", "p/", "p/sub/a.txt", "p/sub/a.txt", true, false},
      {"C:\\DATA\\", "", "sub/a.txt", "C:/Data/sub/a.txt", true, false},
      {"\\\\?\\C:\\Data\\", "p/", "p/sub/a.txt", "p/sub/a.txt", true, false},
      {"c:\\data", "2026/", "2026//sub/a.txt", "2026//sub/a.txt", true, true},
      {"c:\\data", "", "/sub/a.txt", "C:/Data/sub/a.txt", true, true},
      {"D:\\data\\", "p/", "p/C:/Data/sub/a.txt", "p/C:/Data/sub/a.txt", false, false},
  };
  for (const auto& c : cases) {
    ArchiveNaming naming{c.trimpath, c.prefix, true,
                         platform::CanonicalForm(c.trimpath, PathStyle::kWindows, /*keep_trailing=*/true)};
    NameNotes notes;
    EXPECT_EQ(ArchiveName("C:\\Data\\sub\\a.txt", naming, PathStyle::kWindows, &notes), c.want) << c.trimpath;
    EXPECT_EQ(notes.led, c.led) << c.trimpath;
    EXPECT_EQ(notes.empty_element, c.empty_element) << c.trimpath;
    NameNotes sync_notes;
    EXPECT_EQ(SyncArchiveName("C:\\Data\\sub\\a.txt", naming, PathStyle::kWindows, &sync_notes), c.want_sync)
        << c.trimpath;
    EXPECT_EQ(sync_notes.led, c.led) << c.trimpath;
    EXPECT_EQ(sync_notes.empty_element, c.empty_element && *c.prefix != '\0') << c.trimpath;
  }
  // POSIX compares bytes: the trim path as given, nothing more, and an
  // untrimmed path's leading "/" is no empty element of the trim path's.
  NameNotes notes;
  ArchiveNaming posix{"/Data/", "", true, ""};
  EXPECT_EQ(ArchiveName("/data/a.txt", posix, PathStyle::kPosix, &notes), "/data/a.txt");
  EXPECT_FALSE(notes.led);
  EXPECT_FALSE(notes.empty_element);
}

TEST(ArchiveNameTest, ArchivePrefix) {
  EXPECT_EQ(ArchivePrefix("p\\q\\", true), "p/q/");
  EXPECT_EQ(ArchivePrefix("p\\q\\", false), "p\\q\\");
}

TEST(ArchiveNameTest, BaseName) {
  struct {
    PathStyle style;
    const char* path;
    const char* want;
  } cases[] = {
      {PathStyle::kPosix, "", "."},
      {PathStyle::kPosix, "/", "/"},
      {PathStyle::kPosix, "a/b/", "b"},
      {PathStyle::kPosix, "a\\b", "a\\b"},
      {PathStyle::kWindows, "a\\b", "b"},
      {PathStyle::kWindows, "a/b\\c", "c"},
      {PathStyle::kWindows, "C:\\", "\\"},
      {PathStyle::kWindows, "C:x.txt", "x.txt"},
      {PathStyle::kWindows, "\\\\srv\\share", "\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::BaseName(c.path, c.style), c.want) << c.path;
}

TEST(ArchiveNameTest, TransWinSep) {
  EXPECT_EQ(TransWinSep("dir\\sub\\name.txt"), "dir/sub/name.txt");
  EXPECT_EQ(TransWinSep("\\\\srv/x"), "//srv/x");
  EXPECT_EQ(TransWinSep(""), "");
}

}  // namespace
}  // namespace transfer
