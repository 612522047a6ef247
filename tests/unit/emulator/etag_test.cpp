// The archive ETag as the emulator computes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codec.h"
#include "etag.h"
#include "util/base64.h"

namespace emu {
namespace {

// Feeds the content in pieces, the last one possibly shorter. A piece of 0 would never advance,
// and empty content makes no Update call at all.
std::string EtagOf(const std::string& content, size_t piece) {
  EtagBuilder b;
  for (size_t off = 0; off < content.size(); off += piece)
    b.Update(content.data() + off, std::min(piece, content.size() - off));
  return b.Finish();
}

// Writes the block count as four bytes, lowest first, and puts the digest behind it. With a
// 20-byte digest that is 24 bytes, which Base64 turns into 32 characters without padding.
std::string ExpectedEtag(uint32_t blocks, const std::string& digest) {
  std::string raw(4, '\0');
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<char>((blocks >> (8 * i)) & 0xff);
  raw += digest;
  return util::Base64Url(raw);
}

// Below one block the digest is the plain SHA-1 of the content, as for "abc"; from exactly one
// block on it is the SHA-1 of the joined block digests.
TEST(Etag, KnownValuesAndBlockBoundaries) {
  const std::string block(kBlockSize, 'x');
  const std::string block_digest = Sha1Raw(block);
  static const struct {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"empty", "", "AAAAANo5o-5ea0sNMlW_75VgGJCv2AcJ"},
      {"abc", "abc", "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid"},
      // Exactly one block takes the two-level digest.
      {"one block", block, ExpectedEtag(1, Sha1Raw(block_digest))},
      {"block and one byte", block + "y", ExpectedEtag(2, Sha1Raw(block_digest + Sha1Raw("y")))},
  };
  // A piece of size + 1 passes everything at once and stays above zero for the empty content.
  for (const auto& c : cases) {
    // The value must not depend on how the body arrives.
    for (size_t piece : {size_t{1} << 20, size_t{4093}, c.content.size() + 1}) {
      if (c.content.size() > 1000 && piece == 1) continue;
      EXPECT_EQ(EtagOf(c.content, piece), c.want) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(Etag, BlockDigestsRebuildTheValue) {
  std::string content(kBlockSize * 2 + 5, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  EtagBuilder b;
  b.Update(content.data(), content.size());
  std::string whole = b.Finish();
  ASSERT_EQ(b.BlockDigests().size(), 3u);
  // The size and the three block digests, the last covering 5 bytes, must be enough to get the
  // same value without reading the content again.
  EXPECT_EQ(EtagBuilder::FromBlocks(static_cast<int64_t>(content.size()), b.BlockDigests()), whole);
}

}  // namespace
}  // namespace emu
