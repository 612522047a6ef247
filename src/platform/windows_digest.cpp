// SHA-1 and HMAC-SHA1 from the system's CNG (bcrypt.dll).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include "platform/digest.h"

namespace platform {
namespace {

// The algorithm providers, opened once for the process (a provider handle may
// be shared by threads; hash objects may not).
BCRYPT_ALG_HANDLE Provider(bool hmac) {
  static BCRYPT_ALG_HANDLE const plain = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0) < 0) h = nullptr;
    return h;
  }();
  static BCRYPT_ALG_HANDLE const keyed = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0) {
      h = nullptr;
    }
    return h;
  }();
  return hmac ? keyed : plain;
}

BCRYPT_HASH_HANDLE NewHash(bool hmac, std::string_view key) {
  BCRYPT_ALG_HANDLE alg = Provider(hmac);
  if (alg == nullptr) return nullptr;
  BCRYPT_HASH_HANDLE h = nullptr;
  // CNG keeps its own copy of the key; an empty key is passed as a zero-length one.
  static UCHAR empty = 0;
  PUCHAR k = hmac ? (key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()))) : nullptr;
  if (BCryptCreateHash(alg, &h, nullptr, 0, k, hmac ? static_cast<ULONG>(key.size()) : 0, 0) < 0) return nullptr;
  return h;
}

// Feeds `data` in pieces that fit CNG's 32-bit lengths.
bool HashData(BCRYPT_HASH_HANDLE h, const void* data, size_t n) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (n > 0) {
    const ULONG take = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    if (BCryptHashData(h, p, take, 0) < 0) return false;
    p += take;
    n -= take;
  }
  return true;
}

std::string FinishHash(BCRYPT_HASH_HANDLE h) {
  std::string out(kSha1Len, '\0');
  if (BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), kSha1Len, 0) < 0) out.clear();
  return out;
}

std::string OneShot(bool hmac, std::string_view key, std::string_view data) {
  BCRYPT_HASH_HANDLE h = NewHash(hmac, key);
  if (h == nullptr) return std::string();
  std::string out = HashData(h, data.data(), data.size()) ? FinishHash(h) : std::string();
  BCryptDestroyHash(h);
  return out;
}

}  // namespace

struct Sha1::Impl {
  BCRYPT_HASH_HANDLE h = NewHash(false, {});
  bool ok = h != nullptr;
  ~Impl() {
    if (h) BCryptDestroyHash(h);
  }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {}
Sha1::~Sha1() = default;

void Sha1::Update(const void* data, size_t n) {
  if (impl_->ok) impl_->ok = HashData(impl_->h, data, n);
}

std::string Sha1::Final() {
  std::string out = impl_->ok ? FinishHash(impl_->h) : std::string();
  // A finished CNG hash cannot take more data: start a fresh one.
  if (impl_->h) BCryptDestroyHash(impl_->h);
  impl_->h = NewHash(false, {});
  impl_->ok = impl_->h != nullptr;
  return out;
}

std::string Sha1Sum(std::string_view data) { return OneShot(false, {}, data); }

std::string HmacSha1(std::string_view key, std::string_view data) { return OneShot(true, key, data); }

}  // namespace platform
