#include "etag.h"

#include "codec.h"
#include "util/base64.h"

#include <algorithm>
#include <cstdlib>

namespace emu {

void EtagBuilder::CloseBlock() {
  std::string digest = block_.Final();
  // A digest the library could not compute would store a wrong ETag.
  if (digest.size() != platform::kSha1Len) std::abort();
  blocks_.push_back(std::move(digest));
  in_block_ = 0;
}

void EtagBuilder::Update(const void* data, size_t n) {
  auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), kBlockSize - in_block_));
    block_.Update(p, take);
    in_block_ += static_cast<int64_t>(take);
    size_ += static_cast<int64_t>(take);
    p += take;
    n -= take;
    if (in_block_ == kBlockSize) CloseBlock();
  }
}

std::string EtagBuilder::Finish() {
  if (in_block_ > 0) CloseBlock();
  return FromBlocks(size_, blocks_);
}

std::string EtagBuilder::FromBlocks(int64_t size, const std::vector<std::string>& blocks) {
  // A content shorter than one block has exactly one block, whose digest is the
  // digest of the whole content; an empty content has no block at all.
  std::string digest;
  if (size == 0) {
    digest = Sha1Raw("");
  } else if (size < kBlockSize) {
    digest = blocks.at(0);
  } else {
    std::string joined;
    joined.reserve(blocks.size() * 20);
    for (const auto& b : blocks) joined += b;
    digest = Sha1Raw(joined);
  }
  auto count = static_cast<uint32_t>(blocks.size());
  unsigned char raw[24];
  raw[0] = static_cast<unsigned char>(count & 0xff);
  raw[1] = static_cast<unsigned char>((count >> 8) & 0xff);
  raw[2] = static_cast<unsigned char>((count >> 16) & 0xff);
  raw[3] = static_cast<unsigned char>((count >> 24) & 0xff);
  std::copy(digest.begin(), digest.end(), raw + 4);
  return util::Base64Url(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace emu
