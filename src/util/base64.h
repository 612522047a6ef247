// Base64 (RFC 4648, padded): the standard alphabet, and the URL-safe one
// ("-" and "_" in place of "+" and "/").
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

std::string Base64Std(std::string_view data);
std::string Base64Url(std::string_view data);

// Decoding, strict about padding and alphabet; line feeds and carriage
// returns are skipped. On bad input returns "illegal base64 data at input
// byte N".
util::Error Base64StdDecode(std::string_view text, std::string& out);

}  // namespace util
