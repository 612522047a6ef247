#include "platform/platform.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "env_var.h"
#include "platform/digest.h"
namespace {

using namespace std::chrono_literals;

// The vectors of RFC 2202, an empty key, and keys at and beyond the block
// size of 64 bytes (the latter are hashed first).
TEST(Digest, HmacSha1) {
  auto hex = [](const std::string& d) {
    static const char* k = "0123456789abcdef";
    std::string s;
    for (unsigned char c : d) s += k[c >> 4], s += k[c & 15];
    return s;
  };
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(64, 'k'), "block-size key", "64f0c40cfc9a3abd0f9b35f6ab10633acae96d55"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(platform::HmacSha1(c.key, c.data)), c.mac) << c.data;
}

TEST(ProfileBase, UserProfileThenHomeThenNothing) {
  const struct {
    std::optional<std::string> userprofile, home;
    std::string want;
  } cases[] = {
      {"/u/profile", "/home/h", "/u/profile"}, {"", "/home/h", "/home/h"},
      {std::nullopt, "/home/h", "/home/h"},    {"", "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EnvVar up("USERPROFILE", c.userprofile);
    EnvVar home("HOME", c.home);
    EXPECT_EQ(platform::ProfileBase(), c.want)
        << "USERPROFILE=" << c.userprofile.value_or("<unset>") << " HOME=" << c.home.value_or("<unset>");
  }
}

// Runs `body` with standard output redirected to `fd`.
template <typename F>
auto WithStdout(int fd, F body) {
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  auto r = body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return r;
}

TEST(ConsoleWidth, TerminalColumnsOrZero) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(WithStdout(p[1], [] { return platform::ConsoleWidth(); }), 0);
  ::close(p[0]);
  ::close(p[1]);

  int master, slave;
  struct winsize ws {};
  ws.ws_col = 123;
  ws.ws_row = 40;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  EXPECT_EQ(WithStdout(slave, [] { return platform::ConsoleWidth(); }), 123);
  ::close(master);
  ::close(slave);
}

TEST(WriteAll, DeliversEverythingThroughAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string data(1 << 20, '\0');  // far more than a pipe buffer holds
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(platform::WriteAll(p[1], data));
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(platform::WriteAll(-1, "x"));
}

TEST(OpenAppend, CreatesWithModeAndAppends) {
  const auto dir = std::filesystem::temp_directory_path() / ("platform_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "a.log").string();
  const mode_t old_mask = ::umask(022);
  for (int round = 0; round < 2; ++round) {
    util::Error err;
    const int fd = platform::OpenAppend(path, 0777, err);
    ASSERT_GE(fd, 0) << err.Message();
    ASSERT_TRUE(platform::WriteAll(fd, "line\n"));
    int64_t size = -1;
    ASSERT_TRUE(platform::FileSize(fd, size));
    EXPECT_EQ(size, 5 * (round + 1));
    platform::CloseFd(fd);
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  util::Error err;
  EXPECT_EQ(platform::OpenAppend((dir / "missing" / "b.log").string(), 0777, err), -1);
  EXPECT_NE(err.Message().find("missing/b.log"), std::string::npos) << err.Message();
  std::filesystem::remove_all(dir);
}

TEST(ExitProcessDeathTest, StatusIsTruncatedLikeTheSystemDoes) {
  EXPECT_EXIT(platform::ExitProcess(util::ExitStatus::kInterrupted), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(platform::ExitProcess(util::ExitStatus::kFailed), testing::ExitedWithCode(1), "");
}

// The interrupt tests run in child processes: handlers, once installed,
// stay for the life of the process.
class InterruptDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptDeathTest, WithoutRegistrationSignalsKeepTheirDefault) {
  EXPECT_EXIT(::raise(SIGTERM), testing::KilledBySignal(SIGTERM), "");
}

TEST_F(InterruptDeathTest, EachSignalArrivesWhicheverThreadTakesIt) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          auto& ch = platform::InterruptChannel();
          // Aim the signal at another thread: the notification must still
          // come through. That thread stays alive until it has, so the
          // signal always finds it, however slowly the machine runs.
          std::atomic<bool> received{false};
          std::thread other([&received] {
            while (!received) std::this_thread::sleep_for(5ms);
          });
          ::pthread_kill(other.native_handle(), sig);
          int got = 0;
          const auto st = ch.RecvFor(30s, got);
          received = true;
          other.join();
          std::_Exit(st == util::RecvStatus::kOk ? got : 100);
        },
        testing::ExitedWithCode(sig), "")
        << "signal " << sig;
  }
}

TEST_F(InterruptDeathTest, SignalsPendingTogetherDoNotStopLaterOnes) {
  EXPECT_EXIT(
      {
        auto& ch = platform::InterruptChannel();
        ::raise(SIGINT);
        ::raise(SIGHUP);  // may be dropped if it finds the channel full
        int got = 0;
        if (ch.RecvFor(30s, got) != util::RecvStatus::kOk || got != SIGINT) std::_Exit(101);
        // A SIGTERM that finds the SIGHUP still queued is dropped like the
        // SIGHUP may have been; the watcher must not be stuck on an earlier
        // notification, so once the channel has room a SIGTERM gets through.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
          ::raise(SIGTERM);
          if (ch.RecvFor(1s, got) == util::RecvStatus::kOk && got != SIGHUP) {
            std::_Exit(got == SIGTERM ? 0 : 103);
          }
        }
        std::_Exit(102);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Names, GoStyle) {
  EXPECT_EQ(platform::OsName(), "linux");
  EXPECT_EQ(platform::PathSeparator(), '/');
#if defined(__x86_64__)
  EXPECT_EQ(platform::ArchName(), "amd64");
#endif
}

}  // namespace
