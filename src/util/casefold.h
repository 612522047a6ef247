// Unicode letter case of names: the simple case folding under which a file
// system that ignores letter case (NTFS, a case-folding ext4 or FUSE folder)
// takes two names for one.
//
// Pure functions on the bytes given; no locale is consulted. Thread safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// The simple case folding of one code point (Unicode's CaseFolding.txt,
// statuses C and S): 'A' -> 'a', U+0414 'Д' -> U+0434 'д', U+03A3 'Σ' and
// U+03C2 'ς' -> U+03C3 'σ'. A code point without one is returned as it is.
char32_t FoldCodePoint(char32_t c);

// `text` with every code point of its well-formed UTF-8 replaced by its
// simple case folding. Bytes that are no well-formed UTF-8 are kept as they
// are, so two names that differ there never fold to one key.
std::string FoldCaseUnicode(std::string_view text);

// The number of UTF-16 code units that `text` takes: one per code point
// below U+10000, two per code point above it, and one for every byte that is
// not part of well-formed UTF-8 (the conversion puts one replacement
// character in its place).
size_t Utf16Length(std::string_view text);

}  // namespace util
