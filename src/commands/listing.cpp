/*
 * Passes the standard log's reporter on to the page lister and the ETag look-up, and resolves the
 * proxy endpoint that both take as their first argument. Only the resolver writes log lines here;
 * the other two return the result of the call they forward to.
 */
#include "commands/listing.h"

#include "download/download.h"
#include "logging/logger.h"

namespace commands {

util::Error ListArchivePages(const service::ProxyEndpoint& endpoint, const config::Config& cfg,
                             const std::string& vault, const std::string& prefix, const ListPageFn& on_page) {
  return service::ListArchivePages(endpoint, cfg, vault, prefix, logging::StdReporter(), on_page);
}

util::Error ArchiveEtagByHead(const service::ProxyEndpoint& endpoint, const config::Config& cfg,
                              const std::string& vault, const std::string& archive, std::string& etag, int* status) {
  return transfer::ArchiveEtagByHead(endpoint, cfg, logging::StdReporter(), vault, archive, etag, status);
}

util::Error ResolveVaultEndpoint(const std::string& vault, const config::Config& cfg,
                                 service::ProxyEndpoint& endpoint) {
  service::ProxyReply failed = service::ResolveProxyEndpoint(vault, cfg, endpoint);
  // The step is tested before the error, so kResolve alone selects the DNS wording.
  if (failed.step == service::ProxyStep::kResolve) {
    logging::Error("DNS resolve error:", failed.err);
  } else if (failed.err) {
    logging::Error(failed.err);
  }
  // Empty on success, so it tests false.
  return failed.err;
}

}  // namespace commands
