// Check's comparison of a local folder with a vault, without downloading:
// files missing from the vault, archives whose size or ETag differs from the
// local file, and archives under the prefix that no local file has.
//
// The folder is walked and hashed on every core (walk/hashed_walk.h), each
// file's archive name (Sync's rule), size, ETag and path spooled into a table
// on disk, while a task of its own spools the listing, page by page, into the
// same table. One pass over both sorted ranges then compares them. Memory
// holds a page, the files being hashed and the table's small buffers,
// whatever the size of the tree or the vault. Local files are named by
// Sync's rule (upload/); listed names compare without empty elements after
// the prefix, as a download would name them (name_map.h).
//
// Every finding is reported as it is made (a missing file, an extra or
// differing archive at warning level; a name collision, a spool failure or an
// ETag that cannot be read at error level); the counts come back for the
// command's report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/replies.h"
#include "state/kv_table.h"
#include "upload/dir_upload.h"
#include "util/error.h"
#include "util/report.h"

namespace transfer {

// Called with each page of the vault's listing under the prefix; returning
// false stops the listing.
using ArchivePageFn = std::function<bool(std::vector<service::ArchiveInfo>& page)>;

struct DirCheckParams {
  std::string vault;
  std::string root;    // the folder walked (WalkRoot)
  std::string prefix;  // as archive names spell it (ArchivePrefix)
  ArchiveNaming naming;
  bool followsym = false;
  // Lists the vault under the prefix page by page (reporting its own
  // failure), and reads an archive's ETag when the listing gives none.
  std::function<util::Error(const ArchivePageFn& on_page)> list;
  std::function<util::Error(const std::string& archive, std::string& etag)> head_etag;
};

struct DirCheckCounts {
  int64_t same = 0;
  int64_t missing = 0;
  int64_t differ = 0;
  int64_t extra = 0;
  int64_t failed = 0;

  bool Match() const { return missing == 0 && differ == 0 && extra == 0 && failed == 0; }
};

// Compares the folder with the vault, using `spool` (empty, the run's own)
// for both sides.
DirCheckCounts CheckDirAgainstVault(const DirCheckParams& params, state::KvTable& spool, util::Reporter& report);

}  // namespace transfer
