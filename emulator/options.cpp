/*
 * Turns the command line into an Options value and a list of accounts, and refuses unusable input
 * with a message for the user. ParseOptions makes one pass over the arguments, then checks the
 * addresses (through SplitHostPort), the data folder, the TLS pair and the number options.
 * LoadAccounts works from the parsed Options, so it has to run after ParseOptions has succeeded.
 * An empty util::Error means success.
 */
#include "options.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <tuple>

#include "codec.h"

namespace emu {

// The defaults in this text are typed by hand, so they must be changed together with the
// initialisers in Options, for instance 60 for idle_timeout_s and 512 for max_connections.
std::string UsageText() {
  return "Usage: zephlore-emulator [options]\n"
         "\n"
         "A local cold-archive service (API gateway and storage proxy) for offline use and tests.\n"
         "\n"
         "Options:\n"
         "  --api-addr HOST:PORT     API gateway listen address (default 127.0.0.1:9380; port 0 picks a free port)\n"
         "  --proxy-addr HOST:PORT   storage proxy listen address (default 127.0.0.1:9381; port 0 picks a free port)\n"
         "  --data DIR               data folder, created with parents (default ./zephlore-data)\n"
         "  --keys FILE              JSON array of {\"public_key\": ..., \"private_key\": ...} accounts\n"
         "  --public-key KEY         public key of one account (with --private-key)\n"
         "  --private-key KEY        private key of that account\n"
         "  --require-activation     refuse to read archives that were not activated\n"
         "  --activation-delay SECONDS  an activated archive becomes readable this long after its\n"
         "                           activation (with --require-activation; default 0)\n"
         "  --faults FILE            JSON array of fault rules armed at start\n"
         "  --control                enable the unauthenticated /_emulator/ test endpoints\n"
         "  --no-fsync               skip fsync and synced metadata writes: faster, loses recent uploads\n"
         "                           if the machine crashes; for tests and benchmarks\n"
         "  --no-etag                GET and HEAD of an archive carry no Etag header (benchmarks: a\n"
         "                           client then has no ETag to check its download against)\n"
         "  --no-list-hash           listing entries carry an empty Hash (tests: a client must ask with HEAD)\n"
         "  --verbose                log one line per request on standard error\n"
         "  --tls-cert FILE          PEM certificate (chain) for TLS; with --tls-key both listeners\n"
         "                           serve https (TLS 1.2 and 1.3) instead of plain http\n"
         "  --tls-key FILE           PEM private key of that certificate\n"
         "  --idle-timeout SECONDS   close a connection that sends nothing for this long (default 60)\n"
         "  --max-connections N      connections served at once; more are refused (default 512)\n"
         "  --help                   print this text\n"
         "\n"
         "Once both listeners are bound, one line is printed to standard output:\n"
         "  zephlore-emulator listening api=HOST:PORT proxy=HOST:PORT\n";
}

// Writes into `out` as it goes: fields that are not named keep the value they had, a repeated
// option takes its last value, and after an error `out` may be half filled. --help just sets a
// flag, so the checks after the loop still run with it.
util::Error ParseOptions(const std::vector<std::string>& args, Options& out) {
  std::map<std::string, std::string*> strings = {
      {"api-addr", &out.api_addr},  {"proxy-addr", &out.proxy_addr}, {"data", &out.data_dir},
      {"keys", &out.keys_file},     {"public-key", &out.public_key}, {"private-key", &out.private_key},
      {"faults", &out.faults_file}, {"tls-cert", &out.tls_cert},     {"tls-key", &out.tls_key},
  };
  std::map<std::string, bool*> bools = {
      {"require-activation", &out.require_activation},
      {"control", &out.control},
      {"no-fsync", &out.no_fsync},
      {"no-etag", &out.no_etag},
      {"no-list-hash", &out.no_list_hash},
      {"verbose", &out.verbose},
      {"help", &out.help},
      {"h", &out.help},
  };
  // Number options stay text until the loop is done, so the last of several is the one checked:
  // --idle-timeout=x --idle-timeout=5 gives 5.
  std::string idle_timeout, max_connections, activation_delay;
  std::map<std::string, std::string*> numbers = {
      {"idle-timeout", &idle_timeout},
      {"activation-delay", &activation_delay},
      {"max-connections", &max_connections},
  };
  std::set<std::string> given;  // number options that appeared
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) return util::Error("unexpected argument: " + args[i + 1]);
      break;
    }
    if (a.size() < 2 || a[0] != '-') return util::Error("unexpected argument: " + a);
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return util::Error("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    // Cuts at the first "=", so a value may itself hold one: --keys=a=b reads the file a=b.
    // has_value keeps --keys= (an empty value) apart from --keys, which takes the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // A boolean does not take the next argument: in --verbose false the word false is refused as a
    // positional argument, while --verbose=false works.
    if (auto b = bools.find(name); b != bools.end()) {
      if (!has_value || value == "true" || value == "1" || value == "t" || value == "TRUE" || value == "True" ||
          value == "T") {
        *b->second = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "FALSE" || value == "False" ||
                 value == "F") {
        *b->second = false;
      } else {
        return util::Error("invalid boolean value \"" + value + "\" for -" + name);
      }
      continue;
    }
    std::string* dst = nullptr;
    if (auto s = strings.find(name); s != strings.end()) {
      dst = s->second;
    } else if (auto n = numbers.find(name); n != numbers.end()) {
      dst = n->second;
      given.insert(name);
    } else {
      return util::Error("flag provided but not defined: -" + name);
    }
    // The next argument is taken as it is, even with a leading dash, and ++i keeps the loop from
    // reading it again as an option: --data --verbose sets the folder to "--verbose".
    if (!has_value) {
      if (i + 1 >= args.size()) return util::Error("flag needs an argument: -" + name);
      value = args[++i];
    }
    *dst = value;
  }
  for (const std::string* addr : {&out.api_addr, &out.proxy_addr}) {
    std::string host;
    unsigned short port = 0;
    if (auto err = SplitHostPort(*addr, host, port)) return err;
  }
  if (out.data_dir.empty()) return util::Error("--data must not be empty");
  if (out.tls_cert.empty() != out.tls_key.empty())
    return util::Error("--tls-cert and --tls-key must be given together");
  // Whole numbers from 1 up; the caps keep the millisecond and descriptor
  // arithmetic that depends on them far from overflow.
  for (auto [name, text, dst, cap] :
       {std::tuple{"idle-timeout", &idle_timeout, &out.idle_timeout_s, int64_t{1} << 31},
        std::tuple{"max-connections", &max_connections, &out.max_connections, int64_t{1} << 20}}) {
    // An option that was not given keeps its default. Asking `given` rather than testing for empty
    // text means --idle-timeout= goes to ParseInt64 instead of passing silently as the default.
    if (!given.count(name)) continue;
    auto n = ParseInt64(*text);
    if (!n || *n < 1 || *n > cap)
      return util::Error("invalid value \"" + *text + "\" for -" + name + ": expected a whole number from 1 to " +
                         std::to_string(cap));
    *dst = *n;
  }
  // Kept apart from the loop above because 0 is valid here. At the cap the delay is 2147483648 s,
  // or about 2.1e12 ms, which an int64_t holds with ample room when DoGet adds it to a timestamp.
  if (given.count("activation-delay")) {
    auto n = ParseInt64(activation_delay);
    constexpr int64_t kCap = int64_t{1} << 31;
    if (!n || *n < 0 || *n > kCap)
      return util::Error("invalid value \"" + activation_delay +
                         "\" for -activation-delay: expected a whole number from 0 to " + std::to_string(kCap));
    out.activation_delay_s = *n;
  }
  return {};
}

