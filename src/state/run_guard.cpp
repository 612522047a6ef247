/*
 * Ties a run's interrupt channel, lock and record store to one object and takes them down in a
 * fixed order. LockDir and LockArchive fill the same lock_, OpenStore notes which store to drain,
 * and Finish, called directly or by the destructor, ends whatever was set up.
 */
#include "state/run_guard.h"

#include "platform/platform.h"
#include "util/escape.h"

namespace state {

namespace {

util::Error ReportLockFailure(util::Error err, const LockTexts& texts, util::Reporter& report) {
  if (err.Kind() != util::ErrorKind::kBusy) {
    report.Error(texts.cannot, util::EscapeControl(err.Message()));
    return err;
  }
  report.Error(texts.busy);
  return util::Error::Busy("lock error");
}

}  // namespace

RunGuard::RunGuard(util::Reporter& report) : report_(report), signals_(platform::InterruptChannel()) {}

RunGuard::~RunGuard() { Finish(); }

util::Error RunGuard::LockDir(const LockParam& p, const LockTexts& texts, const LockParam* typed) {
  if (util::Error err = LockGuard::Dir(p, lock_, report_)) return ReportLockFailure(std::move(err), texts, report_);
  if (typed != nullptr) {
    if (util::Error err = AdoptTypedState(p, *typed, report_)) {
      // The lock is already held here. Without this release, a caller told that locking failed
      // would keep the folder locked until the guard goes.
      lock_.Release();
      return ReportLockFailure(std::move(err), texts, report_);
    }
  }
  return {};
}

util::Error RunGuard::LockArchive(std::string_view vault, std::string_view archive, const LockTexts& texts) {
  if (util::Error err = LockGuard::Archive(vault, archive, lock_, report_))
    return ReportLockFailure(std::move(err), texts, report_);
  return {};
}

util::Error RunGuard::OpenStore(RecordStore& store) {
  if (util::Error err = store.Init()) return err;
  // Set only once Init has succeeded, so Finish does not wait on a store that failed to open.
  store_ = &store;
  return {};
}

void RunGuard::Watch() {
  if (!watcher_ && !finished_) watcher_.emplace(signals_);
}

void RunGuard::Finish() {
  if (finished_) return;
  // Set before the teardown, so the destructor's call after an explicit Finish returns at once.
  finished_ = true;
  // The watcher goes first: an interrupt from here on is ignored, so the
  // store is drained and the lock released in full.
  if (watcher_) {
    watcher_.reset();
  } else {
    signals_.Close();
  }
  if (store_ != nullptr) store_->WaitBackgroundJobs();
  lock_.Release();
}

}  // namespace state
