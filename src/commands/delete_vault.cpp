// DeleteVault: deletes a vault through the API gateway.
//
// This unit holds the whole command: its options, its record and its run
// operation `DeleteVault`.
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

namespace {

// The command line of DeleteVault, filled by the option parser before the run
// operation is called.
struct DeleteVaultOptions {
  std::string vault;
  std::string project_id;
};

struct DeleteVaultUnit {
  cli::Command cmd;
  DeleteVaultOptions opts;

  DeleteVaultUnit() {
    cmd.run = DeleteVault;
    cmd.usage_line = "DeleteVault [--vault vaultname] [options]";
    cmd.Short = "delete specified vault";
    cmd.Long =
        "\n"
        "DeleteVault delete specified vault\n"
        "\n"
        "The --vault flag specify vaultname deleted.\n"
        "\n"
        "//The options listed below are optional:\n"
        "//    --project_id      string, the id of the project which the vault belongs to\n"
        "    ";
    cmd.flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.flag.StringVar(&opts.project_id, "project_id", "", "the project id");
  }
};

DeleteVaultUnit& Unit() {
  static DeleteVaultUnit unit;
  return unit;
}

}  // namespace

util::Error DeleteVault(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  const DeleteVaultOptions& opts = Unit().opts;
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  if (opts.vault.empty()) {
    logging::Error("DeleteVault: ", "must specify vault");
    return util::Error("must specify vault");
  }
  service::QueryMap query = {{"Action", cmd.Name()}, {"VaultName", opts.vault}};
  if (!opts.project_id.empty()) query["ProjectId"] = opts.project_id;
  service::DeleteVaultRetMessage ret;
  if (util::Error err = service::GatewayRequest(cfg, query, ret)) {
    logging::Error("DeleteVault: ", err);
    return err;
  }
  if (ret.ret_code != 0) {
    logging::Error("DeleteVault: ", util::EscapeControl(ret.err_msg));
    return util::Error(ret.err_msg);
  }
  logging::Infof("DeleteVault: delete vault [%s] success", opts.vault);
  return {};
}

cli::Command& CmdDeleteVault() { return Unit().cmd; }

}  // namespace commands
