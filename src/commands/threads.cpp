// The one bound of `--threads` for every command that has the option.
#include "commands/commands.h"
#include "logging/logger.h"

namespace commands {

void CapThreads(int& threads) {
  if (threads <= kMaxThreads) return;
  logging::Warnf("--threads %d is more than a run starts: using %d threads", threads, kMaxThreads);
  threads = kMaxThreads;
}

}  // namespace commands
