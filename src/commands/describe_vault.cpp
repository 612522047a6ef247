// DescribeVault: describes one vault, or lists the account's vaults page by page, through
// the API gateway.
//
// This unit holds the whole command: its options, its record and its run
// operation `DescribeVault`.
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

// The command line of DescribeVault, filled by the option parser before the run
// operation is called.
struct DescribeVaultOptions {
  std::string vault;
  std::string project_id;
  int64_t offset = 0;
  int limit = 20;
};

struct DescribeVaultUnit {
  cli::Command cmd;
  DescribeVaultOptions opts;

  DescribeVaultUnit() {
    cmd.run = DescribeVault;
    cmd.usage_line = "DescribeVault [options]";
    cmd.Short = "Describe vault info according to specified vaultname or list vaults under account";
    cmd.Long =
        "\n"
        "DescribeVault describe vault info according to specified vaultname or list vaults under account\n"
        "\n"
        "The options are listed below:\n"
        "    --vault   string, specified vaultname\n"
        "    --offset  integer, offset count, omited when specify vault\n"
        "    --limit   integer, limit count, default 20, omited when specify vault\n"
        "//    --project_id  string, optional, the id of the project which the vault belongs to\n"
        "    ";
    cmd.flag.StringVar(&opts.vault, "vault", "", "the specified vault name");
    cmd.flag.StringVar(&opts.project_id, "project_id", "", "the proect id");
    cmd.flag.Int64Var(&opts.offset, "offset", 0, "offset count");
    cmd.flag.IntVar(&opts.limit, "limit", 20, "limit count");
  }
};

DescribeVaultUnit& Unit() {
  static DescribeVaultUnit unit;
  return unit;
}

}  // namespace

util::Error DescribeVault(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  const DescribeVaultOptions& opts = Unit().opts;
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  // One vault by name, or a page of the account's vaults; the paging values
  // are sent as given, even when zero or negative.
  service::QueryMap query = {{"Action", cmd.Name()}};
  if (!opts.vault.empty()) {
    query["VaultName"] = opts.vault;
  } else {
    query["Offset"] = std::to_string(opts.offset);
    query["Limit"] = std::to_string(opts.limit);
  }
  if (!opts.project_id.empty()) query["ProjectId"] = opts.project_id;
  service::DescribeVaultRetMessage ret;
  if (util::Error err = service::GatewayRequest(cfg, query, ret)) {
    logging::Error("DescribeVault: ", err);
    return err;
  }
  if (ret.ret_code != 0) {
    logging::Error("DescribeVault: ", util::EscapeControl(ret.err_msg), ret.ret_code);
    return util::Error(ret.err_msg);
  }
  for (const service::VaultInfo& v : ret.data_set) logging::Info(v);
  return {};
}

cli::Command& CmdDescribeVault() { return Unit().cmd; }

}  // namespace commands
