#include "http/url.h"
#include "util/strings.h"

#include <cstdio>

namespace http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsUnreserved(unsigned char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// A double-quoted rendering of `text` for error messages: quotes and
// backslashes escaped, control bytes as \xNN, so the message stays one line.
std::string QuoteForMessage(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

util::Error ParseError(std::string_view text, const std::string& reason) {
  return util::Error("parse " + QuoteForMessage(text) + ": " + reason);
}

// Characters a registered host name may hold besides letters, digits and
// percent escapes (the sub-delimiters, ":" for the port, brackets for IPv6
// literals, and a few that browsers pass through).
bool HostCharOk(unsigned char c) {
  if (IsUnreserved(c) || c >= 0x80) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"': return true;
    default: return false;
  }
}

// Undoes percent escapes; a "%" not followed by two hex digits is an error.
util::Error Unescape(std::string_view full, std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? util::HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? util::HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string bad(s.substr(i, 3));
      return ParseError(full, "invalid URL escape " + QuoteForMessage(bad));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return {};
}

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = IsUnreserved(c);
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@': keep = true; break;
      default: break;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  // std::map<std::string, ...> orders keys by char_traits<char>::compare,
  // which compares as unsigned bytes: the byte order the service expects.
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    out += EscapeQuery(name);
    out += '=';
    out += EscapeQuery(value);
  }
  return out;
}

util::Error ParseUrl(std::string_view text, ParsedUrl& out) {
  out = ParsedUrl{};
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return ParseError(text, "net/url: invalid control character in URL");
    }
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return ParseError(text, "missing protocol scheme");
  }
  std::string_view scheme = text.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    unsigned char c = scheme[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return ParseError(text, "first path segment in URL cannot contain colon");
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    return ParseError(text, "missing \"//\" after the scheme");
  }
  rest.remove_prefix(2);
  // Query and fragment are not used by any caller.
  size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);

  // The port is what follows the last ":" outside an IPv6 literal's brackets.
  size_t port_colon = std::string_view::npos;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return ParseError(text, "missing ']' in host");
    }
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') {
        return ParseError(text, "invalid port " + QuoteForMessage(host.substr(close + 1)) + " after host");
      }
      port_colon = close + 1;
    }
  } else {
    port_colon = host.rfind(':');
  }
  if (port_colon != std::string_view::npos) {
    std::string_view port = host.substr(port_colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') {
        return ParseError(text, "invalid port " + QuoteForMessage(host.substr(port_colon)) + " after host");
      }
    }
  }
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = host[i];
    if (c == '%') continue;  // checked by Unescape below
    if (!HostCharOk(c)) {
      return ParseError(text,
                        "invalid character " + QuoteForMessage(std::string_view(host.data() + i, 1)) + " in host name");
    }
  }
  // The host is kept as written; decoding it only checks its escapes.
  std::string decoded_host;
  if (util::Error err = Unescape(text, host, decoded_host)) return err;
  std::string decoded_path;
  if (util::Error err = Unescape(text, path, decoded_path)) return err;

  out.scheme.reserve(scheme.size());
  for (char c : scheme) out.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  out.host = std::string(host);
  out.path = std::move(decoded_path);
  return {};
}

}  // namespace http
