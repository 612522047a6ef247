// GetArchiveList: lists the archives of one vault through the storage proxy, page by page
// following the continuation marker, optionally filtered by a regular
// expression and printed through a one-line template.
//
// This unit holds the whole command: its options, its record and its run
// operation `getArchiveList`.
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
#include "logging/logext.h"
#include "util/escape.h"
#include "util/format.h"

namespace commands {

namespace {

// The command line of GetArchiveList, filled by the option parser before the run
// operation is called.
struct GetArchiveListOptions {
  std::string vault;
  std::string marker;
  std::string prefix;
  int limit = 0;
  std::string pattern;
  std::string project_id;
  std::string format;
};

struct GetArchiveListUnit {
  cli::Command cmd;
  GetArchiveListOptions opts;

  GetArchiveListUnit() {
    cmd.Run = getArchiveList;
    cmd.UsageLine = "GetArchiveList [--vault vaultname] [options]";
    cmd.Short = "get all the archives within one archive";
    cmd.Long =
        "\n"
        "Get archive list within one vault according to options.\n"
        "\n"
        "The --vault flag specify the vault.\n"
        "\n"
        "The options list below are optional:\n"
        "    --prefix    string, the prefix of archive name\n"
        "    --marker    string, where the list starts from\n"
        "    --limit     integer, the biggest number of items to fetch once, default 20\n"
        "    --pattern   regex expression to filter archives\n"
        "    --format   style to format the output of GetArchiveList: {vault} {key} {fsize} {mimetype} {hash} {createtime} {modifytime}\"\n"
        "    ";
    cmd.Flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.Flag.StringVar(&opts.marker, "marker", "", "the marker");
    cmd.Flag.StringVar(&opts.prefix, "prefix", "", "the prefix of archive name");
    cmd.Flag.IntVar(&opts.limit, "limit", 0, "the limit");
    cmd.Flag.StringVar(&opts.pattern, "pattern", "", "the pattern");
    cmd.Flag.StringVar(&opts.project_id, "project_id", "", "the project id");
    cmd.Flag.StringVar(&opts.format, "format", "", "style to format the output");
  }
};

GetArchiveListUnit& Unit() {
  static GetArchiveListUnit unit;
  return unit;
}

}  // namespace

util::Error getArchiveList(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  const GetArchiveListOptions& opts = Unit().opts;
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
  // RE2 keeps the filter linear in the name's length whatever the user
  // writes; its errors are reported here, not on standard error.
  std::unique_ptr<re2::RE2> pattern;
  if (!opts.pattern.empty()) {
    re2::RE2::Options ro;
    ro.set_log_errors(false);
    pattern = std::make_unique<re2::RE2>(opts.pattern, ro);
    if (!pattern->ok()) {
      logging::Error("invalid regular expression:", pattern->error());
      return util::Error(pattern->error());
    }
  }

  service::ProxyEndpoint endpoint;
  util::Error err;
  switch (service::ResolveProxyEndpoint(opts.vault, cfg, endpoint, err)) {
    case service::ProxyStep::None:
      break;
    case service::ProxyStep::Resolve:
      logging::Error("DNS resolve error:", err);
      return err;
    default:
      logging::Error(err);
      return err;
  }

  std::vector<service::ArchiveInfo> result;
  std::string marker = opts.marker;
  // Every marker asked with so far: a service that hands one out again (or
  // sends an empty page that is not the last) would have the listing ask
  // for ever.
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
    if (reply.failed == service::ProxyStep::Sign) {
      logging::Error("auth failed: ", reply.err);
      return reply.err;
    }
    if (!reply.answered()) {
      logging::Error(reply.err);
      return reply.err;
    }
    service::GetArchiveListRetMessage page;
    if (util::Error err = service::DecodeEnvelope(reply.status, reply.response.body, page)) {
      logging::Error("decode return message error:", err);
      return err;
    }
    util::Error err;
    if (page.RetCode != 0) {
      err = util::Error(page.ErrMsg);
    } else if (util::Error serr = service::EnvelopeStatusError(reply.status, reply.response.body)) {
      err = serr;
    } else if (!page.NextMarker.empty() && page.DataSet.empty()) {
      err = util::Error::InvalidReply(util::Sprintf("listing makes no progress: an empty page after marker %q",
                                                    marker));
    } else if (!page.NextMarker.empty() && asked.count(page.NextMarker) != 0) {
      err = util::Error::InvalidReply(util::Sprintf("listing makes no progress: marker %q came again",
                                                    page.NextMarker));
    }
    if (err) {
      logging::Error("get archive list:", err);
      logging::Error("sessionid:", reply.session_id);
      return err;
    }
    marker = page.NextMarker;
    // A service may send more entries than asked: the count ends the
    // listing in the middle of a page, with that page's marker.
    for (service::ArchiveInfo& a : page.DataSet) {
      if (pattern && !re2::RE2::PartialMatch(a.ArchiveName, *pattern)) continue;
      result.push_back(std::move(a));
      if (--remaining == 0) break;
    }
    if (marker.empty()) break;
  }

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

cli::Command& CmdGetArchiveList() { return Unit().cmd; }

}  // namespace commands
