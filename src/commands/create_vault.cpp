// CreateVault: creates a vault through the API gateway.
//
// This unit holds the whole command: its options, its record and its run
// operation `CreateVault`.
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
    cmd.run = CreateVault;
    cmd.usage_line = "CreateVault [--vault vaultname]";
    cmd.Short = "create public or private vault";
    cmd.Long =
        "\n"
        "CreateVault create vault\n"
        "\n"
        "The --vault flag specify vault name and must be indicated.\n"
        "    ";
    cmd.flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.flag.StringVar(&opts.type, "type", "", "the vault type");
  }
};

CreateVaultUnit& Unit() {
  static CreateVaultUnit unit;
  return unit;
}

}  // namespace

util::Error CreateVault(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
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

cli::Command& CmdCreateVault() { return Unit().cmd; }

}  // namespace commands
