// The canonical form of local paths, by their text alone. Kept free of
// system calls (but the letter table) so that the Windows rules can be
// exercised on any build host.

#include "platform/canonical_path.h"

#include <string>
#include <string_view>

namespace platform {
namespace {

bool IsWinSep(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `path` without the "\\?\" prefix that hands a path to the file system
// unparsed: "\\?\C:\x" is "C:\x", "\\?\UNC\host\share\x" is
// "\\host\share\x".
std::string WithoutLongPrefix(std::string_view path) {
  if (path.size() < 4 || !IsWinSep(path[0]) || !IsWinSep(path[1]) || path[2] != '?' || !IsWinSep(path[3])) {
    return std::string(path);
  }
  std::string_view rest = path.substr(4);
  if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'N' || rest[1] == 'n') &&
      (rest[2] == 'C' || rest[2] == 'c') && IsWinSep(rest[3])) {
    return "\\\\" + std::string(rest.substr(4));
  }
  return std::string(rest);
}

// Bytes of the UTF-8 code point that starts with `lead`.
size_t CodePointBytes(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += CodePointBytes(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

}  // namespace

std::string CanonicalForm(std::string_view path, PathStyle style, bool keep_trailing) {
  if (style != PathStyle::kWindows || path.empty()) return std::string(path);
  const std::string plain = WithoutLongPrefix(path);
  const bool trailing = !plain.empty() && IsWinSep(plain.back());
  std::string out = CleanPath(plain, style);
  if (out.size() >= 2 && out[1] == ':' && IsAsciiLetter(out[0]) && out[0] >= 'a') {
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  }
  if (keep_trailing && trailing && out.back() != '\\') out.push_back('\\');
  return out;
}

std::string PathKey(std::string_view canonical, PathStyle style) {
  if (style != PathStyle::kWindows) return std::string(canonical);
  return UpperCaseLetters(canonical);
}

size_t LeadingPathBytes(std::string_view path, std::string_view lead, PathStyle style) {
  if (lead.empty()) return 0;
  if (style != PathStyle::kWindows) return path.substr(0, lead.size()) == lead ? lead.size() : std::string::npos;
  if (path.substr(0, lead.size()) == lead) return lead.size();
  auto fold = [](std::string_view s) {
    std::string f = UpperCaseLetters(s);
    for (char& c : f) {
      if (c == '/') c = '\\';
    }
    return f;
  };
  const std::string folded_lead = fold(lead);
  // A letter and its other case may differ in bytes but not in code points:
  // the lead covers as many code points of the path as it holds.
  const size_t points = CodePoints(folded_lead);
  size_t bytes = 0;
  for (size_t n = 0; n < points; ++n) {
    if (bytes >= path.size()) return std::string::npos;
    bytes += CodePointBytes(static_cast<unsigned char>(path[bytes]));
  }
  if (bytes > path.size()) return std::string::npos;
  return fold(path.substr(0, bytes)) == folded_lead ? bytes : std::string::npos;
}

}  // namespace platform
