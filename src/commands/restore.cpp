// Restore: downloads every archive of a vault under a prefix into a local
// folder, resumably, verified, and never outside the folder.
//
// This unit holds the command's run operation `RestoreDir`.
//
// A run: check the command line, make the folder, take the directory lock,
// open the store of archives waiting for activation, watch for interrupts,
// then run the engine (transfer::RestoreArchives) and print the report
// table.
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/listing.h"
#include "download/restore.h"
#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/fs_download.h"
#include "platform/platform.h"
#include "state/appdir.h"
#include "state/kv_table.h"
#include "state/locks.h"
#include "state/run_guard.h"
#include "upload/dir_upload.h"
#include "util/escape.h"
#include "util/format.h"

namespace commands {

namespace {

util::Error CheckRestoreParams(const RestoreOptions& opts, const std::vector<std::string>& args) {
  if (util::Error err = cli::LeftOverArgs(args)) return err;
  if (opts.vault.empty()) return util::Error("must specify vault");
  if (opts.dir.empty()) return util::Error("must specify local dir");
  if (opts.threads < 1) return util::Error(util::Sprintf("threads must be 1 or more, got %d", opts.threads));
  return {};
}

// The report table, written to standard output in one write.
void ShowRestoreReport(int64_t restored, int64_t skipped, int64_t inactive, int64_t failed) {
  const std::string eq(45, '=');
  const std::string dash(45, '-');
  std::string out;
  out += eq + "\n";
  out += util::Sprintf("|%10s|%10s|%10s|%10s|\n", "restored", "skipped", "inactive", "fail");
  out += dash + "\n";
  out += util::Sprintf("|%10d|%10d|%10d|%10d|\n", restored, skipped, inactive, failed);
  out += eq + "\n";
  platform::WriteAll(platform::StdoutFd(), out);
}

util::Error RunRestore(const RestoreOptions& opts, const config::Config& cfg, const std::string& root,
                       state::KvTable* pending, const re2::RE2* pattern) {
  service::ProxyEndpoint endpoint;
  if (util::Error err = ResolveVaultEndpoint(opts.vault, cfg, endpoint)) return err;
  transfer::RestoreParam p;
  p.vault = opts.vault;
  p.prefix = opts.prefix;
  p.root = root;
  p.threads = opts.threads;
  p.activate = opts.activate;
  p.speed_limit = opts.speedlimit;
  p.dry_run = opts.dryrun;
  p.cfg = &cfg;
  p.endpoint = &endpoint;
  p.pending = pending;
  if (pattern != nullptr)
    p.wanted = [pattern](const std::string& name) { return re2::RE2::PartialMatch(name, *pattern); };
  p.report = &logging::StdReporter();
  const transfer::RestoreCounts run = transfer::RestoreArchives(p);
  if (!run.list_failed && run.listed == 0 && !opts.prefix.empty()) {
    logging::Warnf("no archive of vault [%s] begins with the prefix [%s]", util::EscapeControl(opts.vault),
                   util::EscapeControl(opts.prefix));
  }

  if (opts.dryrun) {
    platform::WriteAll(platform::StdoutFd(), util::Sprintf("dry run: %d to restore, %d already there, %d failed\n",
                                                           run.restored, run.skipped, run.failed));
    return run.failed != 0 ? util::Error("not all archives restored!") : util::Error();
  }
  ShowRestoreReport(run.restored, run.skipped, run.inactive, run.failed);
  if (run.pending != 0) {
    logging::Infof("%d archives wait for activation: run Restore again once they are activated", run.pending);
  }
  if (run.failed != 0 || run.inactive != 0) {
    logging::Error("not all archives restored!");
    return util::Error("not all archives restored!");
  }
  return {};
}

}  // namespace

util::Error RestoreDir(RestoreOptions& typed, const cli::Command& cmd, std::vector<std::string> args,
                       config::Config& cfg) {
  if (util::Error err = CheckRestoreParams(typed, args)) {
    logging::Error(err);
    cmd.Usage();
    return err;
  }
  // The prefix as archive names spell it, as the uploads gave them.
  RestoreOptions opts = typed;
  opts.prefix = transfer::ArchivePrefix(typed.prefix, typed.transwinsep);
  CapThreads(opts.threads);
  std::unique_ptr<re2::RE2> pattern;
  if (!opts.pattern.empty()) {
    re2::RE2::Options ro;
    ro.set_log_errors(false);
    pattern = std::make_unique<re2::RE2>(opts.pattern, ro);
    if (!pattern->ok()) {
      logging::Error("invalid regular expression:", pattern->error());
      return util::Error(pattern->error());
    }
  }
  std::string root;
  if (util::Error err = transfer::AbsPath(opts.dir, root)) {
    logging::Error(err);
    return err;
  }
  if (!opts.dryrun) {
    if (util::Error err = platform::MakeDirs(root)) {
      logging::Error("make local dir: ", util::EscapeControl(err.Message()));
      return err;
    }
  }
  if (platform::PathStatus ps; !platform::StatPath(root, ps) && ps.exists && !ps.directory) {
    util::Error err(util::EscapeControl(root) + " is not a folder");
    logging::Error(err);
    return err;
  }
  if (opts.dryrun) return RunRestore(opts, cfg, root, nullptr, pattern.get());

  const state::LockParam typed_lp{typed.vault, typed.dir, "", typed.prefix};
  const state::LockParam lp = state::LocalLockParam(opts.vault, opts.dir, "", opts.prefix);

  state::RunGuard run(logging::StdReporter());
  if (util::Error err = run.LockDir(
          lp, {"another process is also using this dir, we have to exit", "cannot lock this dir:"}, &typed_lp)) {
    return err;
  }
  // Closed before the run ends, while the lock is held: the next run opens it.
  std::unique_ptr<state::KvTable> pending;
  if (util::Error err = state::KvTable::Open(state::RestoreLevelDbDir(lp), logging::StdReporter(), pending)) {
    logging::Error("open restore store: ", util::EscapeControl(err.Message()));
    return err;
  }
  // An interrupt releases the lock and ends the process with status 255;
  // the temporary files and the recorded blocks of large archives stay for
  // the next run.
  run.Watch();
  return RunRestore(opts, cfg, root, pending.get(), pattern.get());
}

}  // namespace commands
