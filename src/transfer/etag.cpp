#include "transfer/etag.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "logging/logext.h"
#include "platform/fs.h"

namespace transfer {
namespace {

// Bounded read size: far below a block, large enough to keep the digest fed.
constexpr size_t kReadSize = 1 << 20;
constexpr size_t kDigestLen = 20;

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// SHA-1 fetched once: starting a digest with EVP_sha1() looks the
// implementation up again under a lock every time, which shows when a tree of
// small files is hashed.
const EVP_MD* Sha1() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched != nullptr ? fetched : EVP_sha1();
  }();
  return md;
}

util::Error DigestError(const std::string& path) {
  return util::Error("sha1 " + path + ": digest failure");
}

// Streams the next `count` bytes of `file` into `ctx`.
util::Error Feed(platform::File& file, EVP_MD_CTX* ctx, std::vector<char>& buf, int64_t count) {
  while (count > 0) {
    size_t want = buf.size();
    if (static_cast<int64_t>(want) > count) want = static_cast<size_t>(count);
    size_t got = 0;
    if (util::Error err = file.Read(buf.data(), want, got)) return err;
    // The block count was fixed from the size: a file cut short meanwhile
    // would give a value that matches no content, so it is a failure.
    if (got == 0) return util::Error("read " + file.path() + ": file shrank while it was read");
    if (EVP_DigestUpdate(ctx, buf.data(), got) != 1) return DigestError(file.path());
    count -= static_cast<int64_t>(got);
  }
  return {};
}

util::Error Compute(const std::string& path, bool exact_block_is_single, std::string& etag,
                    platform::FileStatus& st) {
  etag.clear();
  platform::File file;
  if (util::Error err = platform::File::Open(path, file)) {
    logging::Error(err);
    return err;
  }
  if (util::Error err = file.Status(st)) {
    logging::Error(err);
    return err;
  }
  const int64_t size = st.size;

  int64_t blocks = size / BLKSIZE + (size % BLKSIZE != 0 ? 1 : 0);
  const uint32_t n = static_cast<uint32_t>(blocks);
  unsigned char raw[4 + kDigestLen];
  raw[0] = static_cast<unsigned char>(n & 0xff);
  raw[1] = static_cast<unsigned char>((n >> 8) & 0xff);
  raw[2] = static_cast<unsigned char>((n >> 16) & 0xff);
  raw[3] = static_cast<unsigned char>((n >> 24) & 0xff);

  const bool single = exact_block_is_single ? size <= BLKSIZE : size < BLKSIZE;
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kReadSize, std::max<int64_t>(size, 1))));
  Ctx outer(EVP_MD_CTX_new());
  Ctx inner(single ? nullptr : EVP_MD_CTX_new());
  const EVP_MD* sha1 = Sha1();
  util::Error err;
  if (!outer || (!single && !inner) || EVP_DigestInit_ex(outer.get(), sha1, nullptr) != 1) {
    err = DigestError(path);
    logging::Error(err);
    return err;
  }

  if (single) {
    err = Feed(file, outer.get(), buf, size);
  } else {
    int64_t left = size;
    for (int64_t b = 0; b < blocks && !err; b++) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_DigestInit_ex(inner.get(), sha1, nullptr) != 1) {
        err = DigestError(path);
        break;
      }
      const int64_t this_block = std::min(left, BLKSIZE);
      left -= this_block;
      if ((err = Feed(file, inner.get(), buf, this_block))) break;
      if (EVP_DigestFinal_ex(inner.get(), digest, &len) != 1 ||
          EVP_DigestUpdate(outer.get(), digest, len) != 1) {
        err = DigestError(path);
      }
    }
  }
  unsigned int len = 0;
  if (!err && EVP_DigestFinal_ex(outer.get(), raw + 4, &len) != 1) err = DigestError(path);
  if (err) {
    logging::Error(err);
    return err;
  }

  // 24 bytes encode to exactly 32 characters with no padding; switch to the
  // URL-safe alphabet.
  unsigned char text[33];
  EVP_EncodeBlock(text, raw, sizeof raw);
  etag.assign(reinterpret_cast<char*>(text), 32);
  for (char& c : etag) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return {};
}

}  // namespace

util::Error Etag(const std::string& path, std::string& etag) {
  platform::FileStatus st;
  return Compute(path, false, etag, st);
}

util::Error EtagWithStatus(const std::string& path, std::string& etag, platform::FileStatus& st) {
  return Compute(path, false, etag, st);
}

util::Error ETag(const std::string& path, std::string& etag) {
  platform::FileStatus st;
  return Compute(path, true, etag, st);
}

}  // namespace transfer
