/*
 * Turns bytes into padded Base64 text and back. Both encoders share one routine and differ only in
 * the alphabet they hand it. The decoder reads the standard alphabet only, collecting four symbols
 * into a 24-bit group before writing up to three bytes, so output grows group by group and an
 * error can leave earlier groups in `out`.
 */
#include "util/base64.h"

#include <cstdint>
#include <string>

namespace util {

namespace {

std::string Encode(std::string_view data, const char* alphabet) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended over its
    // neighbours' bits.
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                       static_cast<uint8_t>(data[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes are left over, with zero bits filling the last symbol: "M" (0x4D) gives 19
  // and 16, then two pads, "TQ==".
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

std::string Base64Std(std::string_view data) {
  return Encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

std::string Base64Url(std::string_view data) {
  return Encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

util::Error Base64StdDecode(std::string_view text, std::string& out) {
  const auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  const auto bad = [](size_t at) { return util::Error("illegal base64 data at input byte " + std::to_string(at)); };
  out.clear();
  int quad[4];
  size_t have = 0;  // symbols of the current group
  size_t pad = 0;   // "=" seen in the current group
  size_t last = 0;  // input position of the latest symbol
  bool ended = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\r' || ch == '\n') continue;
    // A padded group ends the data; only line breaks may follow it.
    if (ended) return bad(i);
    last = i;
    if (ch == '=') {
      // Padding only fills the last one or two places of the final group.
      if (have < 2) return bad(i);
      ++pad;
      // A pad counts as a zero symbol so that the group still fills up; `pad` then tells how many
      // bytes to drop.
      quad[have++] = 0;
    } else {
      const int v = value(ch);
      if (v < 0 || pad > 0) return bad(i);
      quad[have++] = v;
    }
    if (have == 4) {
      const uint32_t bits = (static_cast<uint32_t>(quad[0]) << 18) | (static_cast<uint32_t>(quad[1]) << 12) |
                            (static_cast<uint32_t>(quad[2]) << 6) | static_cast<uint32_t>(quad[3]);
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
      ended = pad > 0;
      have = 0;
      pad = 0;
    }
  }
  // The input stopped inside a group: "TWF" reports byte 3, its length, while "TQ=" reports byte
  // 2, its last pad.
  if (have != 0) return bad(pad > 0 ? last : text.size());
  return {};
}

}  // namespace util
