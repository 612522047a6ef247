#include "etag/etag.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "stream/reader.h"
#include "unit/state/scratch.h"

namespace transfer {
namespace {

std::string Sha1(std::string_view data) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string Base64Url(std::string_view raw) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < raw.size(); i += 3) {
    uint32_t v = 0;
    for (size_t j = 0; j < 3; j++) {
      v = (v << 8) | (i + j < raw.size() ? static_cast<uint8_t>(raw[i + j]) : 0);
    }
    for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
  }
  return out;  // the raw form is always 24 bytes: no padding needed
}

// The ETag worked out directly from the block rule on the content in memory.
std::string Expected(const std::string& data, bool exact_block_is_single) {
  const uint64_t size = data.size();
  const uint64_t blk = 4194304;
  const uint32_t n = static_cast<uint32_t>((size + blk - 1) / blk);
  std::string raw;
  for (int i = 0; i < 4; i++) raw.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  const bool single = exact_block_is_single ? size <= blk : size < blk;
  if (single) {
    raw += Sha1(data);
  } else {
    std::string digests;
    for (uint64_t off = 0; off < size; off += blk) digests += Sha1(std::string_view(data).substr(off, blk));
    raw += Sha1(digests);
  }
  return Base64Url(raw);
}

std::string Content(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(EtagTest, KnownVectors) {
  testutil::ScratchDir dir;
  struct {
    const char* content;
    const char* etag;
  } cases[] = {
      {"", "AAAAANo5o-5ea0sNMlW_75VgGJCv2AcJ"},
      {"abc", "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "f";
    testutil::WriteFile(path, c.content);
    std::string a, b;
    EXPECT_FALSE(Etag(path, a, util::Silent())) << c.content;
    EXPECT_FALSE(ETag(path, b, util::Silent())) << c.content;
    EXPECT_EQ(a, c.etag) << "Etag of \"" << c.content << "\"";
    EXPECT_EQ(b, c.etag) << "ETag of \"" << c.content << "\"";
  }
}

// Sizes around the block boundary, where the block split and the
// single-block rule of the two operations matter.
TEST(EtagTest, BlockBoundaries) {
  testutil::ScratchDir dir;
  const size_t blk = static_cast<size_t>(kBlockSize);
  const size_t sizes[] = {1, blk - 1, blk, blk + 1, 2 * blk + 5};
  for (size_t size : sizes) {
    const std::string data = Content(size);
    const std::string path = dir / "f";
    testutil::WriteFile(path, data);
    std::string upload, command;
    ASSERT_FALSE(Etag(path, upload, util::Silent())) << size;
    ASSERT_FALSE(ETag(path, command, util::Silent())) << size;
    EXPECT_EQ(upload, Expected(data, false)) << "Etag, size " << size;
    EXPECT_EQ(command, Expected(data, true)) << "ETag, size " << size;
    EXPECT_EQ(upload.size(), 32u);
    if (size == blk) {
      EXPECT_NE(upload, command) << "exactly one block: the two operations differ";
      EXPECT_EQ(upload.substr(0, 5), "AQAAA") << "both count N = 1";
      EXPECT_EQ(command.substr(0, 5), "AQAAA");
    } else {
      EXPECT_EQ(upload, command) << size;
    }
  }
}

// Files of several blocks are digested on several threads: the blocks of a
// whole number of blocks, a short last block, and more blocks than threads
// (each thread takes several) must give the value of one sequential pass.
TEST(EtagTest, SeveralBlocksOnSeveralThreadsMatchOneSequentialPass) {
  const size_t blk = static_cast<size_t>(kBlockSize);
  const size_t sizes[] = {2 * blk, 3 * blk, 5 * blk - 1, 9 * blk + 7};
  testutil::ScratchDir dir;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string data = Content(size);
    const std::string path = dir / "f";
    testutil::WriteFile(path, data);

    BlockDigester sequential;
    sequential.Update(data.data(), data.size());
    const std::string one_pass = EtagFromDigests(static_cast<int64_t>(size), sequential.Finish());

    std::string upload, command;
    platform::FileStatus st;
    ASSERT_FALSE(EtagWithStatus(path, upload, st, util::Silent()));
    ASSERT_FALSE(ETag(path, command, util::Silent()));
    EXPECT_EQ(upload, one_pass);
    EXPECT_EQ(upload, Expected(data, false));
    EXPECT_EQ(command, upload);
    EXPECT_EQ(st.size, static_cast<int64_t>(size));
  }
}

// Files digested at once from several threads share the threads that help
// with their blocks: each still gets its own value.
TEST(EtagTest, FilesDigestedAtOnceEachGetTheirOwnValue) {
  const size_t blk = static_cast<size_t>(kBlockSize);
  testutil::ScratchDir dir;
  std::vector<std::string> paths, want;
  for (size_t i = 0; i < 4; ++i) {
    std::string data = Content(2 * blk + 1 + i);
    paths.push_back(dir / ("f" + std::to_string(i)));
    testutil::WriteFile(paths.back(), data);
    want.push_back(Expected(data, false));
  }
  std::vector<std::string> got(paths.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < paths.size(); ++i) {
    callers.emplace_back([&, i] { EXPECT_FALSE(Etag(paths[i], got[i], util::Silent())); });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(got, want);
}

// The ETag worked out on the way by an upload: the bytes go through an
// EtagReader in reads of any length, or arrive as whole parts of kBlockSize
// whose digests are the ETag's block digests.
TEST(EtagTest, ComputedFromTheBytesSentOrFromPartDigests) {
  const size_t blk = static_cast<size_t>(kBlockSize);
  const size_t sizes[] = {0, 1, blk - 1, blk, blk + 1, 2 * blk + 5};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string data = Content(size);
    testutil::ScratchDir dir;
    testutil::WriteFile(dir / "f", data);
    platform::File file;
    ASSERT_FALSE(platform::File::Open(dir / "f", file));
    FileReader source(file);
    EtagReader reader(source);
    std::vector<char> buf(300007);  // reads that straddle the block ends
    for (;;) {
      ReadResult r = reader.Read(buf.data(), buf.size());
      ASSERT_FALSE(r.err);
      if (r.n == 0) break;
    }
    EXPECT_EQ(reader.Digester().Size(), static_cast<int64_t>(size));
    EXPECT_EQ(EtagFromDigests(static_cast<int64_t>(size), reader.Digester().Finish()), Expected(data, false));

    std::vector<Digest> parts;
    for (size_t off = 0; off < size; off += blk) parts.push_back(Sha1(std::string_view(data).substr(off, blk)));
    EXPECT_EQ(EtagFromDigests(static_cast<int64_t>(size), parts), Expected(data, false));
  }
}

// Buffers of every size handed to a BackgroundDigester, across block
// boundaries, give the digests of one BlockDigester over the same bytes.
TEST(EtagTest, BackgroundDigesterMatchesBlockDigester) {
  std::string data(static_cast<size_t>(2 * kBlockSize + 12345), '\0');
  uint32_t x = 7;
  for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  for (size_t chunk : {size_t{1} << 20, size_t{1000003}, static_cast<size_t>(kBlockSize), data.size()}) {
    SCOPED_TRACE(chunk);
    BackgroundDigester bg;
    std::string buf;
    for (size_t off = 0; off < data.size(); off += chunk) {
      buf.assign(data, off, chunk);
      bg.Submit(buf);
      EXPECT_TRUE(buf.empty());
    }
    BlockDigester one;
    one.Update(data.data(), data.size());
    EXPECT_EQ(bg.Finish(), one.Finish());
  }
  BackgroundDigester empty;
  BlockDigester none;
  EXPECT_EQ(empty.Finish(), none.Finish());
}

TEST(EtagTest, FailuresAreLoggedAndReturned) {
  testutil::ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A socket cannot be opened at all: the reason names what it is instead.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir / "sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir / "missing", "open " + (dir / "missing") + ": no such file or directory"},
      {dir.Path(), "read " + dir.Path() + ": is a directory"},
      // Refused at once: a FIFO without a writer would block the open.
      {dir / "fifo", "open " + (dir / "fifo") + ": not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {sock_path, "open " + sock_path + ": not a regular file"},
  };
  for (const auto& c : cases) {
    testutil::LogCapture log;
    std::string etag = "stale";
    util::Error err = Etag(c.path, etag, logging::StdReporter());
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(etag, "");
    EXPECT_NE(log.Text().find("[ERROR]"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
    EXPECT_EQ(ETag(c.path, etag, logging::StdReporter()).Message(), c.message);
  }
  ::close(sock);
}

}  // namespace
}  // namespace transfer
