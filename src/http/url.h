// URL text helpers shared by the request signing and the storage-proxy
// requests: percent-encoding of paths, the form encoding of queries, and the
// small URL parser behind the API-gateway address.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/error.h"

namespace http {

// Percent-encodes a URL path. Letters, digits and - _ . ~ $ & + , / : ; = @
// stay as they are; every other byte (blank, "?", "%", "#", every byte of a
// non-ASCII name, ...) becomes "%" and two upper-case hexadecimal digits.
// "/" is kept, so "a/b c" gives "a/b%20c".
std::string EscapePath(std::string_view path);

// Form-encodes one query name or value: letters, digits and - _ . ~ stay, a
// blank becomes "+", every other byte becomes "%XX" (upper-case hex).
std::string EscapeQuery(std::string_view text);

// The standard query form: pairs sorted by name (byte order), each written
// as EscapeQuery(name) "=" EscapeQuery(value), joined by "&". "" for an
// empty map.
std::string EncodeQuery(const std::map<std::string, std::string>& query);

// The parts of an absolute URL that the program uses.
struct ParsedUrl {
  std::string scheme;  // lower-case, e.g. "http"
  std::string host;    // as written, port included ("h:81"); no user info
  std::string path;    // decoded (percent escapes undone)
};

// Parses an absolute URL of the form scheme "://" [userinfo "@"] host [":"
// port] [path] ["?" query] ["#" fragment]; query and fragment are dropped.
// Fails (kLocal, `parse "<text>": <reason>`) when the text is not of that
// form: control characters, no scheme or no "//" after it, a host with
// characters no host may hold, a port that is not all digits, or a
// malformed percent escape.
util::Error ParseUrl(std::string_view text, ParsedUrl& out);

}  // namespace http
