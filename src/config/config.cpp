#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config/jsondecode.h"
#include "platform/platform.h"

namespace config {

namespace {

// The system's reason in the lower-case form the program's messages use
// ("no such file or directory").
std::string Reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

}  // namespace

util::Error parse_config(const std::string& path, Config& out) {
  const std::string name = path.empty() ? std::string(CONFIG) : path;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::OpenStdioFile(name, "rb"), &std::fclose);
  if (!file) return util::Error("open " + name + ": " + Reason(errno));

  json::Value value;
  Config cfg;
  util::Error err = json::ParseFirst(file.get(), name, value);
  if (!err) err = json::Decode(value, cfg);
  if (err) return util::Error("config is invalid json format: " + err.message());

  if (cfg.PublicKey.empty() || cfg.PrivateKey.empty()) {
    return util::Error(std::string("invalid public_key/private_key in the config: ") + CONFIG);
  }
  if (cfg.ApiHost.empty()) return util::Error(std::string("invalid api host in the config: ") + CONFIG);
  if (cfg.ProxyHost.empty()) return util::Error(std::string("invalid proxy host in the config: ") + CONFIG);

  cfg.PortGiven = cfg.Port > 0;
  if (cfg.Port <= 0) cfg.Port = 80;
  // 0, negative and above 999 all fall outside 1..999.
  if (static_cast<uint64_t>(cfg.Threads) - 1 >= 999) cfg.Threads = 20;

  out = std::move(cfg);
  return {};
}

}  // namespace config
