// CreateVault: creates a vault through the API gateway.
//
// This unit holds the whole command: its options, its record and its run
// operation `create_vault`.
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

// The command line of CreateVault, filled by the option parser before the run
// operation is called.
struct CreateVaultOptions {
  std::string vault;
  std::string type;
};

struct CreateVaultUnit {
  cli::Command cmd;
  CreateVaultOptions opts;

  CreateVaultUnit() {
    cmd.Run = create_vault;
    cmd.UsageLine = "CreateVault [--vault vaultname]";
    cmd.Short = "create public or private vault";
    cmd.Long =
        "\n"
        "CreateVault create vault\n"
        "\n"
        "The --vault flag specify vault name and must be indicated.\n"
        "    ";
    cmd.Flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.Flag.StringVar(&opts.type, "type", "", "the vault type");
  }
};

CreateVaultUnit& Unit() {
  static CreateVaultUnit unit;
  return unit;
}

}  // namespace

util::Error create_vault(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  const CreateVaultOptions& opts = Unit().opts;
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
  if (util::Error err = service::gatewayRequest(cfg, query, ret)) {
    logging::Error("CreateVault: ", err);
    return err;
  }
  if (ret.RetCode != 0) {
    logging::Error("CreateVault: ", util::EscapeControl(ret.ErrMsg));
    return util::Error(ret.ErrMsg);
  }
  logging::Infof("CreateVault Success, vault info:\nVaultName: %s\nVaultId: %s\n",
                 util::EscapeControl(ret.Vault.VaultName), util::EscapeControl(ret.Vault.VaultId));
  return {};
}

cli::Command& CmdCreateVault() { return Unit().cmd; }

}  // namespace commands
