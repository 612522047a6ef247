// GetArchiveList: lists the archives of one vault through the storage proxy, page by page
// following the continuation marker, optionally filtered by a regular
// expression and printed through a one-line template.
//
// This unit holds the command's run operation `GetArchiveList`.
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "platform/platform.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "logging/logger.h"
#include "util/escape.h"
#include "util/format.h"

namespace commands {

namespace {

// The name filter of `--pattern`, or none. RE2 keeps the filter linear in
// the name's length whatever the user writes; its errors are reported here,
// not on standard error.
util::Error CompilePattern(const std::string& text, std::unique_ptr<re2::RE2>& out) {
  if (text.empty()) return {};
  re2::RE2::Options ro;
  ro.set_log_errors(false);
  out = std::make_unique<re2::RE2>(text, ro);
  if (out->ok()) return {};
  logging::Error("invalid regular expression:", out->error());
  return util::Error(out->error());
}

// Why a listing page cannot be used: the service's refusal, a status that is
// not 2xx, or a page that makes no progress (an empty page that is not the
// last, or a marker handed out again) and would have the listing ask for
// ever. `asked` holds every marker asked with so far.
util::Error PageError(const service::GetArchiveListRetMessage& page, const service::ProxyReply& reply,
                      const std::string& marker, const std::set<std::string>& asked) {
  if (page.ret_code != 0) return util::Error(page.err_msg);
  if (util::Error serr = service::EnvelopeStatusError(reply.status, reply.response.body)) return serr;
  if (!page.next_marker.empty() && page.data_set.empty()) {
    return util::Error::InvalidReply(util::Sprintf("listing makes no progress: an empty page after marker %q", marker));
  }
  if (!page.next_marker.empty() && asked.count(page.next_marker) != 0) {
    return util::Error::InvalidReply(
        util::Sprintf("listing makes no progress: marker %q came again", page.next_marker));
  }
  return {};
}

// Asks for pages from `marker` on until `limit` archives that pass `pattern`
// are in `result` or the service has no more; `marker` ends as the last
// page's next marker. Failures are logged.
util::Error FetchListing(const service::ProxyEndpoint& endpoint, const config::Config& cfg,
                         const GetArchiveListOptions& opts, const re2::RE2* pattern, int limit,
                         std::vector<service::ArchiveInfo>& result, std::string& marker) {
  std::set<std::string> asked;
  int remaining = limit;
  service::ProxyRequest req;
  req.method = "POST";
  req.vault = opts.vault;  // the path is "/", the signed resource "/" + vault + "/"
  req.accept = {};         // judged below: a 2xx status and RetCode 0
  while (remaining > 0) {
    asked.insert(marker);
    req.query = {{"list", ""}, {"Marker", marker}, {"Prefix", opts.prefix}, {"Limit", std::to_string(remaining)}};
    service::ProxyReply reply = service::SendProxyRequest(endpoint, req, cfg);
    if (!reply.Answered()) {
      reply.LogError();
      return reply.err;
    }
    service::GetArchiveListRetMessage page;
    if (util::Error err = service::DecodeEnvelope(reply.status, reply.response.body, page)) {
      logging::Error("decode return message error:", err);
      return err;
    }
    if (util::Error err = PageError(page, reply, marker, asked)) {
      logging::Error("get archive list:", err);
      logging::Error("sessionid:", reply.session_id);
      return err;
    }
    marker = page.next_marker;
    // A service may send more entries than asked: the count ends the
    // listing in the middle of a page, with that page's marker.
    for (service::ArchiveInfo& a : page.data_set) {
      if (pattern != nullptr && !re2::RE2::PartialMatch(a.archive_name, *pattern)) continue;
      result.push_back(std::move(a));
      if (--remaining == 0) break;
    }
    if (marker.empty()) break;
  }
  return {};
}

}  // namespace

util::Error GetArchiveList(GetArchiveListOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                           config::Config& cfg) {
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  if (opts.vault.empty()) {
    logging::Error("get archive list must indicate vault");
    return util::Error("get archive list must indicate vault");
  }
  int limit = opts.limit < 1 ? 20 : opts.limit;
  if (limit > 10000) {
    logging::Error("limit must be less than 10000");
    return util::Error("limit must be less than 10000");
  }
  std::unique_ptr<re2::RE2> pattern;
  if (util::Error err = CompilePattern(opts.pattern, pattern)) return err;

  service::ProxyEndpoint endpoint;
  if (service::ProxyReply failed = service::ResolveProxyEndpoint(opts.vault, cfg, {}, endpoint); !failed.Ok()) {
    failed.LogError();
    return failed.err;
  }

  std::vector<service::ArchiveInfo> result;
  std::string marker = opts.marker;
  if (util::Error ferr = FetchListing(endpoint, cfg, opts, pattern.get(), limit, result, marker)) return ferr;

  logging::Infof("List At Most %d Files\n\n", limit);
  const int out = platform::StdoutFd();
  for (const service::ArchiveInfo& a : result) {
    if (!opts.format.empty()) {
      platform::WriteAll(out, service::FormatArchiveList(opts.format, a) + "\n");
    } else {
      platform::WriteAll(out, a.String() + "\n");
    }
  }
  platform::WriteAll(out, "NextMarker: " + util::EscapeControl(marker) + "\n");
  return {};
}

}  // namespace commands
