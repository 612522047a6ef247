// The listing of a vault (POST /?list), read a page at a time: memory holds
// one page, whatever the number of archives.
//
// A page is used only when the service plainly says it succeeded (a 2xx
// status with RetCode 0) and when it makes progress: an empty page that is
// not the last, or a marker handed out again, would have the listing ask
// for ever and ends it instead. Nothing is logged here: a failure is
// returned with the step that failed, and the caller reports it.
//
// Thread safety: one lister belongs to one caller.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "util/error.h"
#include "util/report.h"

namespace service {

// Archives asked for per listing request when the walk over a whole prefix
// picks the page size.
inline constexpr int kListPageSize = 1000;

// Where a listing page failed.
enum class ListStep {
  kNone,    // no failure
  kSign,    // the request could not be signed
  kSend,    // no usable reply: the request could not be made or sent
  kDecode,  // the reply is not a listing envelope (DecodeEnvelope)
  kPage,    // the service refused (RetCode, escaped ErrMsg), a status that is not 2xx, or no progress
};

class ArchiveLister {
 public:
  // The listing of `vault` under `prefix`, from `marker` on ("" for the
  // first page), through an endpoint resolved before. Each request's URL is
  // reported to `report` at debug level.
  ArchiveLister(const ProxyEndpoint& endpoint, const config::Config& cfg, util::Reporter& report, std::string vault,
                std::string prefix, std::string marker = "");

  // Asks for the page at Marker() with at most `limit` archives. On success
  // `page` holds the page (its archives in the service's order, as sent)
  // and Marker() becomes its next marker; on failure Marker() stays,
  // FailedStep() and SessionId() tell where and which reply.
  util::Error Next(int limit, GetArchiveListRetMessage& page);

  // The marker of the next page; "" once the last page came (or before the
  // first, when the listing starts at the beginning).
  const std::string& Marker() const { return marker_; }
  // True once a page came with no next marker.
  bool Done() const { return done_; }
  ListStep FailedStep() const { return step_; }
  // The failed reply's X-SessionId (escaped), "" without a reply.
  const std::string& SessionId() const { return session_id_; }

 private:
  const ProxyEndpoint& endpoint_;
  const config::Config& cfg_;
  util::Reporter& report_;
  const std::string vault_;
  const std::string prefix_;
  std::string marker_;
  // Every marker asked with so far: one per page, a few hundred entries for
  // a vault of many thousands of archives.
  std::set<std::string> asked_;
  bool done_ = false;
  ListStep step_ = ListStep::kNone;
  std::string session_id_;
};

// Called with each page's archives, in the service's order; returning false
// stops the listing (no error).
using ListPageFn = std::function<bool(std::vector<ArchiveInfo>& page)>;

// Lists the archives of `vault` under `prefix` from the first page to the
// last, kListPageSize at a time, for the commands that walk every archive
// under a prefix. A failed page ends the listing with its error, reported at
// error level after "get archive list:" (with the reply's session id when one
// came; a request that could not be signed after "auth failed:").
// Archives whose names do not begin with `prefix` are dropped: nothing
// outside the asked prefix is ever handed on.
util::Error ListArchivePages(const ProxyEndpoint& endpoint, const config::Config& cfg, const std::string& vault,
                             const std::string& prefix, util::Reporter& report, const ListPageFn& on_page);

}  // namespace service
