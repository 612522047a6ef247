// The vault look-ups that the commands walking a whole prefix share (Restore,
// Check, Sync's rebuild), reporting to the standard log.
#pragma once

#include <string>

#include "config/config.h"
#include "service/lister.h"
#include "service/proxy_request.h"
#include "util/error.h"

namespace commands {

using service::kListPageSize;
using service::ListPageFn;

// service::ListArchivePages, reporting to the standard log.
util::Error ListArchivePages(const service::ProxyEndpoint& endpoint, const config::Config& cfg,
                             const std::string& vault, const std::string& prefix, const ListPageFn& on_page);

// transfer::ArchiveEtagByHead, the URL reported to the standard log.
util::Error ArchiveEtagByHead(const service::ProxyEndpoint& endpoint, const config::Config& cfg,
                              const std::string& vault, const std::string& archive, std::string& etag,
                              int* status = nullptr);

// Resolves the storage proxy of `vault`, reporting the failure as the archive
// commands do: a vault host name that cannot be derived alone, a resolver
// failure after "DNS resolve error:".
util::Error ResolveVaultEndpoint(const std::string& vault, const config::Config& cfg, service::ProxyEndpoint& endpoint);

}  // namespace commands
