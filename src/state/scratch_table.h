// A KvTable that one run keeps for itself while it works and removes when it
// ends: Check's table of local files and listed archives, and the listing
// that a Sync without an index reads to rebuild it.
//
// The table lives in `folder` as <prefix><random>.db beside the empty file
// <prefix><random> that reserves the name, so two runs never share a table.
// Both are removed when the object goes, and by an exit hook when an
// interrupt ends the process while the run holds them (the run must have
// its interrupt watcher, state::RunGuard::Watch, for that).
//
// Thread safety: as KvTable's; create and destroy on one thread.
#pragma once

#include <memory>
#include <string>

#include "state/kv_table.h"
#include "util/error.h"
#include "util/exit_hooks.h"

namespace state {

class ScratchTable {
 public:
  // Makes `folder` (and its parents) when missing, reserves a name in it and
  // opens the table. Errors (the system's or the store's) are not logged.
  // Mending is reported to `report`, which must outlive the table.
  static util::Error Create(const std::string& folder, const std::string& prefix, util::Reporter& report,
                            std::unique_ptr<ScratchTable>& out);

  // Closes the table and removes it with its marker.
  ~ScratchTable();
  ScratchTable(const ScratchTable&) = delete;
  ScratchTable& operator=(const ScratchTable&) = delete;

  KvTable& Table() const { return *table_; }

 private:
  ScratchTable(std::string marker, std::string dir);

  const std::string marker_;  // the reserved name
  const std::string dir_;     // the table's folder: marker_ + ".db"
  util::ExitHook cleanup_;
  std::unique_ptr<KvTable> table_;
};

}  // namespace state
