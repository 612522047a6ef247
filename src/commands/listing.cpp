#include "commands/listing.h"

#include <set>

#include "download/download.h"
#include "logging/logger.h"
#include "util/escape.h"
#include "util/format.h"

namespace commands {

util::Error ListArchivePages(const service::ProxyEndpoint& endpoint, const config::Config& cfg,
                             const std::string& vault, const std::string& prefix, const ListPageFn& on_page) {
  // One marker per page: a few hundred entries for a vault of many
  // thousands of archives.
  std::set<std::string> asked;
  std::string marker;
  service::ProxyRequest req;
  req.method = "POST";
  req.vault = vault;
  req.accept = {};  // judged below: a 2xx status and RetCode 0
  req.texts.create = "get archive list: ";
  req.texts.send = "get archive list: ";
  for (;;) {
    asked.insert(marker);
    req.query = {{"list", ""}, {"Marker", marker}, {"Prefix", prefix}, {"Limit", std::to_string(kListPageSize)}};
    service::ProxyReply reply = service::SendProxyRequest(endpoint, req, cfg);
    if (!reply.Answered()) {
      reply.LogError();
      return reply.err;
    }
    service::GetArchiveListRetMessage page;
    util::Error err = service::DecodeEnvelope(reply.status, reply.response.body, page);
    if (!err && page.ret_code != 0) err = util::Error(util::EscapeControl(page.err_msg));
    if (!err) err = service::EnvelopeStatusError(reply.status, reply.response.body);
    if (!err && !page.next_marker.empty() && page.data_set.empty()) {
      err =
          util::Error::InvalidReply(util::Sprintf("listing makes no progress: an empty page after marker %q", marker));
    }
    if (!err && !page.next_marker.empty() && asked.count(page.next_marker) != 0) {
      err =
          util::Error::InvalidReply(util::Sprintf("listing makes no progress: marker %q came again", page.next_marker));
    }
    if (err) {
      logging::Error("get archive list:", err);
      logging::Error("sessionid:", reply.session_id);
      return err;
    }
    std::vector<service::ArchiveInfo> items;
    items.reserve(page.data_set.size());
    for (service::ArchiveInfo& a : page.data_set) {
      if (a.archive_name.compare(0, prefix.size(), prefix) == 0) items.push_back(std::move(a));
    }
    marker = page.next_marker;
    if (!on_page(items)) return {};
    if (marker.empty()) return {};
  }
}

util::Error ArchiveEtagByHead(const service::ProxyEndpoint& endpoint, const config::Config& cfg,
                              const std::string& vault, const std::string& archive, std::string& etag, int* status) {
  service::ProxyRequest req;
  req.method = "HEAD";
  req.vault = vault;
  req.archive = archive;
  req.accept = {200};
  service::ProxyReply reply = service::SendProxyRequest(endpoint, req, cfg);
  if (status != nullptr) *status = reply.status;
  if (!reply.Ok()) return reply.err;
  etag = transfer::ArchiveEtagFromHeader(reply.response.Header("Etag"));
  if (etag.empty()) return util::Error::InvalidReply("the reply names no ETag");
  return {};
}

util::Error ResolveVaultEndpoint(const std::string& vault, const config::Config& cfg,
                                 service::ProxyEndpoint& endpoint) {
  service::ProxyReply failed = service::ResolveProxyEndpoint(vault, cfg, {}, endpoint);
  failed.LogError();
  return failed.err;
}

}  // namespace commands
