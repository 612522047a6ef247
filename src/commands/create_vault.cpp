// CreateVault: creates a vault through the API gateway.
//
// This unit holds the whole command: its options, its record and its run
// operation `create_vault`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logext.h"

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

util::Error create_vault(cli::Command& cmd, std::vector<std::string> args, cli::Config& cfg) {
  (void)cfg;
  const CreateVaultOptions& opts = Unit().opts;
  (void)opts;
  if (!args.empty()) {
    cmd.Usage();
    return {};
  }
  // The work itself is not built yet; say so rather than do nothing.
  logging::Error("CreateVault is not available yet");
  return util::Error("CreateVault is not available yet");
}

cli::Command& CmdCreateVault() { return Unit().cmd; }

}  // namespace commands
