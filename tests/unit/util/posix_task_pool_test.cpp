// The pool when the system has no thread to give (POSIX: an address-space limit too small for a
// thread's stack).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "util/task_pool.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Hands tasks over while no thread can be started (nothing more can be mapped, so there is no
// stack for one), then once more with the limit lifted; 0 when the first two were refused and only
// the last one ran.
int RefusedWhileNoThreadCanStart() {
  util::TaskPool pool(4, 0);
  std::atomic<int> ran{0};
  rlimit before{};
  getrlimit(RLIMIT_AS, &before);
  rlimit tight = before;
  tight.rlim_cur = 0;
  setrlimit(RLIMIT_AS, &tight);
  bool refused = false;
  try {
    pool.Run([&ran] { ++ran; });
  } catch (const std::system_error&) {
    refused = true;
  }
  const bool tried = pool.TryRun([&ran] { ++ran; });
  setrlimit(RLIMIT_AS, &before);
  pool.Run([&ran] { ++ran; });  // a thread now: it must find only this task
  pool.Wait();
  return refused && !tried && ran == 1 ? 0 : 1;
}

// A task handed over when no thread can be started is refused at once and never runs later:
// what it refers to may be gone by then.
TEST(TaskPoolDeathTest, ATaskWithoutAThreadIsRefusedAndNeverRunsLater) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own reservations do not fit under the limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(RefusedWhileNoThreadCanStart()), testing::ExitedWithCode(0), "");
}

}  // namespace
