/*
 * Turns a vault's listing into rows of a scratch table, then answers lookups from those rows. Read
 * does all the listing work first and builds the object last, so Holds can't consult a partial
 * listing. After that the network is used just for a matching row that has no ETag.
 */
#include "commands/vault_copies.h"

#include <string_view>
#include <utility>
#include <vector>

#include "commands/listing.h"
#include "logging/logger.h"
#include "state/appdir.h"
#include "util/escape.h"
#include "util/strings.h"

namespace commands {

util::Error VaultCopies::Read(const config::Config& cfg, const std::string& vault, const std::string& prefix,
                              std::unique_ptr<VaultCopies>& out) {
  service::ProxyEndpoint endpoint;
  if (util::Error err = ResolveVaultEndpoint(vault, cfg, endpoint)) return err;
  std::unique_ptr<state::ScratchTable> table;
  if (util::Error err = state::ScratchTable::Create(state::SyncDir(), "rebuild-", logging::StdReporter(), table)) {
    logging::Error("open listing table: ", util::EscapeControl(err.Message()));
    return err;
  }
  util::Error table_err;
  std::vector<std::pair<std::string, std::string>> records;
  // Each page's names are moved out into `records`, whose storage is reused for the next page. A
  // failed write is kept in `table_err`, since the callback can return only a bool.
  util::Error err = ListArchivePages(endpoint, cfg, vault, prefix, [&](std::vector<service::ArchiveInfo>& page) {
    records.clear();
    for (service::ArchiveInfo& a : page)
      records.emplace_back(std::move(a.archive_name), std::to_string(a.size) + "|" + a.hash);
    table_err = table->Table().PutAll(records);
    return !table_err;
  });
  // Tested before `err`, so a table failure is reported as itself, whatever the listing returned
  // after the callback refused a page.
  if (table_err) {
    logging::Error("listing table: ", util::EscapeControl(table_err.Message()));
    return table_err;
  }
  if (err) return err;  // the listing logged it
  out.reset(new VaultCopies(cfg, vault, std::move(endpoint), std::move(table)));
  return {};
}

// `cfg` is kept by reference and must outlive the object.
VaultCopies::VaultCopies(const config::Config& cfg, std::string vault, service::ProxyEndpoint endpoint,
                         std::unique_ptr<state::ScratchTable> table)
    : cfg_(cfg), vault_(std::move(vault)), endpoint_(std::move(endpoint)), table_(std::move(table)) {}

// Every failure answers false, which costs a repeated upload, not a skipped file.
bool VaultCopies::Holds(const std::string& archive, int64_t size, const std::string& etag) const {
  std::string value;
  bool found = false;
  if (util::Error err = table_->Table().Get(archive, value, found)) {
    logging::Warnf("listing table: %s", util::EscapeControl(err.Message()));
    return false;
  }
  if (!found) return false;
  // The first bar ends the decimal size: "2048|9f3c" gives 2048 and "9f3c", while "2048|" gives an
  // empty ETag.
  const size_t bar = value.find('|');
  int64_t listed_size = 0;
  if (bar == std::string::npos || !util::ParseDecimal64(std::string_view(value).substr(0, bar), listed_size) ||
      listed_size != size) {
    return false;
  }
  std::string listed_etag = value.substr(bar + 1);
  if (listed_etag.empty()) {
    // The fetched ETag isn't written back to the table, so asking again sends another request.
    if (util::Error err = ArchiveEtagByHead(endpoint_, cfg_, vault_, archive, listed_etag)) {
      logging::Warnf("cannot learn the ETag of [%s:%s] (%s): the file is sent again", util::EscapeControl(vault_),
                     util::EscapeControl(archive), util::EscapeControl(err.Message()));
      return false;
    }
  }
  return listed_etag == etag;
}

}  // namespace commands
