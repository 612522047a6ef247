#include "etag/etag.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "logging/logext.h"
#include "platform/fs.h"
#include "util/escape.h"

namespace transfer {
namespace {

// Bounded read size: far below a block, large enough to keep the digest fed.
constexpr size_t kReadSize = 1 << 20;
constexpr size_t kDigestLen = 20;

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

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

// SHA-1 of `data`; OpenSSL fails here only when it is out of memory, which
// the program does not survive anyway.
Digest Sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, Sha1Md(), nullptr) != 1) len = 0;
  return Digest(reinterpret_cast<const char*>(md), len);
}

// The 4-byte count and the digest, in URL-safe base64 (24 bytes encode to
// exactly 32 characters with no padding).
std::string Encode(uint32_t count, const Digest& digest) {
  unsigned char raw[4 + kDigestLen] = {};
  raw[0] = static_cast<unsigned char>(count & 0xff);
  raw[1] = static_cast<unsigned char>((count >> 8) & 0xff);
  raw[2] = static_cast<unsigned char>((count >> 16) & 0xff);
  raw[3] = static_cast<unsigned char>((count >> 24) & 0xff);
  std::copy_n(digest.begin(), std::min(digest.size(), kDigestLen), raw + 4);
  unsigned char text[33];
  EVP_EncodeBlock(text, raw, sizeof raw);
  std::string etag(reinterpret_cast<char*>(text), 32);
  for (char& c : etag) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return etag;
}

uint32_t BlockCount(int64_t size) { return static_cast<uint32_t>(size / BLKSIZE + (size % BLKSIZE != 0 ? 1 : 0)); }

util::Error Compute(const std::string& path, bool exact_block_is_single, std::string& etag,
                    platform::FileStatus& st) {
  etag.clear();
  platform::File file;
  if (util::Error err = platform::File::Open(path, file)) {
    logging::Error(util::EscapeControl(err.message()));
    return err;
  }
  if (util::Error err = file.Status(st)) {
    logging::Error(util::EscapeControl(err.message()));
    return err;
  }
  const int64_t size = st.size;

  BlockDigester digester;
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kReadSize, std::max<int64_t>(size, 1))));
  for (int64_t left = size; left > 0;) {
    size_t got = 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    util::Error err = file.Read(buf.data(), want, got);
    // The block count was fixed from the size: a file cut short meanwhile
    // would give a value that matches no content, so it is a failure.
    if (!err && got == 0) err = util::Error("read " + path + ": file shrank while it was read");
    if (err) {
      logging::Error(util::EscapeControl(err.message()));
      return err;
    }
    digester.Update(buf.data(), got);
    left -= static_cast<int64_t>(got);
  }
  std::vector<Digest> blocks = digester.Finish();
  if (exact_block_is_single && size == BLKSIZE) {
    etag = Encode(1, blocks.front());
  } else {
    etag = EtagFromDigests(size, blocks);
  }
  return {};
}

}  // namespace

struct BlockDigester::Ctx {
  Ctx() : md(EVP_MD_CTX_new()) { Init(); }
  void Init() {
    if (md) EVP_DigestInit_ex(md.get(), Sha1Md(), nullptr);
  }
  MdCtx md;
};

BlockDigester::BlockDigester() : ctx_(std::make_unique<Ctx>()) {}
BlockDigester::~BlockDigester() = default;

void BlockDigester::Update(const char* data, size_t n) {
  size_ += static_cast<int64_t>(n);
  while (n > 0) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(BLKSIZE - in_block_, static_cast<int64_t>(n)));
    EVP_DigestUpdate(ctx_->md.get(), data, take);
    data += take;
    n -= take;
    in_block_ += static_cast<int64_t>(take);
    if (in_block_ == BLKSIZE) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctx_->md.get(), md, &len);
      done_.emplace_back(reinterpret_cast<const char*>(md), len);
      ctx_->Init();
      in_block_ = 0;
    }
  }
}

std::vector<Digest> BlockDigester::Finish() {
  if (in_block_ > 0 || done_.empty()) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md.get(), md, &len);
    done_.emplace_back(reinterpret_cast<const char*>(md), len);
  }
  std::vector<Digest> out = std::move(done_);
  Reset();
  return out;
}

void BlockDigester::Reset() {
  done_.clear();
  ctx_->Init();
  in_block_ = 0;
  size_ = 0;
}

std::string EtagFromDigests(int64_t size, const std::vector<Digest>& blocks) {
  if (blocks.empty()) return Encode(BlockCount(size), Sha1(""));
  // Below one block the content's own digest stands; from one block on, the
  // digest of the block digests.
  if (size < BLKSIZE) return Encode(BlockCount(size), blocks.front());
  std::string all;
  all.reserve(blocks.size() * kDigestLen);
  for (const Digest& d : blocks) all += d;
  return Encode(BlockCount(size), Sha1(all));
}

ReadResult EtagReader::Read(char* buf, size_t len) {
  ReadResult r = r_.Read(buf, len);
  if (r.n > 0) digester_.Update(buf, r.n);
  return r;
}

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
