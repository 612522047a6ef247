// The system name resolver.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

// Resolves `name` with the system resolver into its IPv4 addresses (dotted text), duplicates
// removed, in the resolver's order. Errors: "lookup NAME: no such host" when the name has no
// IPv4 address, else "lookup NAME: " and the resolver's reason; `addrs` is then empty.
// Thread safety: may be called from any thread.
util::Error ResolveIPv4(const std::string& name, std::vector<std::string>& addrs);

}  // namespace platform
