// The interrupt watcher of the commands that hold locks while they run: on
// an interrupt it saves what running uploads hold in memory, releases the
// process's locks and ends the process.
#pragma once

#include <chrono>
#include <thread>

#include "util/chan.h"

namespace state {

// The longest the exit hooks may run after an interrupt.
inline constexpr std::chrono::milliseconds kExitHookBudget{2000};

// Watches `signals` on a thread of its own. When a signal arrives it runs the
// exit hooks (util::RunExitHooks: running multipart uploads record their
// ETags) for at most kExitHookBudget, releases every lock the process holds
// (directory and archive locks alike) and ends the process with
// util::ExitStatus::kInterrupted. Destroying the watcher closes the channel, which ends the thread
// quietly. `signals` must outlive the watcher.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(util::Chan<int>& signals);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  util::Chan<int>& signals_;
  std::thread thread_;
};

}  // namespace state
