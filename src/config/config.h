// The configuration record read from the JSON configuration file.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace config {

// Default configuration file name, looked up in the working directory.
inline constexpr const char* kDefaultConfigFile = "config.cfg";

// One record for the whole process: filled by ParseConfig before any command
// runs, then only read (by the command and all its worker threads).
struct Config {
  static constexpr const char* kJsonName = "Config";

  std::string public_key;      // "public_key"
  std::string private_key;     // "private_key": the signing key, never sent
  std::string api_host;        // "api_host"
  std::string proxy_host;      // "proxy_host"
  std::string indicated_host;  // "indicated_host"
  int log_level = 0;           // "log_level"
  int port = 0;                // "port"
  int64_t threads = 0;         // "threads"
  std::string ca_file;         // "ca_file": PEM bundle of the trusted roots, replacing the system's
  std::string log_file;        // "log_file": log lines also go to this file (see logging/logrotate.h)
  double log_max_mb = 64;      // "log_max_mb": its size before it rotates, in MiB (fractions allowed)
  int64_t log_keep = 5;        // "log_keep": how many rotated files are kept
  // Not a key of the file: true when the file gave a "port" of 1 or above
  // (an https proxy_host without a port of its own then uses it; else 443).
  bool port_given = false;
  // Not a key of the file: the bytes of `ca_file`, read and checked by
  // ParseConfig (empty when `ca_file` is not given).
  std::string ca_bundle;
  // Not a key of the file: `log_max_mb` in bytes (at least 1).
  int64_t log_max_bytes = 0;

  // The JSON keys of the file (see util/jsondecode.h).
  template <class F>
  void JsonFields(F&& field) {
    field("public_key", public_key);
    field("private_key", private_key);
    field("api_host", api_host);
    field("proxy_host", proxy_host);
    field("indicated_host", indicated_host);
    field("log_level", log_level);
    field("port", port);
    field("threads", threads);
    field("ca_file", ca_file);
    field("log_file", log_file);
    field("log_max_mb", log_max_mb);
    field("log_keep", log_keep);
  }
};

// Reads, validates and completes the configuration file at `path` (kDefaultConfigFile when
// empty) into `out`. The file is UTF-8, with or without a byte-order mark, or
// UTF-16 LE or BE with one (ConfigText); only its first JSON value counts.
// On success a `port` below 1 becomes 80 (port_given false), a `threads`
// outside 1..999 becomes 20 and log_max_bytes is set; `log_level` is left for
// the entry point to correct, and `log_file` for it to open.
// Errors (kLocal; the entry point prints the text as it stands, and on any of
// them `out` is left unchanged):
//   - "open NAME: reason" when the file cannot be opened; "config file NAME
//     is larger than 1 MiB"; "config file NAME is not valid: UTF-16 text
//     ..." for cut UTF-16; "config file NAME is not UTF-8 text: byte 0xXX at
//     line L, column C; save it as UTF-8 (or as UTF-16 with a byte-order
//     mark)" when the JSON does not parse and the text is not UTF-8;
//   - "config is invalid json format: " and the reader's text when the first
//     JSON value is malformed, missing or of the wrong shape;
//   - "invalid public_key/private_key in the config: config.cfg", then
//     "invalid api host ...", then "invalid proxy host ..." for the first
//     required value that is empty (they name the default file whatever
//     `path` was).
//   - "invalid log_max_mb in the config: V (a size in MiB above 0 and at most
//     1048576, such as 64 or 0.5)" and "invalid log_keep in the config: V (a
//     count of old log files from 0 to 1000)" for those values out of range;
//   - for a `ca_file` that is given: "cannot read ca_file NAME: reason" when
//     it cannot be read, "ca_file NAME holds no certificate (a PEM block
//     -----BEGIN CERTIFICATE-----)" when it is empty or holds no well-formed
//     PEM certificate block. The file is read here (a relative name from the
//     working directory) into ca_bundle, so that every request trusts exactly
//     what was checked.
// Every NAME is shown with its control characters escaped (\xNN) and, when
// it holds any, the hint " (the path holds control characters: write
// backslashes as \\ in JSON)".
// Thread safety: reentrant.
util::Error ParseConfig(const std::string& path, Config& out);

}  // namespace config
