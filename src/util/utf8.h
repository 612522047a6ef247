// UTF-8 code points: decoding with the well-formedness rules every reader of
// names and texts here shares, and encoding.
//
// Pure functions; thread safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Decodes the code point at `text[i]` (i < text.size()) into `cp` and its
// byte count `len`; false when the bytes there are no well-formed UTF-8 (a
// continuation byte, a sequence cut short, an overlong form, a surrogate, a
// value above U+10FFFF).
bool DecodeUtf8(std::string_view text, size_t i, char32_t& cp, size_t& len);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void AppendUtf8(char32_t cp, std::string& out);

}  // namespace util
