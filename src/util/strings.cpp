/*
 * Trims, folds, hex-encodes and parses text byte by byte, keeping no state between calls. The
 * trims return views into the caller's bytes, which must outlive the result, while lower-casing a
 * string and hex encoding build new ones. Both decimal parsers pass their digits to one bounded
 * helper and write their result only after it succeeds.
 */
#include "util/strings.h"

namespace util {

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  const size_t last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) { return TrimRight(TrimLeft(s, chars), chars); }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte such as 0xE9 shifts to 14 and not to a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// The digits of `text` as a magnitude of at most `limit`; false otherwise.
bool ParseMagnitude(std::string_view text, uint64_t limit, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d <= limit without overflowing: with limit 2^63-1 and v 922337203685477580, a
    // last digit 7 passes and 8 is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of a negative int64

}  // namespace

bool ParseDecimal64(std::string_view text, int64_t& out) {
  uint64_t v = 0;
  if (!ParseMagnitude(text, kMaxMagnitude - 1, v)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool ParseSignedDecimal64(std::string_view text, int64_t& out) {
  const bool neg = !text.empty() && text[0] == '-';
  // Only one sign is removed: a bare "-" leaves nothing and "+-5" leaves a non-digit, and
  // ParseMagnitude refuses both.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  uint64_t v = 0;
  if (!ParseMagnitude(text, neg ? kMaxMagnitude : kMaxMagnitude - 1, v)) return false;
  // Two's complement negation of the magnitude; -2^63 is representable.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace util
