// What a vault already holds under a prefix, for a Sync that starts without
// its sync index (a first run on this machine, an index deleted or moved
// aside): a local file whose archive the vault lists with the file's size and
// ETag went up before, and is recorded in the new index instead of sent
// again.
//
// The listing is read page by page into a scratch table on disk (under the
// sync folder, removed when the object goes): memory holds one page and the
// table's small buffers, whatever the number of archives.
//
// Thread safety: Holds may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "service/proxy_request.h"
#include "state/scratch_table.h"
#include "util/error.h"

namespace commands {

class VaultCopies {
 public:
  // Reads the listing of `vault` under `prefix` into a new scratch table.
  // A failure (the vault's endpoint, a listing page, the table) is logged
  // and returned.
  static util::Error Read(const config::Config& cfg, const std::string& vault, const std::string& prefix,
                          std::unique_ptr<VaultCopies>& out);

  // Whether the vault holds `archive` with `size` bytes and the ETag `etag`.
  // A listed archive of that size whose entry names no ETag is asked for it
  // with a HEAD request; when that fails, a warning names the archive and
  // the answer is no (so the file is sent, as without a listing).
  bool Holds(const std::string& archive, int64_t size, const std::string& etag) const;

 private:
  VaultCopies(const config::Config& cfg, std::string vault, service::ProxyEndpoint endpoint,
              std::unique_ptr<state::ScratchTable> table);

  const config::Config& cfg_;
  const std::string vault_;
  const service::ProxyEndpoint endpoint_;
  const std::unique_ptr<state::ScratchTable> table_;  // archive name -> "<size>|<etag>"
};

}  // namespace commands
