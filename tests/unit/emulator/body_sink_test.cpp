// Request bodies stored through BodySink: every byte reaches the file and the
// ETag whether the body is stored inline or streamed through the worker, and
// a write failure is reported without leaving the reader waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "body_sink.h"
#include "etag.h"

namespace emu {
namespace {

constexpr int64_t kMiB = 1 << 20;

class BodySinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/emu-sink-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string RandomBytes(size_t n) {
    std::mt19937 gen(static_cast<unsigned>(n));
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  }
  static std::string EtagOf(const std::string& s) {
    EtagBuilder b;
    b.Update(s.data(), s.size());
    return b.Finish();
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Feeds `body` the way the proxy does: each buffer filled whole from
  // socket reads of at most `piece` bytes, then committed.
  static void Feed(BodySink& sink, const std::string& body, size_t piece) {
    size_t off = 0;
    while (off < body.size()) {
      char* buf = sink.Buffer();
      size_t filled = 0;
      while (filled < sink.Capacity() && off < body.size()) {
        size_t n = std::min({piece, sink.Capacity() - filled, body.size() - off});
        std::copy_n(body.data() + off, n, buf + filled);
        filled += n;
        off += n;
      }
      sink.Commit(filled);
    }
  }

  std::string dir_;
};

TEST_F(BodySinkTest, EveryByteIsStoredAndHashedInlineOrStreamed) {
  static const struct {
    const char* name;
    int64_t size;
    bool declared;  // Content-Length given (else chunked: size unknown)
    size_t piece;   // largest socket read
    bool threaded;  // more than one buffer: streamed through the worker
  } cases[] = {
      {"empty", 0, true, 4096, false},
      {"one byte", 1, true, 4096, false},
      {"4 KiB in small reads", 4096, true, 1000, false},
      {"exactly one buffer", kMiB, true, 65536, false},
      {"one byte more than a buffer", kMiB + 1, true, 65536, true},
      {"several buffers with a partial tail", 5 * kMiB + 12345, true, 1 << 18, true},
      {"small chunked body", 7000, false, 3000, false},
      {"large chunked body", 3 * kMiB + 17, false, 65536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = RandomBytes(static_cast<size_t>(c.size));
    std::string path = dir_ + "/body";
    platform::WriteFile file;
    ASSERT_FALSE(platform::WriteFile::Create(path, 0644, file));
    EtagBuilder etag;
    {
      BodySink sink(file, etag, c.declared ? c.size : -1, true);
      EXPECT_LE(sink.Capacity(), static_cast<size_t>(std::max<int64_t>(c.declared ? c.size : kMiB, 1)))
          << "a declared body gets no larger buffer than it needs";
      Feed(sink, body, c.piece);
      EXPECT_FALSE(sink.Close());
      EXPECT_EQ(sink.Threaded(), c.threaded);
    }
    ASSERT_FALSE(file.Close());
    EXPECT_EQ(etag.Size(), c.size);
    EXPECT_EQ(etag.Finish(), EtagOf(body));
    EXPECT_TRUE(ReadFile(path) == body) << "stored bytes differ";
  }
}

TEST_F(BodySinkTest, AWriteFailureIsReportedAndStopsTheReader) {
  // Every write to /dev/full fails as on a full disk.
  for (int64_t size : {int64_t{100}, 6 * kMiB}) {
    SCOPED_TRACE(size);
    platform::WriteFile file;
    ASSERT_FALSE(platform::WriteFile::OpenExisting("/dev/full", file));
    EtagBuilder etag;
    BodySink sink(file, etag, size, false);
    std::string body = RandomBytes(static_cast<size_t>(size));
    size_t off = 0;
    // The proxy's loop: stop once the sink has failed. Without the check
    // it would still finish, since buffers are given back after a failure.
    while (off < body.size() && !sink.Failed()) {
      char* buf = sink.Buffer();
      size_t n = std::min(sink.Capacity(), body.size() - off);
      std::copy_n(body.data() + off, n, buf);
      sink.Commit(n);
      off += n;
    }
    util::Error err = sink.Close();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("cannot store the body"), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace emu
