/*
 * Picks the decoding from the leading byte-order mark alone; unmarked bytes pass through
 * unchecked, so validation is a separate scan over the result.
 */
#include "config/config_text.h"

#include <cstdint>

#include "util/utf8.h"

namespace config {
namespace {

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
      // A pair cut off by the end reads as 0, which fails the low-half range test below.
      const uint32_t low = i + 3 < units.size() ? unit(i + 2) : 0;
      if (cp > 0xDBFF || low < 0xDC00 || low > 0xDFFF) {
        // `units` lacks the two-byte mark, so adding 2 gives the offset in the file.
        return util::Error("UTF-16 text holds half of a surrogate pair at byte " + std::to_string(i + 2));
      }
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    util::AppendUtf8(cp, text);
  }
  // Assigned only after every unit converted, so a failure leaves `out` untouched.
  out = std::move(text);
  return {};
}

}  // namespace

util::Error ConfigText(std::string_view raw, std::string& out) {
  // substr shortens to what is there, so files under three bytes need no length check.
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
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = 0;
    if (text[i] == '\0' || !util::DecodeUtf8(text, i, cp, len)) return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace config
