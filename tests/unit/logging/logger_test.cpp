/*
 * Checks the lines a logger writes by running its operations against an in-memory recorder with a
 * fixed clock and comparing the recorded text with what is expected, header included. One fixture
 * builds a private logger for each test. The other redirects the shared standard logger and puts
 * its output, level and clock back afterwards. Two tests write into a real pipe instead and read
 * the line back. Tests that expect a call site compute it from __LINE__, so the distance between
 * that line and the logging calls below it must not change.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "unit/logging/log_test_util.h"

namespace {

using logtest::kFixedStamp;
using logtest::Recorder;

// Each test gets its own recorder and logger, so levels, flags and clocks set in one test do not
// reach the next.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The expected stamp is in UTC, so the time zone has to be set before any line is written.
    logtest::UseUtc();
    rec_ = std::make_shared<Recorder>();
    log_ = std::make_unique<logging::Logger>(rec_, logging::kHeaderDefault);
    log_->SetClock(&logtest::FixedNow);
  }
  // Joins the writes without a mark between them, so it cannot show how a line was split; the
  // concurrency test looks at Writes() for that.
  std::string Out() { return rec_->All(); }

  std::shared_ptr<Recorder> rec_;
  std::unique_ptr<logging::Logger> log_;
};

// Lines at levels 2 to 6: date, time with microseconds, level name, then the
// message at once. The header is compared byte for byte.
TEST_F(LoggerTest, LinesAboveDebugMatchByteForByte) {
  // Level 2 keeps the call site out of the header, so the expected text needs no line numbers.
  log_->SetOutputLevel(2);
  util::Error err("no such host");
  const struct {
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {[&] { log_->Info("a", 1); }, "[INFO]a 1\n"},
      {[&] { log_->Infof("create vault %s success", "v1"); }, "[INFO]create vault v1 success\n"},
      {[&] { log_->Error("DNS resolve error: ", err); }, "[ERROR]DNS resolve error:  no such host\n"},
      {[&] { log_->Errorf("status %d, %q", 404, "x"); }, "[ERROR]status 404, \"x\"\n"},
      {[&] { log_->Warn("w"); }, "[WARN]w\n"},
      {[&] { log_->Warnf("%-4s|", "ab"); }, "[WARN]ab  |\n"},
      {[&] { log_->Infof("%02d", 7); }, "[INFO]07\n"},
      {[&] { log_->Infof("ends with line feed\n"); }, "[INFO]ends with line feed\n"},
      {[&] { log_->Infof(""); }, "[INFO]"},  // an empty message gets no line feed
      {[&] { log_->Infof("%s", std::string("100%d")); }, "[INFO]100%d\n"},
  };
  for (const auto& c : cases) {
    rec_->Clear();
    c.call();
    EXPECT_EQ(Out(), kFixedStamp + c.want);
  }
}

// At Level 1 every line names the logging call: file's last path element,
// its line, ": ".
TEST_F(LoggerTest, DebugLevelNamesTheCallSite) {
  log_->SetOutputLevel(1);
  const int line = __LINE__ + 1;
  log_->Debug("x", 2);
  log_->Errorf("e %d",
               3);  // a call spread over lines names its first line
  const std::string site = "logger_test.cpp:";
  EXPECT_EQ(Out(), std::string(kFixedStamp) + "[DEBUG]" + site + std::to_string(line) + ": x 2\n" + kFixedStamp +
                       "[ERROR]" + site + std::to_string(line + 1) + ": e 3\n");
}

TEST_F(LoggerTest, LevelDecidesWhatIsWritten) {
  const std::vector<std::pair<std::string, std::function<void()>>> ops = {
      {"Debug", [&] { log_->Debug("m"); }},   {"Debugf", [&] { log_->Debugf("m"); }},
      {"Info", [&] { log_->Info("m"); }},     {"Infof", [&] { log_->Infof("m"); }},
      {"Warn", [&] { log_->Warn("m"); }},     {"Error", [&] { log_->Error("m"); }},
      {"Errorf", [&] { log_->Errorf("m"); }},
  };
  // Which of the ops above write at each logger level.
  const struct {
    int level;
    std::string written;
  } cases[] = {
      {1, "Debug Debugf Info Infof Warn Error Errorf "},
      {2, "Info Infof Warn Error Errorf "},
      {3, "Warn Error Errorf "},
      {4, "Error Errorf "},
      {5, ""},
      {6, ""},
  };
  for (const auto& c : cases) {
    log_->SetOutputLevel(c.level);
    std::string written;
    for (const auto& [name, op] : ops) {
      rec_->Clear();
      op();
      // Names are added in the order of `ops`, each with a trailing space, and the expected
      // strings follow that form. At level 3 the first four operations leave the recorder empty,
      // which gives "Warn Error Errorf ".
      if (!Out().empty()) written += name + " ";
    }
    EXPECT_EQ(written, c.written) << "level " << c.level;
  }
}

// Header pieces by flag; the call-site part appears only at Level 1.
TEST_F(LoggerTest, HeaderFollowsFlags) {
  using namespace logging;
  // Has to sit right above `where`, whose own line is the one the cases expect.
  const int line = __LINE__ + 1;
  const auto where = std::source_location::current();
  // The path as the compiler recorded it, so the cases that print the whole path hold in whatever
  // directory the build runs.
  const std::string full = where.file_name();
  const std::string ln = std::to_string(line);
  const struct {
    int flags;
    int level;
    std::string req_id;
    std::string want;
  } cases[] = {
      {kHeaderDefault, 2, "", kFixedStamp + std::string("[WARN]m\n")},
      {kHeaderDate, 2, "", "2024/03/05 m\n"},
      {kHeaderTime, 2, "", "14:07:09 m\n"},
      {kHeaderMicroseconds, 2, "", "14:07:09.000042 m\n"},
      {kHeaderLevel, 2, "req-1", "[req-1][WARN]m\n"},
      {kHeaderLevel | kHeaderLongFile, 1, "", "[WARN]" + full + ":" + ln + ": m\n"},
      {kHeaderLevel | kHeaderLongFile | kHeaderShortFile, 1, "", "[WARN]logger_test.cpp:" + ln + ": m\n"},
      {kHeaderLevel | kHeaderShortFile, 2, "", "[WARN]m\n"},
      {0, 2, "", "m\n"},
      {0, 1, "", ":0: m\n"},  // no file asked for: empty file, line 0
      {kHeaderModule, 1, "", full + ":" + ln + ": m\n"},
  };
  for (const auto& c : cases) {
    rec_->Clear();
    log_->SetFlags(c.flags);
    log_->SetOutputLevel(c.level);
    // Warn passes at both levels used in the table, so only the header varies between cases. The
    // location is handed in, so the loop's own line never shows.
    EXPECT_TRUE(log_->Output(c.req_id, kLevelWarn, where, "m").Ok());
    EXPECT_EQ(Out(), c.want) << "flags " << c.flags << " level " << c.level;
  }
  rec_->Clear();
  log_->SetFlags(kHeaderShortFile);
  EXPECT_FALSE(log_->Output("", kLevelWarn, std::source_location(), "m"));
  EXPECT_EQ(Out(), "???:0: m\n");
}

TEST_F(LoggerTest, ZeroPaddedDateAndMicroseconds) {
  log_->SetClock([] {
    // 2009/01/02 03:04:05.000007 UTC
    return std::chrono::system_clock::time_point(std::chrono::seconds(1230865445) + std::chrono::microseconds(7));
  });
  log_->SetOutputLevel(2);
  log_->Info("x");
  EXPECT_EQ(Out(), "2009/01/02 03:04:05.000007 [INFO]x\n");
}

// Lines from many threads: each one whole, in one write.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  // At a higher level the Debug half of the lines would be dropped and the count of 8 * 300 = 2400
  // writes would not be reached.
  log_->SetOutputLevel(1);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kLines; ++k) {
        if (k % 2) {
          log_->Infof("thread %d line %d", t, k);
        } else {
          log_->Debug("thread", t, "line", k);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto writes = rec_->Writes();
  ASSERT_EQ(writes.size(), static_cast<size_t>(kThreads * kLines));
  // regex_match has to cover the whole write, so two lines in one write, or a piece of one, fail.
  // `thread \d` takes a single digit, which limits kThreads to 10.
  const std::regex line_re(R"(2024/03/05 14:07:09\.000042 \[(DEBUG|INFO)\]logger_test\.cpp:\d+: thread \d line \d+\n)");
  for (const auto& w : writes) ASSERT_TRUE(std::regex_match(w, line_re)) << w;
}

// The real clock through a real descriptor: the stamp has the right shape.
TEST(LoggerOnPipe, RealTimeStampShape) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto log = std::make_unique<logging::Logger>(logging::NewFdWriter(p[1]), logging::kHeaderDefault);
  log->SetOutputLevel(2);
  log->Info("hello");
  ::close(p[1]);
  char buf[256];
  // Reading an empty pipe blocks while a write end is open, so the test closes its own end first.
  const ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  // A failed read returns -1, which would become a huge length when cast; it is turned into an
  // empty string, and the match then fails.
  const std::string got(buf, static_cast<size_t>(n > 0 ? n : 0));
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[INFO\]hello\n)"))) << got;
}

// The standard logger and the package-level operations.
class StdLoggerTest : public testing::Test {
 protected:
  // The level is not set here, so each test sets the one it needs before it logs.
  void SetUp() override {
    logtest::UseUtc();
    rec_ = std::make_shared<Recorder>();
    logging::SetOutput(rec_);
    logging::Std().SetClock(&logtest::FixedNow);
  }
  // The standard logger outlives the test, so the recorder and the fixed clock must not stay
  // attached to it.
  void TearDown() override {
    logging::SetOutput(platform::StderrFd());
    logging::SetOutputLevel(1);
    logging::Std().SetClock(nullptr);
  }
  std::shared_ptr<Recorder> rec_;
};

TEST_F(StdLoggerTest, DefaultsAndCallSites) {
  // Flags are not restored by TearDown; a test in this fixture that changes them has to put them
  // back itself.
  EXPECT_EQ(logging::Std().Flags(), logging::kHeaderDefault);

  logging::SetOutputLevel(1);
  // Tied to the two calls right below, which are expected at this line plus one and plus two.
  const int line = __LINE__ + 1;
  logging::Debug("DNS resolve error: ", util::Error("timeout"));
  logging::Infof("create vault %s success", "v");
  const std::string site = "[DEBUG]logger_test.cpp:" + std::to_string(line) + ": ";
  const std::string site2 = "[INFO]logger_test.cpp:" + std::to_string(line + 1) + ": ";
  EXPECT_EQ(rec_->All(),
            kFixedStamp + site + "DNS resolve error:  timeout\n" + kFixedStamp + site2 + "create vault v success\n");

  rec_->Clear();
  logging::SetOutputLevel(2);
  logging::Info("a", 1);
  logging::Debug("hidden");
  logging::Warnf("%d%%", 5);
  logging::Errorf("e");
  logging::Error("e2");
  EXPECT_EQ(rec_->All(), kFixedStamp + std::string("[INFO]a 1\n") + kFixedStamp + "[WARN]5%\n" + kFixedStamp +
                             "[ERROR]e\n" + kFixedStamp + "[ERROR]e2\n");
}

// An item whose text form counts how often it was asked for.
struct Counted {
  // A pointer, so copies of the item share one counter and the const String() can still raise it.
  std::atomic<int>* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST_F(StdLoggerTest, DroppedDebugAndInfoAreNotFormatted) {
  std::atomic<int> calls{0};
  const Counted item{&calls};
  logging::SetOutputLevel(3);
  logging::Debug(item);
  logging::Debugf("%s", item);
  logging::Info(item);
  logging::Infof("%v", item);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(rec_->All(), "");
  // Shows that the counter does work: the same item, once its line is written, is asked for its
  // text exactly once.
  logging::SetOutputLevel(2);
  logging::Info(item);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rec_->All(), kFixedStamp + std::string("[INFO]counted\n"));
}

// The reporter that commands hand to the layers below them writes what the logger's own
// operations write, names the reporting call, and builds no dropped line.
TEST_F(StdLoggerTest, StdReporterWritesTheLoggersLines) {
  util::Reporter& report = logging::StdReporter();
  logging::SetOutputLevel(1);
  // The reporter calls must follow directly, since their expected lines are counted from here.
  const int line = __LINE__ + 1;
  report.Debug("DNS resolve error: ", util::Error("timeout"));
  report.Errorf("status %d, %q", 404, "x");
  EXPECT_EQ(rec_->All(), kFixedStamp + std::string("[DEBUG]logger_test.cpp:") + std::to_string(line) +
                             ": DNS resolve error:  timeout\n" + kFixedStamp +
                             "[ERROR]logger_test.cpp:" + std::to_string(line + 1) + ": status 404, \"x\"\n");

  rec_->Clear();
  std::atomic<int> calls{0};
  const Counted item{&calls};
  // Level 3 drops the Info and Debugf calls and lets Warn through, so the count must stay 0 while
  // one line is written.
  logging::SetOutputLevel(3);
  report.Info(item);
  report.Debugf("%v", item);
  report.Warn("w", 1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(rec_->All(), kFixedStamp + std::string("[WARN]w 1\n"));
  // The silent reporter turns down even errors, whatever level the standard logger has.
  EXPECT_FALSE(util::Silent().Wants(util::Severity::kError));
}

TEST_F(StdLoggerTest, SetOutputToADescriptor) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Replaces the recorder from SetUp; the pipe remains the standard logger's output until
  // TearDown, so nothing should be logged after the write end is closed.
  logging::SetOutput(p[1]);
  logging::SetOutputLevel(2);
  logging::Warn("to the pipe");
  ::close(p[1]);
  char buf[128];
  const ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), kFixedStamp + std::string("[WARN]to the pipe\n"));
}

}  // namespace
