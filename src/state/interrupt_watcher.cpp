#include "state/interrupt_watcher.h"

#include "platform/platform.h"
#include "state/locks.h"
#include "util/exit_hooks.h"

namespace state {

InterruptWatcher::InterruptWatcher(util::Chan<int>& signals) : signals_(signals) {
  thread_ = std::thread([this] {
    if (!signals_.Recv()) return;
    // What running uploads hold in memory only (acknowledged parts not yet
    // recorded) goes to disk first, within a bound: the user asked to stop.
    (void)util::RunExitHooks(kExitHookBudget);
    // Workers cut off in flight hold archive locks too; leave none behind.
    ReleaseAllLocks();
    platform::ExitProcess(util::ExitStatus::kInterrupted);
  });
}

InterruptWatcher::~InterruptWatcher() {
  signals_.Close();
  thread_.join();
}

}  // namespace state
