// The text of the progress line.

#include "stream/progress_line.h"

#include <gtest/gtest.h>

namespace {

// The rate is the bytes done over the seconds, and the time left is the remaining bytes at that
// rate: 7201 - 1 bytes at 1 B/s make 7200 s, shown as 2h00m. While the total is not known, the
// 9999 given for it must not show, and zero seconds must give 0 B/s.
TEST(ProgressLine, Format) {
  struct {
    const char* name;
    int64_t done, total;
    bool known;
    int64_t bytes_done, bytes_total;
    double seconds;
    const char* want;
  } cases[] = {
      {"walk still going: no total bytes, no time left", 2, 5, false, 2048, 9999, 2.0,
       "2/5+ files restored, 2.0 KiB, 1.0 KiB/s"},
      {"total known", 1, 4, true, 1 << 20, 4 << 20, 1.0, "1/4 files restored, 1.0 MiB of 4.0 MiB, 1.0 MiB/s, 3s left"},
      {"nothing yet", 0, 0, false, 0, 0, 0.0, "0/0+ files restored, 0 B, 0 B/s"},
      {"long wait", 1, 2, true, 1, 7201, 1.0, "1/2 files restored, 1 B of 7.0 KiB, 1 B/s, 2h00m left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        transfer::ProgressLine::Format("restored", c.done, c.total, c.known, c.bytes_done, c.bytes_total, c.seconds),
        c.want)
        << c.name;
  }
}

TEST(ProgressLine, SilentWithoutTerminal) {
  // ctest runs the tests with standard error on a pipe or a file.
  transfer::ProgressLine line("restored");
  EXPECT_FALSE(line.Enabled());
  // On a disabled line these calls have no result to check; they only have to return normally.
  line.AddTotal(1, 10);
  line.FileDone(10);
  line.End();
}

}  // namespace
