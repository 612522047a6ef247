#include "util/casefold.h"

#include <algorithm>
#include <iterator>

namespace util {

namespace {

struct FoldPair {
  char32_t from;
  char32_t to;
};

// Made by scripts/gen-casefold from the Unicode data; sorted by `from`.
constexpr FoldPair kFoldTable[] = {
#include "util/casefold_table.inc"
};

// Decodes the code point at `text[i]`: its value and byte count (`len`), or
// false when the bytes there are no well-formed UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
bool DecodeAt(std::string_view text, size_t i, char32_t& cp, size_t& len) {
  const unsigned char b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  // Lead byte: sequence length, its payload bits, and the least code point
  // that needs that length.
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  if (i + len > text.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

char32_t FoldCodePoint(char32_t c) {
  const FoldPair* end = std::end(kFoldTable);
  const FoldPair* it =
      std::lower_bound(std::begin(kFoldTable), end, c, [](const FoldPair& p, char32_t v) { return p.from < v; });
  return it != end && it->from == c ? it->to : c;
}

std::string FoldCaseUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = 0;
    if (!DecodeAt(text, i, cp, len)) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    Encode(FoldCodePoint(cp), out);
    i += len;
  }
  return out;
}

size_t Utf16Length(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = 0;
    if (!DecodeAt(text, i, cp, len)) {
      ++n;
      ++i;
      continue;
    }
    n += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return n;
}

}  // namespace util
