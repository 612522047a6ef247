// DescribeVault: describes one vault, or lists the account's vaults page by page, through
// the API gateway.
//
// This unit holds the command's run operation `DescribeVault`.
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

util::Error DescribeVault(DescribeVaultOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                          config::Config& cfg) {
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

}  // namespace commands
