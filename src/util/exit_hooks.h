// Work that must be done before the process ends on an interrupt.
//
// An interrupt ends the process at once (platform::ExitProcess), so nothing
// that is still in memory survives it. A unit that holds something worth
// keeping (the part ETags that a multipart upload has collected since it last
// wrote its resume record) registers an ExitHook for as long as it holds it;
// the interrupt handler calls RunExitHooks before it ends the process.
//
//   util::ExitHook hook([state] { state->Flush(); });
//   ...                                   // unregistered when `hook` goes
//
// Thread safety: hooks may be registered and removed from any thread. A hook
// runs on a thread of RunExitHooks' own, possibly while the code that
// registered it goes on: it must share nothing with it without a lock. A
// hook's destructor waits while RunExitHooks is running the hooks, so what a
// hook captures by reference stays valid while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace util {

class ExitHook {
 public:
  explicit ExitHook(std::function<void()> fn);
  ~ExitHook();
  ExitHook(const ExitHook&) = delete;
  ExitHook& operator=(const ExitHook&) = delete;

 private:
  uint64_t id_;
};

// Runs every registered hook, one after the other, on a thread of its own, and
// returns when they are done or when `budget` has passed, whichever comes
// first: the process ends soon after an interrupt even when a hook hangs.
// Hooks registered from then on are not run, and later calls do nothing.
// Returns true when every hook finished within the budget.
bool RunExitHooks(std::chrono::milliseconds budget);

}  // namespace util
