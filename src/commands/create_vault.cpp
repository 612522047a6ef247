// CreateVault: creates a vault through the API gateway.
//
// This unit holds the command's run operation `CreateVault`.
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

util::Error CreateVault(CreateVaultOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                        config::Config& cfg) {
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  if (opts.vault.empty()) {
    logging::Error("CreateVault: must indicate vault name");
    return util::Error("CreateVault: must indicate vault name");
  }
  // "Type" goes out even when empty: the gateway signs every name sent.
  service::QueryMap query = {{"Action", cmd.Name()}, {"Type", opts.type}, {"VaultName", opts.vault}};
  service::CreateVaultRetMessage ret;
  if (util::Error err = service::GatewayRequest(cfg, query, ret)) {
    logging::Error("CreateVault: ", err);
    return err;
  }
  if (ret.ret_code != 0) {
    logging::Error("CreateVault: ", util::EscapeControl(ret.err_msg));
    return util::Error(ret.err_msg);
  }
  logging::Infof("CreateVault Success, vault info:\nVaultName: %s\nVaultId: %s\n",
                 util::EscapeControl(ret.vault.vault_name), util::EscapeControl(ret.vault.vault_id));
  return {};
}

}  // namespace commands
