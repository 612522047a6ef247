// The API-gateway request of the vault commands.
//
// Thread safety: safe from any thread (the shared client is).
#pragma once

#include <string>

#include "cli/config.h"
#include "service/signing.h"
#include "util/error.h"

namespace commands {

// Signs `query` with GenApiUrl (which adds PublicKey and Signature to it),
// sends it as a GET with our User-Agent through the shared client and
// stores the reply body in `body`, whatever the reply's status. Returns the
// URL-building or transport error, to be logged after the command's prefix.
util::Error gatewayGet(const cli::Config& config, service::QueryMap& query, std::string& body);

}  // namespace commands