// Cuts at the last colon, so [::1]:80 becomes host ::1 and port 80. `host` may already be written
// when a bad port is reported.
util::Error SplitHostPort(const std::string& addr, std::string& host, unsigned short& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return util::Error("invalid address \"" + addr + "\": expected HOST:PORT");
  host = addr.substr(0, colon);
  // An unbracketed host with a colon is refused because ::1:80 could be a whole IPv6 address or
  // one with a port. An empty host passes.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    return util::Error("invalid address \"" + addr + "\": write an IPv6 host as [HOST]:PORT");
  auto p = ParseInt64(std::string_view(addr).substr(colon + 1));
  if (!p || *p < 0 || *p > 65535) return util::Error("invalid port in address \"" + addr + "\"");
  port = static_cast<unsigned short>(*p);
  return {};
}

// Takes the key file first, then the single pair, and appends to `out`, which must start empty:
// the last check looks at `out` itself to tell whether an account was found.
util::Error LoadAccounts(const Options& opts, std::vector<Account>& out) {
  std::map<std::string, std::string> seen;
  auto add = [&](const std::string& pub, const std::string& priv, const std::string& where) -> util::Error {
    if (pub.empty() || priv.empty()) return util::Error(where + ": both public_key and private_key must be non-empty");
    auto it = seen.find(pub);
    if (it != seen.end()) {
      // The same pair given twice is accepted and stored once; a second private key for a known
      // public key is an error, since nothing tells which one is meant.
      if (it->second != priv)
        return util::Error(where + ": public key " + pub + " is given two different private keys");
      return {};
    }
    seen.emplace(pub, priv);
    out.push_back({pub, priv});
    return {};
  };
  if (!opts.keys_file.empty()) {
    std::ifstream in(opts.keys_file, std::ios::binary);
    if (!in) return util::Error("cannot read key file " + opts.keys_file);
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions switched off, a syntax error gives a discarded value instead of a throw, so
    // it shares the message for a document that is not an array.
    auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_array())
      return util::Error("key file " + opts.keys_file +
                         " must hold a JSON array of {\"public_key\", \"private_key\"} objects");
    for (size_t i = 0; i < doc.size(); ++i) {
      const auto& e = doc[i];
      std::string where = "key file " + opts.keys_file + " entry " + std::to_string(i);
      if (!e.is_object() || !e.contains("public_key") || !e.contains("private_key") || !e["public_key"].is_string() ||
          !e["private_key"].is_string())
        return util::Error(where + ": expected {\"public_key\": \"...\", \"private_key\": \"...\"}");
      if (auto err = add(e["public_key"].get<std::string>(), e["private_key"].get<std::string>(), where)) return err;
    }
  }
  if (!opts.public_key.empty() || !opts.private_key.empty()) {
    if (opts.public_key.empty() || opts.private_key.empty())
      return util::Error("--public-key and --private-key must be given together");
    if (auto err = add(opts.public_key, opts.private_key, "--public-key")) return err;
  }
  if (out.empty()) return util::Error("no account given: use --keys FILE or --public-key KEY --private-key KEY");
  return {};
}

}  // namespace emu
