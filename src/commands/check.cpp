// Check: compares a local folder with a vault without downloading: files
// missing from the vault, archives whose size or ETag differs from the local
// file, and archives under the prefix that no local file has.
//
// This unit holds the command's run operation `CheckDir`, which checks the command line,
// opens a scratch table and hands the comparison to transfer::CheckDirAgainstVault
// (download/dir_check.h), then prints the report.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/listing.h"
#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "state/appdir.h"
#include "state/run_guard.h"
#include "state/kv_table.h"
#include "state/scratch_table.h"
#include "download/dir_check.h"
#include "upload/dir_upload.h"
#include "util/escape.h"
#include "util/format.h"

namespace commands {

namespace {

// The report table, written to standard output in one write.
void ShowCheckReport(int64_t same, int64_t missing, int64_t differ, int64_t extra, int64_t failed) {
  const std::string eq(56, '=');
  const std::string dash(56, '-');
  std::string out;
  out += eq + "\n";
  out += util::Sprintf("|%10s|%10s|%10s|%10s|%10s|\n", "same", "missing", "differ", "extra", "fail");
  out += dash + "\n";
  out += util::Sprintf("|%10d|%10d|%10d|%10d|%10d|\n", same, missing, differ, extra, failed);
  out += eq + "\n";
  platform::WriteAll(platform::StdoutFd(), out);
}

// Compares the folder with the vault and reports the outcome.
util::Error RunCheck(const CheckOptions& opts, const config::Config& cfg, state::KvTable& spool) {
  service::ProxyEndpoint endpoint;
  if (util::Error err = ResolveVaultEndpoint(opts.vault, cfg, endpoint)) return err;
  transfer::DirCheckParams params;
  params.vault = opts.vault;
  params.root = transfer::WalkRoot(opts.dir);
  params.prefix = opts.prefix;
  params.naming = transfer::LocalNaming(opts.trimpath, opts.prefix, opts.transwinsep);
  params.followsym = opts.followsym;
  params.list = [&](const transfer::ArchivePageFn& on_page) {
    return ListArchivePages(endpoint, cfg, opts.vault, opts.prefix, on_page);
  };
  params.head_etag = [&](const std::string& archive, std::string& etag) {
    return ArchiveEtagByHead(endpoint, cfg, opts.vault, archive, etag);
  };
  const transfer::DirCheckCounts c = transfer::CheckDirAgainstVault(params, spool, logging::StdReporter());

  ShowCheckReport(c.same, c.missing, c.differ, c.extra, c.failed);
  if (!c.Match()) {
    logging::Error("the dir and the vault differ!");
    return util::Error("the dir and the vault differ!");
  }
  logging::Info("the dir and the vault match");
  return {};
}

}  // namespace

util::Error CheckDir(CheckOptions& opts, const cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  // The prefix as archive names spell it, as the uploads gave them.
  opts.prefix = transfer::ArchivePrefix(opts.prefix, opts.transwinsep);
  util::Error err = cli::LeftOverArgs(args);
  if (!err && opts.vault.empty()) err = util::Error("must specify vault");
  if (!err && opts.dir.empty()) err = util::Error("must specify local dir");
  if (err) {
    logging::Error(err);
    cmd.Usage();
    return err;
  }
  // An interrupt ends the run with status 255 and takes the table with it.
  state::RunGuard run(logging::StdReporter());
  run.Watch();
  // A table of this run's own, removed at the end: two Checks never share
  // one, and none blocks a Sync or a Restore.
  std::unique_ptr<state::ScratchTable> spool;
  if (util::Error open_err = state::ScratchTable::Create(state::CheckDir(), "run-", logging::StdReporter(), spool)) {
    logging::Error("open check spool: ", util::EscapeControl(open_err.Message()));
    return open_err;
  }
  return RunCheck(opts, cfg, spool->Table());
}

}  // namespace commands
