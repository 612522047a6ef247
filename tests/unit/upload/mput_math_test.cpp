// The pure parts of the multipart upload: part counts, the per-part send
// rate, the finish body, the --etags list and how a list is fitted to a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "etag/etag.h"
#include "upload/mput_engine.h"
#include "stream/ratelimit.h"
#include "upload/multipart.h"

namespace transfer {
namespace {

using List = std::vector<std::string>;

TEST(MputMath, PartCount) {
  static const struct {
    int64_t size, blk, want;
  } cases[] = {
      {0, kBlockSize, 0},
      {1, kBlockSize, 1},
      {kBlockSize, kBlockSize, 1},
      {kBlockSize + 1, kBlockSize, 2},
      {10 * 1024 * 1024, kBlockSize, 3},
      {int64_t(1) << 40, kBlockSize, 262144},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PartCount(c.size, c.blk), c.want) << "size " << c.size << " blk " << c.blk;
  }
}

TEST(MputMath, SpeedShare) {
  static const struct {
    int64_t limit;
    int threads;
    int64_t parts, want;
  } cases[] = {
      {1000, 5, 12, 200},                     // more parts than threads: shared by the threads
      {1000, 5, 2, 500},                      // fewer parts: shared by the parts
      {1000, 5, 5, 200},  {1000, 5, 0, 200},  // an empty file counts no parts
      {999, 5, 12, 199},                      // truncated
      {4, 5, 12, 0},                          // below 1: the parts go unthrottled
      {-1, 5, 12, 0},                         // no limit stays no limit
      {1000, 1, 3, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpeedLimitThread(c.limit, c.threads, c.parts), c.want)
        << c.limit << " over " << c.threads << " threads, " << c.parts << " parts";
  }
}

TEST(MputMath, FinishBodyListsEtagsWithoutQuotes) {
  static const struct {
    List etags;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"\"a\"", "\"b\"", "c"}, "a,b,c"},
      {{"\"\"x\"\""}, "x"},  // every leading and trailing quote goes
      {{"a\"b"}, "a\"b"},    // inner quotes stay
      {{"\"", ""}, ","},
  };
  for (const auto& c : cases) EXPECT_EQ(FinishBody(c.etags), c.want);
}

TEST(MputMath, SplitEtags) {
  static const struct {
    std::string text;
    List want;
  } cases[] = {
      {"", {""}}, {"a", {"a"}}, {"a,b,c", {"a", "b", "c"}}, {",", {"", ""}}, {"a,,c,", {"a", "", "c", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitEtags(c.text), c.want) << "[" << c.text << "]";
}

TEST(MputMath, FitEtags) {
  static const struct {
    List in;
    int64_t parts;
    List want;
    std::string err;
  } cases[] = {
      {{}, 3, {"", "", ""}, ""},
      {{""}, 3, {"", "", ""}, ""},  // the --etags default sends every part
      {{"a"}, 3, {"a", "", ""}, ""},
      {{"a", "b", "c"}, 3, {"a", "b", "c"}, ""},
      {{""}, 0, {}, ""},  // an empty file with the default
      {{"a", "b", ""}, 2, {"a", "b"}, ""},
      {{"a", "b", "c", "d"}, 3, {}, "etag list names part 3 but the file has only 3 parts"},
      {{"a"}, 0, {}, "etag list names part 0 but the file has only 0 parts"},
  };
  for (const auto& c : cases) {
    List got = c.in;
    util::Error err = FitEtags(got, c.parts);
    EXPECT_EQ(err.Message(), c.err);
    if (!err) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(MputMath, RetriedFailures) {
  for (int s : {500, 503, 599, 408}) EXPECT_TRUE(MputRetryable(util::Error::Http(s, "x"))) << s;
  for (int s : {200, 400, 403, 404, 499, 600}) EXPECT_FALSE(MputRetryable(util::Error::Http(s, "x"))) << s;
  EXPECT_TRUE(MputRetryable(util::Error::Transport("reset")));
  EXPECT_TRUE(MputRetryable(util::Error::Busy("open lock: file exists")));
  EXPECT_FALSE(MputRetryable(util::Error::Local("open f: no such file or directory")));
  EXPECT_FALSE(MputRetryable(util::Error::InvalidReply("etag mismatch")));
  EXPECT_FALSE(MputRetryable(util::Error()));
}

}  // namespace
}  // namespace transfer
