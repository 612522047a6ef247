// DeleteArchive: deletes one archive of a vault with one storage-proxy request.
// Positional arguments left after the options are refused with the usage.
//
// This unit holds the command's run operation `DeleteArchive`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "logging/logger.h"

namespace commands {

util::Error DeleteArchive(DeleteArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                          config::Config& cfg) {
  // A word left after the options is refused before anything is sent: an
  // unquoted archive name with a blank must not act on the name's first part.
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  if (opts.vault.empty() || opts.archive.empty()) {
    logging::Error("delete archive must indicate both vault and archive");
    return util::Error("delete archive must indicate both vault and archive");
  }
  service::ProxyRequest req;
  req.method = "DELETE";
  req.vault = opts.vault;
  req.archive = opts.archive;
  req.accept = {204};
  req.report = &logging::StdReporter();
  service::ProxyReply reply = service::DoProxyRequest(req, cfg);
  if (reply.Ok()) {
    logging::Info("delete archive [", opts.archive, "] success");
    return {};
  }
  if (reply.err.Kind() != util::ErrorKind::kHttp) {
    if (reply.step == service::ProxyStep::kResolve) {
      logging::Error("DNS resolve error: ", reply.err);
    } else if (reply.step == service::ProxyStep::kSign) {
      logging::Error("auth failed: ", reply.err);
    } else {
      logging::Error(reply.err);
    }
    return reply.err;
  }
  // Any other status fails, even with a RetCode of 0 in the body.
  logging::Error("delete archive [", opts.archive, "] fail");
  service::DeleteArchiveRetMessage msg;
  service::JudgeReply(logging::StdReporter(), reply,
                      {"decode error message error: ", "delete error reason: ", "sessionid:"}, msg);
  return reply.err;
}

}  // namespace commands
