// Streaming computation of the service's content hash (the archive "ETag").
//
// The value is 4 bytes of block count N (little-endian) followed by a SHA-1
// digest D, in URL-safe base64 (always 32 characters). The content is cut into
// blocks of kBlockSize bytes; N is the number of blocks (0 for no content).
// D is the SHA-1 of the content when it is shorter than one block, otherwise
// the SHA-1 of the concatenated per-block SHA-1 digests. A content of exactly
// one block therefore gets the two-level digest.
//
// Not thread safe: one builder per body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"

namespace emu {

inline constexpr int64_t kBlockSize = 4194304;

class EtagBuilder {
 public:
  EtagBuilder() = default;
  EtagBuilder(const EtagBuilder&) = delete;
  EtagBuilder& operator=(const EtagBuilder&) = delete;

  // Feeds the next bytes of the content.
  void Update(const void* data, size_t n);

  // Bytes fed so far.
  int64_t Size() const { return size_; }

  // Finishes and returns the 32-character text. The builder must not be fed
  // afterwards.
  std::string Finish();

  // Raw SHA-1 digests of the complete blocks and of the last partial block, in
  // order (available after finish()). A multipart finish rebuilds the
  // archive's value from its parts' block digests.
  const std::vector<std::string>& BlockDigests() const { return blocks_; }

  // The text for a content of `size` bytes whose per-block digests are
  // `blocks` (one per block, in order).
  static std::string FromBlocks(int64_t size, const std::vector<std::string>& blocks);

 private:
  void CloseBlock();

  platform::Sha1 block_;  // the current block's digest
  int64_t in_block_ = 0;
  int64_t size_ = 0;
  std::vector<std::string> blocks_;
};

}  // namespace emu
