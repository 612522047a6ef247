#include "download/local_name.h"

#include <array>
#include <utility>

#include "util/casefold.h"
#include "util/escape.h"
#include "util/strings.h"

namespace transfer {

namespace {

bool IsWindowsReserved(std::string_view element) {
  // The device name is the part before the first dot, blanks at its end
  // ignored: "nul.txt" and "CON " name the device as well.
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string s = util::LowerAscii(stem);
  static const std::array<const char*, 6> plain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* r : plain) {
    if (s == r) return true;
  }
  if (s.size() < 4 || (s.compare(0, 3, "com") != 0 && s.compare(0, 3, "lpt") != 0)) return false;
  const std::string_view digit = std::string_view(s).substr(3);
  // COM0 and LPT0 are reserved too on current systems, and so are the ports
  // written with a superscript digit (U+00B9, U+00B2, U+00B3 in UTF-8).
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

util::Error Refuse(std::string_view rel, const char* why) {
  return util::Error("unsafe local name [" + util::EscapeControl(std::string(rel)) + "]: " + why);
}

}  // namespace

bool FitsElementLength(std::string_view element, platform::PathStyle style) {
  // NTFS counts a name in UTF-16 units: 86 Chinese letters (258 bytes of
  // UTF-8) are a name it takes.
  constexpr size_t kMaxWindowsNameUnits = 255;
  if (style == platform::PathStyle::kWindows) return util::Utf16Length(element) <= kMaxWindowsNameUnits;
  return element.size() <= platform::kMaxNameBytes;
}

util::Error LocalElements(std::string_view rel, platform::PathStyle style, std::vector<std::string>& out) {
  out.clear();
  const bool windows = style == platform::PathStyle::kWindows;
  if (rel.empty()) return Refuse(rel, "empty name");
  if (rel.find('\0') != std::string_view::npos) return Refuse(rel, "NUL byte");
  if (rel.front() == '/' || (windows && rel.front() == '\\')) return Refuse(rel, "absolute path");
  if (rel.size() >= 2 && rel[1] == ':' && ((rel[0] >= 'A' && rel[0] <= 'Z') || (rel[0] >= 'a' && rel[0] <= 'z'))) {
    return Refuse(rel, "drive letter");
  }
  std::vector<std::string> elems;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < rel.size() && rel[end] != '/' && !(windows && rel[end] == '\\')) ++end;
    const std::string_view e = rel.substr(start, end - start);
    if (e.empty()) return Refuse(rel, "empty path element");
    if (e == "." || e == "..") return Refuse(rel, "\".\" or \"..\" element");
    if (!FitsElementLength(e, style)) return Refuse(rel, "path element too long");
    if (windows) {
      for (char c : e) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
          return Refuse(rel, "character not allowed in a Windows file name");
        }
      }
      if (e.back() == '.' || e.back() == ' ') return Refuse(rel, "element ends in a dot or a blank");
      if (IsWindowsReserved(e)) return Refuse(rel, "reserved device name");
    }
    elems.emplace_back(e);
    if (end == rel.size()) break;
    start = end + 1;
  }
  out = std::move(elems);
  return {};
}

}  // namespace transfer
