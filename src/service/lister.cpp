/*
 * Fetches an archive listing page by page through proxy requests and hands the entries that match
 * a prefix to a callback. ListArchivePages drives an ArchiveLister: Next posts marker_, decodes
 * and checks the reply, and moves marker_ on only when every check has passed. An empty next
 * marker ends the listing. A failed Next keeps marker_ and records the step that failed, which
 * decides how the error is reported.
 */
#include "service/lister.h"

#include <utility>

#include "util/escape.h"
#include "util/format.h"

namespace service {

ArchiveLister::ArchiveLister(const ProxyEndpoint& endpoint, const config::Config& cfg, util::Reporter& report,
                             std::string vault, std::string prefix, std::string marker)
    : endpoint_(endpoint), cfg_(cfg), report_(report), vault_(std::move(vault)), prefix_(std::move(prefix)),
      marker_(std::move(marker)) {}

util::Error ArchiveLister::Next(int limit, GetArchiveListRetMessage& page) {
  step_ = ListStep::kNone;
  session_id_.clear();
  asked_.insert(marker_);
  ProxyRequest req;
  req.method = "POST";
  req.vault = vault_;  // the path is "/", the signed resource "/" + vault + "/"
  req.accept = {};     // judged below: a 2xx status and RetCode 0
  req.report = &report_;
  req.query = {{"list", ""}, {"Marker", marker_}, {"Prefix", prefix_}, {"Limit", std::to_string(limit)}};
  ProxyReply reply = SendProxyRequest(endpoint_, req, cfg_);
  if (!reply.Answered()) {
    step_ = reply.step == ProxyStep::kSign ? ListStep::kSign : ListStep::kSend;
    return reply.err;
  }
  page = GetArchiveListRetMessage{};
  if (util::Error err = DecodeEnvelope(reply.status, reply.response.body, page)) {
    step_ = ListStep::kDecode;
    session_id_ = reply.session_id;
    return err;
  }
  util::Error err;
  // The service's own error comes first, then the HTTP status; the progress checks run only on a
  // page that passed both.
  if (page.ret_code != 0) err = util::Error(util::EscapeControl(page.err_msg));
  if (!err) err = EnvelopeStatusError(reply.status, reply.response.body);
  if (!err && !page.next_marker.empty() && page.data_set.empty()) {
    err = util::Error::InvalidReply(util::Sprintf("listing makes no progress: an empty page after marker %q", marker_));
  }
  // Guards against an endless listing: after asking with markers "", "a" and "b", a reply that
  // points back to "a" is an error.
  if (!err && !page.next_marker.empty() && asked_.count(page.next_marker) != 0) {
    err = util::Error::InvalidReply(util::Sprintf("listing makes no progress: marker %q came again", page.next_marker));
  }
  if (err) {
    step_ = ListStep::kPage;
    session_id_ = reply.session_id;
    return err;
  }
  marker_ = page.next_marker;
  done_ = marker_.empty();
  return {};
}

util::Error ListArchivePages(const ProxyEndpoint& endpoint, const config::Config& cfg, const std::string& vault,
                             const std::string& prefix, util::Reporter& report, const ListPageFn& on_page) {
  ArchiveLister lister(endpoint, cfg, report, vault, prefix);
  GetArchiveListRetMessage page;
  std::vector<ArchiveInfo> items;
  do {
    if (util::Error err = lister.Next(kListPageSize, page)) {
      if (lister.FailedStep() == ListStep::kSign) {
        report.Error("auth failed: ", err);
      } else if (lister.FailedStep() == ListStep::kSend) {
        report.Error("get archive list: ", err);
      } else {
        report.Error("get archive list:", err);
        report.Error("sessionid:", lister.SessionId());
      }
      return err;
    }
    items.clear();
    for (ArchiveInfo& a : page.data_set) {
      // Compares only the first prefix.size() characters, so a name shorter than the prefix is
      // dropped and an empty prefix keeps all.
      if (a.archive_name.compare(0, prefix.size(), prefix) == 0) items.push_back(std::move(a));
    }
    // The callback also gets pages left empty by the filter. Returning false stops the listing
    // early, which counts as success.
    if (!on_page(items)) return {};
  } while (!lister.Done());
  return {};
}

}  // namespace service
