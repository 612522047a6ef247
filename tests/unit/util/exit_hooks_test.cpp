// Exit hooks run once, each while it is registered, and a hook that hangs
// does not keep the process from ending.
#include "util/exit_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using std::chrono::milliseconds;

TEST(ExitHooks, RegisteredHooksRunOnceWithinTheBudget) {
  std::atomic<int> kept{0}, removed{0}, hung{0}, late{0};
  std::atomic<bool> release{false};
  util::ExitHook a([&kept] { ++kept; });
  auto b = std::make_unique<util::ExitHook>([&removed] { ++removed; });
  b.reset();  // unregistered: never runs
  // Registered last, so it runs after the others; it hangs past the budget.
  util::ExitHook c([&hung, &release] {
    ++hung;
    while (!release.load()) std::this_thread::sleep_for(milliseconds(5));
  });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(util::RunExitHooks(milliseconds(200))) << "the hanging hook cannot finish in time";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  EXPECT_EQ(hung.load(), 1);
  // (Registering waits while hooks run: let the hanging one end.)
  release.store(true);

  // The process is ending: later hooks and later calls run nothing.
  util::ExitHook d([&late] { ++late; });
  EXPECT_TRUE(util::RunExitHooks(milliseconds(200)));
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(kept.load(), 1);
}

}  // namespace
