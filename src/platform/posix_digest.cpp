// SHA-1 and HMAC-SHA1 from OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>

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
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A non-null key pointer even for an empty key: OpenSSL 3 treats a null
  // key as "no key" and fails.
  static const unsigned char k_empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&k_empty) : key.data();
  if (HMAC(EVP_sha1(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &len) == nullptr) {
    len = 0;
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

}  // namespace platform
