#include "config/config_text.h"

#include <cstdint>

namespace config {
namespace {

void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

util::Error FromUtf16(std::string_view units, bool big_endian, std::string& out) {
  if (units.size() % 2 != 0) return util::Error("UTF-16 text ends in the middle of a character");
  auto unit = [&](size_t i) -> uint32_t {
    const auto a = static_cast<unsigned char>(units[i]);
    const auto b = static_cast<unsigned char>(units[i + 1]);
    return big_endian ? (uint32_t{a} << 8 | b) : (uint32_t{b} << 8 | a);
  };
  std::string text;
  text.reserve(units.size());
  for (size_t i = 0; i < units.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      const uint32_t low = i + 3 < units.size() ? unit(i + 2) : 0;
      if (cp > 0xDBFF || low < 0xDC00 || low > 0xDFFF) {
        return util::Error("UTF-16 text holds half of a surrogate pair at byte " + std::to_string(i + 2));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    AppendUtf8(cp, text);
  }
  out = std::move(text);
  return {};
}

}  // namespace

util::Error ConfigText(std::string_view raw, std::string& out) {
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") {
    out = std::string(raw.substr(3));
    return {};
  }
  if (raw.substr(0, 2) == "\xFF\xFE") return FromUtf16(raw.substr(2), false, out);
  if (raw.substr(0, 2) == "\xFE\xFF") return FromUtf16(raw.substr(2), true, out);
  out = std::string(raw);
  return {};
}

size_t FirstNonUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return i;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return i;  // a continuation byte, an overlong lead (C0, C1) or above U+10FFFF (F5..FF)
    }
    if (i + len > text.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return i;
      cp = cp << 6 | (cont & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace config
