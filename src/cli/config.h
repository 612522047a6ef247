// The configuration record read from the JSON configuration file.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace cli {

// Default configuration file name, looked up in the working directory.
inline constexpr const char* CONFIG = "config.cfg";

struct Config {
  std::string PublicKey;      // "public_key"
  std::string PrivateKey;     // "private_key": the signing key, never sent
  std::string ApiHost;        // "api_host"
  std::string ProxyHost;      // "proxy_host"
  std::string IndicatedHost;  // "indicated_host"
  int LogLevel = 0;           // "log_level"
  int Port = 0;               // "port"
  int64_t Threads = 0;        // "threads"
};

// Reads, validates and completes the configuration file at `path` (CONFIG when
// empty) into `out`. Returns the error text the entry point prints.
util::Error parse_config(const std::string& path, Config& out);

}  // namespace cli
