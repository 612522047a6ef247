#include "config/config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string_view>

#include "config/config_text.h"
#include "util/escape.h"
#include "util/format.h"
#include "util/jsondecode.h"
#include "platform/platform.h"

namespace config {

namespace {

// The most bytes of a ca_file read: far more than any bundle of roots
// (the system's whole bundle is about 200 KiB).
constexpr size_t kMaxCaBundle = size_t{16} << 20;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// True when `pem` holds at least one certificate block whose body is
// base64 text of a DER structure (a SEQUENCE, so its first byte is 0x30
// and its text starts with "M"). What a TLS library would then still
// refuse in it shows as a failed handshake, before any request byte is sent.
bool HoldsPemCertificate(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    const size_t body = at + kBegin.size();
    const size_t end = pem.find(kEnd, body);
    if (end == std::string_view::npos) return false;
    std::string text;
    bool ok = true;
    for (char c : pem.substr(body, end - body)) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (!IsBase64Char(c) && c != '=') ok = false;
      text += c;
    }
    const size_t pad = text.find('=');
    if (pad != std::string::npos && (text.size() - pad > 2 || text.find_first_not_of('=', pad) != std::string::npos)) {
      ok = false;
    }
    if (ok && text.size() >= 4 && text.size() % 4 == 0 && text[0] == 'M') return true;
  }
  return false;
}

// The largest log_max_mb (1 TiB) and log_keep: every rotation renames each
// kept file once.
constexpr int kMaxLogMb = 1048576;
constexpr int kMaxLogKeep = 1000;

// The most bytes of a configuration file read: a few hundred are usual.
constexpr size_t kMaxConfigBytes = size_t{1} << 20;

// A local path as a message shows it: control characters escaped like any
// other text, with a hint when there are any, since in a JSON value they
// mostly come from a Windows path whose backslashes became escapes
// ("C:\bin" holds a backspace).
std::string ShownPath(const std::string& path) {
  std::string shown = util::EscapeControl(path);
  if (shown != path) shown += " (the path holds control characters: write backslashes as \\\\ in JSON)";
  return shown;
}

// Reads the configuration file `file`, named `name`, to its end into `out`.
util::Error ReadAll(std::FILE* file, const std::string& name, std::string& out) {
  char buf[65536];
  for (;;) {
    platform::ClearCReason();
    const size_t n = std::fread(buf, 1, sizeof buf, file);
    // A failed read is the better explanation than whatever was read so far.
    if (std::ferror(file)) {
      return util::Error("config is invalid json format: read " + ShownPath(name) + ": " + platform::LastCReason());
    }
    out.append(buf, n);
    if (out.size() > kMaxConfigBytes) {
      return util::Error("config file " + ShownPath(name) + " is larger than " + std::to_string(kMaxConfigBytes >> 20) +
                         " MiB");
    }
    if (n < sizeof buf) return {};
  }
}

// "byte 0xE9 at line 2, column 17" for the byte at `at` of `text`.
std::string Where(std::string_view text, size_t at) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  static const char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(text[at]);
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15] + " at line " + std::to_string(line) + ", column " +
         std::to_string(at - line_start + 1);
}

// Reads and checks the ca_file `name` into `bundle`.
util::Error ReadCaFile(const std::string& name, std::string& bundle) {
  std::FILE* opened = nullptr;
  if (util::Error err = platform::OpenRegularStdioFile(name, opened)) {
    return util::Error("cannot read ca_file " + ShownPath(name) + ": " + err.Message());
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(opened, &std::fclose);
  std::string data;
  char buf[65536];
  for (;;) {
    platform::ClearCReason();
    const size_t n = std::fread(buf, 1, sizeof buf, file.get());
    if (std::ferror(file.get()))
      return util::Error("cannot read ca_file " + ShownPath(name) + ": " + platform::LastCReason());
    data.append(buf, n);
    if (data.size() > kMaxCaBundle) {
      return util::Error("cannot read ca_file " + ShownPath(name) + ": larger than " +
                         std::to_string(kMaxCaBundle >> 20) + " MiB");
    }
    if (n < sizeof buf) break;
  }
  if (!HoldsPemCertificate(data)) {
    return util::Error("ca_file " + ShownPath(name) +
                       " holds no certificate (a PEM block -----BEGIN CERTIFICATE-----)");
  }
  bundle = std::move(data);
  return {};
}

}  // namespace

util::Error ParseConfig(const std::string& path, Config& out) {
  const std::string name = path.empty() ? std::string(kDefaultConfigFile) : path;
  std::FILE* opened = nullptr;
  if (util::Error err = platform::OpenRegularStdioFile(name, opened)) {
    return util::Error("open " + ShownPath(name) + ": " + err.Message());
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(opened, &std::fclose);

  std::string raw;
  if (util::Error err = ReadAll(file.get(), name, raw)) return err;
  std::string text;
  if (util::Error err = ConfigText(raw, text)) {
    return util::Error("config file " + ShownPath(name) + " is not valid: " + err.Message());
  }

  util::json::Value value;
  Config cfg;
  util::Error err = util::json::ParseFirst(text, value);
  if (err) {
    // Text in another encoding (a Windows code page, UTF-16 without its
    // byte-order mark) breaks the JSON reader where it starts; saying so
    // helps more than the reader's view of the bytes.
    if (const size_t at = FirstNonUtf8(text); at != std::string::npos) {
      return util::Error("config file " + ShownPath(name) + " is not UTF-8 text: " + Where(text, at) +
                         "; save it as UTF-8 (or as UTF-16 with a byte-order mark)");
    }
  }
  if (!err) err = util::json::Decode(value, cfg);
  if (err) return util::Error("config is invalid json format: " + err.Message());

  if (cfg.public_key.empty() || cfg.private_key.empty()) {
    return util::Error(std::string("invalid public_key/private_key in the config: ") + kDefaultConfigFile);
  }
  if (cfg.api_host.empty()) return util::Error(std::string("invalid api host in the config: ") + kDefaultConfigFile);
  if (cfg.proxy_host.empty())
    return util::Error(std::string("invalid proxy host in the config: ") + kDefaultConfigFile);

  // Decimal sizes let a small test or a tight disk rotate below 1 MiB.
  if (!(cfg.log_max_mb > 0 && cfg.log_max_mb <= kMaxLogMb)) {
    return util::Error(
        util::Sprintf("invalid log_max_mb in the config: %v (a size in MiB above 0 and at most %d, such as 64 or 0.5)",
                      cfg.log_max_mb, kMaxLogMb));
  }
  cfg.log_max_bytes = std::max<int64_t>(1, std::llround(cfg.log_max_mb * 1048576));
  if (cfg.log_keep < 0 || cfg.log_keep > kMaxLogKeep) {
    return util::Error(util::Sprintf("invalid log_keep in the config: %d (a count of old log files from 0 to %d)",
                                     cfg.log_keep, kMaxLogKeep));
  }

  if (!cfg.ca_file.empty()) {
    if (util::Error ca_err = ReadCaFile(cfg.ca_file, cfg.ca_bundle)) return ca_err;
  }

  cfg.port_given = cfg.port > 0;
  if (cfg.port <= 0) cfg.port = 80;
  // 0, negative and above 999 all fall outside 1..999.
  if (static_cast<uint64_t>(cfg.threads) - 1 >= 999) cfg.threads = 20;

  out = std::move(cfg);
  return {};
}

}  // namespace config
