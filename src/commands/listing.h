// The listing of a vault consumed page by page, for the commands that walk
// every archive under a prefix (Restore, Check): memory holds one page at a
// time, whatever the number of archives.
//
// Thread safety: one listing per caller; the page callback runs on the
// caller's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "util/error.h"

namespace commands {

// Archives asked for per listing request.
inline constexpr int kListPageSize = 1000;

// Called with each page's archives, in the service's order; returning false
// stops the listing (no error).
using ListPageFn = std::function<bool(std::vector<service::ArchiveInfo>& page)>;

// Lists the archives of `vault` under `prefix` (POST /?list) from the first
// page to the last. A page that is not a success (transport failure, status,
// missing RetCode, RetCode other than 0) or that makes no progress (an empty
// page that is not the last, a marker handed out again) ends the listing with
// its error, logged at error level with the reply's session id. Archives
// whose names do not begin with `prefix` are dropped: nothing outside the
// asked prefix is ever handed on.
util::Error ListArchivePages(const service::ProxyEndpoint& endpoint, const config::Config& cfg,
                             const std::string& vault, const std::string& prefix, const ListPageFn& on_page);

// The archive's ETag from the "Etag" header of a signed HEAD request, for a
// listing entry that carries no hash. Fails with the request's error or when
// the reply names no usable ETag; `status`, when given, receives the reply's
// status (ProxyReply::status).
util::Error ArchiveEtagByHead(const service::ProxyEndpoint& endpoint, const config::Config& cfg,
                              const std::string& vault, const std::string& archive, std::string& etag,
                              int* status = nullptr);

// Resolves the storage proxy of `vault`, logging the failure as the archive
// commands do.
util::Error ResolveVaultEndpoint(const std::string& vault, const config::Config& cfg, service::ProxyEndpoint& endpoint);

}  // namespace commands
