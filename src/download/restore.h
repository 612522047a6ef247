// Restore's engine: every archive of a vault under a prefix downloaded into
// a local folder, resumably, verified, and never outside the folder.
//
// A run hands every archive to one of `threads` workers: first those that an
// earlier run asked to activate (the pending store), then the listing, page
// by page. A worker turns the name less the prefix into a path below the
// folder (refusing names that would land elsewhere), skips a local file that
// already has the archive's size and ETag, and otherwise fetches the archive
// in ranges into a temporary file beside the target, which replaces the
// target only once its ETag is the archive's. A download refused because the
// archive is cold (403) counts as not activated; with `activate` the run asks
// for the activation and records the archive as pending.
//
// Each archive's outcome is reported as a line through the parameter's
// reporter; the run's figures come back for the caller's report.
//
// Thread safety: one run per call; it uses threads of util::TaskPool::Shared()
// and has ended them before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/config.h"
#include "service/proxy_request.h"
#include "state/kv_table.h"
#include "util/error.h"
#include "util/report.h"

namespace transfer {

struct RestoreParam {
  std::string vault;
  std::string prefix;  // as archive names spell it
  std::string root;    // the local folder, absolute; made before the run unless dry_run
  int threads = 5;     // files at once, and ranges of a large file; at least 1
  bool activate = false;
  int64_t speed_limit = -1;  // bytes per second per file; -1: none
  // Print what would be restored ("would restore [...]" on standard output),
  // download and change nothing.
  bool dry_run = false;
  const config::Config* cfg = nullptr;
  const service::ProxyEndpoint* endpoint = nullptr;  // the vault's, resolved before
  state::KvTable* pending = nullptr;                 // archives waiting for activation; null in a dry run
  // The archive names to restore among those under the prefix; empty: all.
  std::function<bool(const std::string& name)> wanted;
  util::Reporter* report = &util::Silent();
};

// The figures of a run.
struct RestoreCounts {
  int64_t restored = 0;  // in a dry run: would be restored
  int64_t skipped = 0;   // already there with the archive's size and ETag
  int64_t inactive = 0;  // refused as not activated
  int64_t failed = 0;    // archives that failed, and 1 more when the listing failed
  int64_t pending = 0;   // activations asked for in this run
  int64_t listed = 0;    // archives the listing named under the prefix
  bool list_failed = false;
};

// Runs the restore of p.vault under p.prefix into p.root. The listing's
// failure is reported and counted; the run goes on with what was listed.
RestoreCounts RestoreArchives(const RestoreParam& p);

}  // namespace transfer
