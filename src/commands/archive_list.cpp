// GetArchiveList: lists the archives of one vault through the storage proxy, page by page
// following the continuation marker, optionally filtered by a regular
// expression and printed through a one-line template. With --all it goes on
// to the end of the listing, printing one block of up to --limit archives at
// a time (memory holds one block).
//
// This unit holds the command's run operation `GetArchiveList`.
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "platform/platform.h"
#include "logging/logger.h"
#include "service/lister.h"
#include "service/proxy_request.h"
#include "service/replies.h"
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

// Asks for pages at the lister's marker until `limit` archives that pass
// `pattern` are in `result` or the service has no more; the lister's marker
// ends as the last page's next marker. Failures are reported.
util::Error FetchBlock(service::ArchiveLister& lister, const re2::RE2* pattern, int limit,
                       std::vector<service::ArchiveInfo>& result) {
  util::Reporter& report = logging::StdReporter();
  int remaining = limit;
  service::GetArchiveListRetMessage page;
  while (remaining > 0) {
    if (util::Error err = lister.Next(remaining, page)) {
      switch (lister.FailedStep()) {
        case service::ListStep::kSign: report.Error("auth failed: ", err); break;
        case service::ListStep::kDecode: report.Error("decode return message error:", err); break;
        case service::ListStep::kPage:
          report.Error("get archive list:", err);
          report.Error("sessionid:", lister.SessionId());
          break;
        default: report.Error(err); break;
      }
      return err;
    }
    // A service may send more entries than asked: the count ends the
    // block in the middle of a page, with that page's marker.
    for (service::ArchiveInfo& a : page.data_set) {
      if (pattern != nullptr && !re2::RE2::PartialMatch(a.archive_name, *pattern)) continue;
      result.push_back(std::move(a));
      if (--remaining == 0) break;
    }
    if (lister.Done()) break;
  }
  return {};
}

// One block as a single listing prints it: the heading, the archives, the
// marker where the next block starts ("" at the end).
void PrintBlock(const GetArchiveListOptions& opts, int limit, const std::vector<service::ArchiveInfo>& result,
                const std::string& marker) {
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
  if (service::ProxyReply failed = service::ResolveProxyEndpoint(opts.vault, cfg, endpoint); !failed.Ok()) {
    if (failed.step == service::ProxyStep::kResolve) {
      logging::Error("DNS resolve error:", failed.err);
    } else {
      logging::Error(failed.err);
    }
    return failed.err;
  }

  // With --all each block is printed before the next is asked for, so that
  // the marker of the last block printed says where a failed run can go on;
  // the lister keeps every marker asked, so a service that hands one out
  // again stops the run whichever block it falls in.
  service::ArchiveLister lister(endpoint, cfg, logging::StdReporter(), opts.vault, opts.prefix, opts.marker);
  std::vector<service::ArchiveInfo> result;
  do {
    result.clear();
    if (util::Error ferr = FetchBlock(lister, pattern.get(), limit, result)) return ferr;
    PrintBlock(opts, limit, result, lister.Marker());
  } while (opts.all && !lister.Done());
  return {};
}

}  // namespace commands
