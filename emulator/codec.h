// Small text and digest helpers shared by the emulator's handlers: URL
// decoding, query parsing, base64, hex, SHA-1 / HMAC-SHA1 and fresh ids.
//
// All functions are pure (no shared state) and safe to call from any thread,
// except where noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emu {

// One decoded query parameter; the order of the request is kept.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes of a URL path. "+" stays "+" (it is literal in a path).
// Returns nullopt when an escape is malformed ("%" not followed by two hex
// digits).
std::optional<std::string> PercentDecodePath(std::string_view in);

// Decodes one form-encoded query component: %XX escapes and "+" as a blank.
// Returns nullopt on a malformed escape.
std::optional<std::string> FormDecode(std::string_view in);

// Splits a raw query string ("a=1&b=&c") into decoded pairs. A key without
// "=" has an empty value; empty segments ("a=1&&b=2") are skipped. Returns
// nullopt when any component holds a malformed escape.
std::optional<QueryParams> ParseQuery(std::string_view raw);

// First value of `key` in `q`, or nullptr when absent.
const std::string* QueryGet(const QueryParams& q, std::string_view key);

// Percent-encodes every byte except unreserved ones (letters, digits, -_.~)
// and "/"; used to build the log's and test helpers' paths.
std::string PercentEncodePath(std::string_view in);

// SHA-1 of `data` as 20 raw bytes (platform::Sha1Sum; the process ends
// when the library cannot compute it).
std::string Sha1Raw(std::string_view data);

// HMAC-SHA1 of `text` with `key`, as 20 raw bytes (platform::HmacSha1; the
// process ends when the library cannot compute it).
std::string HmacSha1Raw(std::string_view key, std::string_view text);

// Constant-time comparison of two byte strings (time depends only on the
// lengths).
bool EqualConstantTime(std::string_view a, std::string_view b);

// A fresh random identifier of `bytes` random bytes in lower-case hex
// (cryptographic generator; thread safe).
std::string RandomHex(size_t bytes);

// A fresh request identifier in UUID text form (8-4-4-4-12 hex digits).
std::string NewSessionId();

// Appends `s` as a JSON string (quoted, escaped) to `out`, in the text a
// JSON library's dump gives; bytes that are not valid UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

// Parses a whole decimal signed 64-bit number (optional leading "-", no
// "+"); nullopt on any other text, an empty text or overflow.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace emu
