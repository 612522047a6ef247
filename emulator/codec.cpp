#include "codec.h"
#include "platform/digest.h"
#include "util/strings.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace emu {

namespace {

std::optional<std::string> Decode(std::string_view in, bool plus_is_blank) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = util::HexValue(in[i + 1]);
      int lo = util::HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecodePath(std::string_view in) { return Decode(in, false); }

std::optional<std::string> FormDecode(std::string_view in) { return Decode(in, true); }

std::optional<QueryParams> ParseQuery(std::string_view raw) {
  QueryParams out;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view seg = raw.substr(pos, amp - pos);
    if (!seg.empty()) {
      size_t eq = seg.find('=');
      auto key = FormDecode(seg.substr(0, eq));
      auto val =
          eq == std::string_view::npos ? std::optional<std::string>(std::string()) : FormDecode(seg.substr(eq + 1));
      if (!key || !val) return std::nullopt;
      out.emplace_back(std::move(*key), std::move(*val));
    }
    pos = amp + 1;
  }
  return out;
}

const std::string* QueryGet(const QueryParams& q, std::string_view key) {
  for (const auto& kv : q)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

std::string PercentEncodePath(std::string_view in) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string Sha1Raw(std::string_view data) {
  std::string md = platform::Sha1Sum(data);
  // A digest the library could not compute would let a wrong value through.
  if (md.size() != platform::kSha1Len) std::abort();
  return md;
}

std::string HmacSha1Raw(std::string_view key, std::string_view text) {
  std::string mac = platform::HmacSha1(key, text);
  if (mac.size() != platform::kSha1Len) std::abort();
  return mac;
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Bytes of the system's cryptographic generator, drawn a batch at a time by
// each thread: one call to the generator serves several ids. A byte is
// handed out once and wiped from the batch as it goes.
class RandomBatch {
 public:
  ~RandomBatch() { OPENSSL_cleanse(bytes_, sizeof bytes_); }

  void Take(unsigned char* out, size_t n) {
    while (n > 0) {
      if (used_ == sizeof bytes_) Refill();
      const size_t k = std::min(n, sizeof bytes_ - used_);
      std::memcpy(out, bytes_ + used_, k);
      OPENSSL_cleanse(bytes_ + used_, k);
      used_ += k;
      out += k;
      n -= k;
    }
  }

 private:
  void Refill() {
    if (RAND_bytes(bytes_, static_cast<int>(sizeof bytes_)) != 1) {
      // The system generator failing is not something to work around: an id
      // that may repeat could overwrite stored data.
      std::fprintf(stderr, "zephlore-emulator: random generator failed\n");
      std::abort();
    }
    used_ = 0;
  }

  // A few requests' worth: a connection's thread that serves one request
  // draws little more than it uses.
  unsigned char bytes_[256];
  size_t used_ = sizeof bytes_;
};

void RandomBytes(unsigned char* out, size_t n) {
  thread_local RandomBatch batch;
  batch.Take(out, n);
}

}  // namespace

std::string RandomHex(size_t bytes) {
  std::string buf(bytes, '\0');
  RandomBytes(reinterpret_cast<unsigned char*>(buf.data()), bytes);
  return util::HexLower(buf);
}

std::string NewSessionId() {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char raw[16];
  RandomBytes(raw, sizeof raw);
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < sizeof raw; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kDigits[raw[i] >> 4]);
    id.push_back(kDigits[raw[i] & 15]);
  }
  return id;
}

void AppendJsonString(std::string& out, std::string_view s) {
  // Plain ASCII needs no escapes; anything else goes through the library.
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out.append(s.data(), s.size());
  out += '"';
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  if (s.starts_with('+') || !util::ParseSignedDecimal64(s, v)) return std::nullopt;
  return v;
}

}  // namespace emu
