/*
 * Runs util::Backoff with a callback that records each pause, and checks the first value and the
 * growth of the rest.
 */
#include "util/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using std::chrono::milliseconds;

TEST(Backoff, DoublesFromAHundredMillisecondsUpToTwoSeconds) {
  std::vector<milliseconds> slept;
  util::Backoff pause([&slept](milliseconds d) { slept.push_back(d); });
  // Next only tells the coming pause and does not use it up: the first Wait below still records
  // 100 ms.
  EXPECT_EQ(pause.Next(), milliseconds(100));
  for (int i = 0; i < 8; ++i) pause.Wait();
  // Doubling 1600 would give 3200, so the sixth pause is cut to 2000 and stays there.
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400),
                                              milliseconds(800), milliseconds(1600), milliseconds(2000),
                                              milliseconds(2000), milliseconds(2000)}));
}

}  // namespace
