// DeleteVault: deletes a vault through the API gateway.
//
// This unit holds the command's run operation `DeleteVault`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "service/vault_request.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "logging/logger.h"
#include "util/escape.h"

namespace commands {

// Turns the options into one gateway query and judges the outcome twice: first whether the
// exchange itself failed, then whether the decoded reply carries a non-zero ret_code. Stray
// arguments and an empty vault name return before anything is sent.
util::Error DeleteVault(DeleteVaultOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                        config::Config& cfg) {
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  if (opts.vault.empty()) {
    logging::Error("DeleteVault: ", "must specify vault");
    return util::Error("must specify vault");
  }
  service::QueryMap query = {{"Action", cmd.Name()}, {"VaultName", opts.vault}};
  // Left out when empty, so the query then holds just Action and VaultName.
  if (!opts.project_id.empty()) query["ProjectId"] = opts.project_id;
  service::DeleteVaultRetMessage ret;
  if (util::Error err = service::GatewayRequest(cfg, query, ret)) {
    logging::Error("DeleteVault: ", err);
    return err;
  }
  if (ret.ret_code != 0) {
    logging::Error("DeleteVault: ", util::EscapeControl(ret.err_msg));
    // Callers get the message unescaped; escaping is applied just to the logged copy.
    return util::Error(ret.err_msg);
  }
  logging::Infof("DeleteVault: delete vault [%s] success", opts.vault);
  return {};
}

}  // namespace commands
