// SHA-1 and HMAC-SHA1: the digests of the ETag, the request signatures and the
// store keys. On Linux they come from OpenSSL's libcrypto, on Windows from the
// system's own cryptography (CNG), so the Windows executable needs no
// cryptography library of its own.
//
// Thread safety: the free functions may be called from any thread; one Sha1
// object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t kSha1Len = 20;

// An incremental SHA-1. A digest that the system cannot compute (out of
// memory) comes back empty.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void Update(const void* data, size_t n);
  // The 20-byte digest of everything given since construction or the last
  // Final; the object then starts over.
  std::string Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The 20-byte SHA-1 of `data`.
std::string Sha1Sum(std::string_view data);

// The 20-byte HMAC-SHA1 of `data` under `key` (an empty key is a valid key).
std::string HmacSha1(std::string_view key, std::string_view data);

}  // namespace platform
