/*
 * Folds text by decoding one code point at a time, looking it up in a sorted table and appending
 * the result as UTF-8; the UTF-16 count walks its input the same way. Both loops move on one byte
 * when decoding fails, so malformed input cannot stall them.
 */
#include "util/casefold.h"

#include <algorithm>
#include <iterator>

#include "util/utf8.h"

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

}  // namespace

char32_t FoldCodePoint(char32_t c) {
  const FoldPair* end = std::end(kFoldTable);
  const FoldPair* it =
      std::lower_bound(std::begin(kFoldTable), end, c, [](const FoldPair& p, char32_t v) { return p.from < v; });
  // The search yields the first entry not below `c`, possibly a later code point or the end.
  return it != end && it->from == c ? it->to : c;
}

std::string FoldCaseUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = 0;
    if (!DecodeUtf8(text, i, cp, len)) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    AppendUtf8(FoldCodePoint(cp), out);
    i += len;
  }
  return out;
}

size_t Utf16Length(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = 0;
    if (!DecodeUtf8(text, i, cp, len)) {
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
