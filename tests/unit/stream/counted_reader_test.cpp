#include "stream/counted_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "unit/state/scratch.h"
#include "unit/stream/readers.h"

namespace transfer {
namespace {

// Points standard output at a file while alive and gives back what was
// written there. Standard output is then no terminal, as in a pipe.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) : path_(path) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { Restore(); }
  std::string Take() {
    Restore();
    std::string text;
    FILE* f = std::fopen(path_.c_str(), "rb");
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    if (f) std::fclose(f);
    return text;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string path_;
  int saved_ = -1;
};

class CountedReaderTest : public ::testing::Test {
 protected:
  void TearDown() override { console_w.store(0); }
  testutil::ScratchDir dir_;
};

TEST_F(CountedReaderTest, BarTexts) {
  struct {
    int64_t readn, total;
    int width;
    std::string bar;
  } cases[] = {
      // 80 columns, finished: 70 "=", ">" and the label, 79 characters.
      {100, 100, 80, std::string(80, '\r') + std::string(70, '=') + ">[100.0%]"},
      // Whole percent only: 42.7% shows as 42.0%.
      {427, 1000, 20, std::string(20, '\r') + std::string(4, '=') + ">[42.0%]"},
      // k = 1: no "=" at all.
      {1, 12, 20, std::string(20, '\r') + ">[8.0%]"},
      {0, 100, 20, std::string(20, '\r') + ">[0.0%]"},
      // Unknown width: no returns, no "=", just the arrow and the label.
      {50, 100, 0, ">[50.0%]"},
      // Width narrower than the label.
      {100, 100, 5, std::string(5, '\r') + ">[100.0%]"},
      // Unknown total (a reply without a usable length): nothing proportional,
      // whatever was received, with or without a console.
      {4194304, -1, 0, ">[4194304 bytes]"},
      {int64_t{1} << 40, -1, 80, std::string(80, '\r') + ">[1099511627776 bytes]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressBar(c.readn, c.total, c.width), c.bar) << c.readn << "/" << c.total << " at width " << c.width;
  }
  EXPECT_EQ(ProgressBar(100, 100, 80).size() - 80, 79u);
}

TEST_F(CountedReaderTest, DrawsAfterEveryReadOfTheSource) {
  console_w.store(20);
  testutil::MemReader src("0123456789", 5);
  CountedReader r(src, 10, true);
  StdoutCapture out(dir_ / "out");
  const std::string data = testutil::Drain(r, 64);
  const std::string text = out.Take();
  EXPECT_EQ(data, "0123456789");
  EXPECT_EQ(r.Readn(), 10);
  const std::string half = std::string(20, '\r') + std::string(5, '=') + ">[50.0%]";
  const std::string full = std::string(20, '\r') + std::string(10, '=') + ">[100.0%]";
  // The read that meets the end of the data reaches the source and redraws.
  EXPECT_EQ(text, half + full + full);
  EXPECT_EQ(src.calls, 3);
}

TEST_F(CountedReaderTest, NoConsoleAppendsLabels) {
  // console_w is 0 and standard output is a file, so the width stays unknown.
  testutil::MemReader src(std::string(100, 'x'), 40);
  CountedReader r(src, 100, true);
  StdoutCapture out(dir_ / "out");
  testutil::Drain(r, 64);
  EXPECT_EQ(out.Take(), ">[40.0%]>[80.0%]>[100.0%]>[100.0%]");
  EXPECT_EQ(console_w.load(), 0);
}

TEST_F(CountedReaderTest, UnknownTotalKeepsEveryRedrawSmall) {
  // 4 MiB through an unknown total, no console: each redraw is a label of a
  // few bytes (it used to be about fifteen "=" per byte received so far).
  const std::string body(4 << 20, 'x');
  testutil::MemReader src(body, 64 << 10);
  CountedReader r(src, -1, true);
  StdoutCapture out(dir_ / "out");
  EXPECT_EQ(testutil::Drain(r, 64 << 10).size(), body.size());
  const std::string text = out.Take();
  EXPECT_LT(text.size(), 65u * 25u) << text.substr(0, 200);
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_NE(text.find(">[4194304 bytes]"), std::string::npos);
}

TEST_F(CountedReaderTest, QuietAndEmpty) {
  StdoutCapture out(dir_ / "out");
  console_w.store(20);
  testutil::MemReader src(std::string(100, 'x'), 40);
  CountedReader quiet(src, 100, false);
  EXPECT_EQ(testutil::Drain(quiet, 64).size(), 100u);
  EXPECT_EQ(quiet.Readn(), 100);

  // A total of 0 is the end of the data at once: the source is not read and
  // nothing is drawn.
  testutil::MemReader empty("");
  CountedReader none(empty, 0, true);
  char buf[8];
  ReadResult res = none.Read(buf, sizeof buf);
  EXPECT_EQ(res.n, 0u);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(empty.calls, 0);
  EXPECT_EQ(out.Take(), "");
}

TEST_F(CountedReaderTest, ErrorSticks) {
  testutil::MemReader src(std::string(100, 'x'), 30, 60);
  CountedReader r(src, 100, false);
  util::Error err;
  EXPECT_EQ(testutil::Drain(r, 64, &err).size(), 60u);
  EXPECT_EQ(err.Message(), "disk on fire");
  const int calls = src.calls;
  char buf[8];
  for (int i = 0; i < 2; i++) {
    ReadResult res = r.Read(buf, sizeof buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_EQ(res.err.Message(), "disk on fire");
  }
  EXPECT_EQ(src.calls, calls) << "a failed source is not read again";
  EXPECT_EQ(r.Readn(), 60);
}

}  // namespace
}  // namespace transfer
