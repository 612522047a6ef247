// Command-line options of zephlore-emulator.
//
// Options take one or two leading dashes, the value either as the next
// argument or after "=", booleans as a bare name or with "=true"/"=false"
// (also 1, 0, t, f, ...). Positional arguments are refused. Parsing is pure
// and thread safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace emu {

struct Account {
  std::string public_key;
  std::string private_key;
};

struct Options {
  std::string api_addr = "127.0.0.1:9380";
  std::string proxy_addr = "127.0.0.1:9381";
  std::string data_dir = "./zephlore-data";
  std::string keys_file;
  std::string public_key;
  std::string private_key;
  std::string faults_file;
  // PEM files of the certificate (chain) and private key; both set: every
  // listener serves TLS (1.2 and 1.3) instead of plain HTTP.
  std::string tls_cert;
  std::string tls_key;
  bool require_activation = false;
  // With require_activation: an activated archive becomes readable this
  // many seconds after its activation was asked for.
  int64_t activation_delay_s = 0;
  bool no_fsync = false;  // skip every sync to disk (tests and benchmarks)
  // GET and HEAD of an archive carry no Etag header (to measure what a
  // client's check of the ETag costs).
  bool no_etag = false;
  // Listing entries carry an empty Hash (a client must ask for the ETag
  // with a HEAD request).
  bool no_list_hash = false;
  bool control = false;
  bool verbose = false;  // one line per request on standard error
  bool help = false;
  // A connection on which nothing is received (or, while a reply is being
  // sent, nothing is taken) for this long is closed.
  int64_t idle_timeout_s = 60;
  // Connections served at once; further ones are refused until one ends.
  int64_t max_connections = 512;
};

// Usage text printed by --help and after an option error.
std::string UsageText();

// Parses argv[1..]. On failure returns the message to print (exit status 2).
util::Error ParseOptions(const std::vector<std::string>& args, Options& out);

// Gathers the accounts from --keys and --public-key/--private-key. Fails with a
// clear message when none is given, a key file cannot be read or parsed, an
// entry lacks a key, or one public key is given two different private keys.
util::Error LoadAccounts(const Options& opts, std::vector<Account>& out);

// Splits "HOST:PORT" (HOST may be "[v6]" or empty, meaning all interfaces).
util::Error SplitHostPort(const std::string& addr, std::string& host, unsigned short& port);

}  // namespace emu
