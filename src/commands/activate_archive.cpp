// ActivateArchive: asks the service to activate one archive (the cold-archive step before
// reading it back) with one storage-proxy request. Positional arguments left
// after the options are refused with the usage.
//
// This unit holds the command's run operation `ActivateArchive`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "logging/logger.h"

namespace commands {

util::Error ActivateArchive(ActivateArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                            config::Config& cfg) {
  // A word left after the options is refused before anything is sent: an
  // unquoted archive name with a blank must not act on the name's first part.
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  if (opts.vault.empty() || opts.archive.empty()) {
    logging::Error("activate archive must indicate both vault and archive");
    return util::Error("activate archive must indicate both vault and archive");
  }
  service::ProxyRequest req;
  req.method = "POST";
  req.vault = opts.vault;
  req.archive = opts.archive;
  req.query = {{"activate", ""}};  // not part of the signed resource
  req.accept = {200};
  req.report = &logging::StdReporter();
  service::ProxyReply reply = service::DoProxyRequest(req, cfg);
  if (reply.Ok()) {
    logging::Info("activate archive [", opts.archive, "] success");
    return {};
  }
  if (reply.err.Kind() != util::ErrorKind::kHttp) {
    switch (reply.step) {
      case service::ProxyStep::kResolve: logging::Error("DNS resolve error:", reply.err); break;
      case service::ProxyStep::kSign: logging::Error("auth failed: ", reply.err); break;
      case service::ProxyStep::kCreate:
      case service::ProxyStep::kSend: logging::Error("ActivateArchive: ", reply.err); break;
      default: logging::Error(reply.err); break;
    }
    return reply.err;
  }
  logging::Error("Activate archive [", opts.archive, "] fail");
  service::ActivateArchiveRetMessage msg;
  service::JudgeReply(logging::StdReporter(), reply,
                      {"decode error message error: ", "activate error reason: ", "sessionid: "}, msg);
  return reply.err;
}

}  // namespace commands
