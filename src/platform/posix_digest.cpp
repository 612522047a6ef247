// SHA-1 from OpenSSL's libcrypto, and HMAC-SHA1 built on it.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "platform/digest.h"

namespace platform {
namespace {

// SHA-1 fetched once: starting a digest with EVP_sha1() looks the
// implementation up again under a lock every time, which shows when a tree of
// small files is hashed.
const EVP_MD* Sha1Md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched != nullptr ? fetched : EVP_sha1();
  }();
  return md;
}

}  // namespace

struct Sha1::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void Init() {
    if (ctx) EVP_DigestInit_ex(ctx, Sha1Md(), nullptr);
  }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) { impl_->Init(); }
Sha1::~Sha1() = default;

void Sha1::Update(const void* data, size_t n) {
  if (impl_->ctx) EVP_DigestUpdate(impl_->ctx, data, n);
}

std::string Sha1::Final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!impl_->ctx || EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) len = 0;
  impl_->Init();
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha1Sum(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, Sha1Md(), nullptr) != 1) len = 0;
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  // HMAC (RFC 2104) over the SHA-1 fetched once: OpenSSL's one-call HMAC
  // looks the MAC and the digest up again on every call, and every request
  // of a run is signed.
  constexpr size_t kBlock = 64;
  unsigned char k[kBlock] = {};
  if (key.size() > kBlock) {
    const std::string short_key = Sha1Sum(key);
    std::memcpy(k, short_key.data(), short_key.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char inner_pad[kBlock];
  unsigned char outer_pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    inner_pad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
    outer_pad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned int inner_len = 0;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, Sha1Md(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, inner_pad, kBlock) == 1 &&
                  EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, inner, &inner_len) == 1 && EVP_DigestInit_ex(ctx, Sha1Md(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, outer_pad, kBlock) == 1 && EVP_DigestUpdate(ctx, inner, inner_len) == 1 &&
                  EVP_DigestFinal_ex(ctx, mac, &len) == 1;
  EVP_MD_CTX_free(ctx);
  // The key and what is derived from it do not stay behind on the stack.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(inner_pad, sizeof inner_pad);
  OPENSSL_cleanse(outer_pad, sizeof outer_pad);
  if (!ok) return "";
  return std::string(reinterpret_cast<const char*>(mac), len);
}

}  // namespace platform
