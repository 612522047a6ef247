// The set-up of a run that keeps local state while it works: interrupts
// routed to a watcher, a lock on the folder or archive it works on, and the
// resume store it records progress in. Every command that holds a lock, a
// store or a temporary file while it runs sets itself up through this one
// unit, in one order:
//
//   state::MputRecordMgr store(dir, etag, report); // nothing opened yet
//   state::RunGuard run(report);                   // interrupts now wait for the watcher
//   if (util::Error err = run.LockDir(lp, texts)) return err;   // logged already
//   if (util::Error err = run.OpenStore(store)) return err;
//   run.Watch();                                   // an interrupt now ends the process
//   util::Error result = Work(...);
//   return result;
//
// Leaving the scope stops the watcher, drains the store (WaitBackgroundJobs)
// and then releases the lock, in that order and on every way out, so the
// lock is held until the last record is on disk. Interrupts are routed to
// the watcher's channel from construction, before the lock exists: an
// interrupt that comes before Watch waits there, and Watch acts on it at
// once, so there is no moment when an interrupt could end the process with
// the lock on disk unreleased. A run that ends before Watch closes the
// channel; later interrupts are ignored until the process ends.
//
// On an interrupt the watcher runs the exit hooks (util::RunExitHooks, for
// at most kExitHookBudget: multipart uploads record their ETags, a download
// removes its temporary file), releases every lock the process holds (the
// archive locks of workers in flight too) and ends the process with
// util::ExitStatus::kInterrupted.
//
// Not thread-safe: one thread sets the run up and ends it. The store must
// outlive the guard: declare it before the guard (a store opens nothing
// before Init), or end the run with Finish first.
#pragma once

#include <optional>
#include <string_view>

#include "state/appdir.h"
#include "state/interrupt_watcher.h"
#include "state/locks.h"
#include "state/record_store.h"
#include "util/chan.h"
#include "util/error.h"
#include "util/report.h"

namespace state {

// How a command reports a lock it could not take, each logged at error level.
struct LockTexts {
  // The whole line for a lock that another live process holds.
  std::string_view busy;
  // The start of the line for any other failure (a folder that cannot be
  // made, access denied, a name too long, ...), followed by the system's
  // text with control characters escaped.
  std::string_view cannot;
};

class RunGuard {
 public:
  // Routes interrupts to the run's channel (platform::InterruptChannel).
  // Lock failures and the lines of taking over the state of a folder's
  // typed spelling go to `report`.
  explicit RunGuard(util::Reporter& report);
  // Stops the watcher (or closes the channel when none was started), drains
  // the store given to OpenStore, releases the lock.
  ~RunGuard();
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

  // Takes the directory lock of `p` (LockGuard::Dir). On failure logs it
  // with `texts` and returns util::Error::Busy("lock error") for a lock that
  // another process holds, TryToLock's own error for every other failure.
  // With `typed` (the parameters as spelt on the command line, `p` being
  // their LocalLockParam) the lock and stores under the old key are then
  // taken over (AdoptTypedState), failing as the lock does.
  util::Error LockDir(const LockParam& p, const LockTexts& texts, const LockParam* typed = nullptr);
  // As LockDir, for the archive lock of (vault, archive).
  util::Error LockArchive(std::string_view vault, std::string_view archive, const LockTexts& texts);

  // Opens `store` (Init) and has the guard drain it when the run ends.
  // `store` must outlive the guard: declare it before the guard, or end the
  // run with Finish before the store goes. Returns Init's error (not logged).
  util::Error OpenStore(RecordStore& store);

  // Starts the interrupt watcher. Call once, after the lock and the store.
  void Watch();

  // Ends the run now, as the destructor does; later calls do nothing.
  void Finish();

 private:
  util::Reporter& report_;
  util::Chan<int>& signals_;
  LockGuard lock_;
  RecordStore* store_ = nullptr;
  std::optional<InterruptWatcher> watcher_;
  bool finished_ = false;
};

}  // namespace state
