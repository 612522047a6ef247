// Small text helpers shared by every layer: trimming, ASCII case, and a
// checked decimal parse. Pure functions on the bytes given; no locale is
// consulted, so a name or header reads the same on every system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// Blanks within a line, and every ASCII white-space character.
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kSpaces = " \t\n\v\f\r";

// `s` without the characters of `chars` at its start, its end, or both.
std::string_view TrimLeft(std::string_view s, std::string_view chars = kBlanks);
std::string_view TrimRight(std::string_view s, std::string_view chars = kBlanks);
std::string_view Trim(std::string_view s, std::string_view chars = kBlanks);

// ASCII letters to lower case; every other byte (UTF-8 included) as it is.
char LowerAscii(char c);
std::string LowerAscii(std::string_view s);

// True when `a` and `b` are equal once their ASCII letters are folded to one
// case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Lower-case hexadecimal of the bytes of `bytes`, two digits each.
std::string HexLower(std::string_view bytes);

// The value of one hexadecimal digit (either case); -1 for any other byte.
int HexValue(char c);

// A whole decimal number of digits alone (no sign, no blanks), at most
// 2^63-1, into `out`; false, leaving `out` as it was, for anything else.
bool ParseDecimal64(std::string_view text, int64_t& out);

// As ParseDecimal64 with one optional leading "+" or "-": -2^63 to 2^63-1.
bool ParseSignedDecimal64(std::string_view text, int64_t& out);

}  // namespace util
