#include "stream/ratelimit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "unit/stream/readers.h"

namespace transfer {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Time moves only when someone sleeps or the test advances it.
class FakeClock : public Clock {
 public:
  nanoseconds Now() override { return now; }
  void Sleep(nanoseconds d) override {
    sleeps.push_back(d);
    now += d;
  }
  nanoseconds now{seconds(1000)};
  std::vector<nanoseconds> sleeps;
};

TEST(TokenBucketTest, Arithmetic) {
  // Each step: advance the clock by `advance`, take `take` tokens; expect the
  // wait and the tokens left afterwards.
  struct Step {
    nanoseconds advance;
    int64_t take;
    nanoseconds wait;
    int64_t left;
  };
  struct {
    const char* name;
    int64_t rate, capacity;
    std::vector<Step> steps;
  } cases[] = {
      {"full at start, then refills at the rate",
       100,
       100,
       {{nanoseconds(0), 100, nanoseconds(0), 0},
        {nanoseconds(0), 50, milliseconds(500), -50},
        {milliseconds(500), 0, nanoseconds(0), 0},
        {seconds(1), 100, nanoseconds(0), 0}}},
      {"idle time earns no more than the capacity", 100, 100, {{seconds(3600), 150, milliseconds(500), -50}}},
      {"a take larger than the capacity goes into debt",
       100,
       100,
       {{nanoseconds(0), 250, milliseconds(1500), -150}, {milliseconds(1500), 0, nanoseconds(0), 0}}},
      {"debts queue up behind each other",
       10,
       10,
       {{nanoseconds(0), 10, nanoseconds(0), 0},
        {nanoseconds(0), 10, seconds(1), -10},
        {nanoseconds(0), 10, seconds(2), -20}}},
      {"whole tokens: the wait rounds up to the instant the last one is earned",
       3,
       3,
       {{nanoseconds(0), 4, nanoseconds(333333334), -1},
        {nanoseconds(333333333), 0, nanoseconds(0), -1},
        {nanoseconds(1), 0, nanoseconds(0), 0}}},
      {"fractions of a token add up across calls",
       1000,
       1000,
       {{nanoseconds(0), 1000, nanoseconds(0), 0},
        {nanoseconds(400000), 0, nanoseconds(0), 0},
        {nanoseconds(400000), 0, nanoseconds(0), 0},
        {nanoseconds(400000), 0, nanoseconds(0), 1}}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    TokenBucket bucket(c.rate, c.capacity, clock);
    int i = 0;
    for (const Step& s : c.steps) {
      clock.now += s.advance;
      EXPECT_EQ(bucket.Take(s.take).count(), s.wait.count()) << c.name << ", step " << i;
      EXPECT_EQ(bucket.Available(), s.left) << c.name << ", step " << i;
      i++;
    }
  }
}

TEST(TokenBucketTest, NoLimitNeverWaits) {
  for (int64_t rate : {0, -1}) {
    FakeClock clock;
    TokenBucket bucket(rate, rate, clock);
    bucket.Wait(1 << 30);
    EXPECT_TRUE(clock.sleeps.empty()) << rate;
  }
}

TEST(RateLimitedReaderTest, AverageRateAfterBurst) {
  // 1000 bytes at 100 bytes/s with a burst of 100: the first 100 go at once,
  // the other 900 take 9 seconds. Data passes unchanged.
  FakeClock clock;
  const nanoseconds start = clock.now;
  TokenBucket bucket(100, 100, clock);
  std::string data;
  for (int i = 0; i < 1000; i++) data.push_back(static_cast<char>('a' + i % 26));
  testutil::MemReader src(data);
  RateLimitedReader r(src, bucket);
  EXPECT_EQ(testutil::Drain(r, 100), data);
  EXPECT_EQ((clock.now - start).count(), nanoseconds(seconds(9)).count());
  // The first read was covered by the full bucket; every later one waited.
  ASSERT_EQ(clock.sleeps.size(), 9u);
  for (nanoseconds d : clock.sleeps) EXPECT_EQ(d.count(), nanoseconds(seconds(1)).count());
}

TEST(RateLimitedReaderTest, ReadsLargerThanTheBucket) {
  FakeClock clock;
  const nanoseconds start = clock.now;
  TokenBucket bucket(100, 100, clock);
  testutil::MemReader src(std::string(1000, 'x'));
  RateLimitedReader r(src, bucket);
  EXPECT_EQ(testutil::Drain(r, 400).size(), 1000u);
  EXPECT_EQ((clock.now - start).count(), nanoseconds(seconds(9)).count());
}

TEST(RateLimitedReaderTest, ReadersOfOneBucketShareItsRate) {
  // Three readers of 1000 bytes take turns at one bucket of 100 bytes/s: the
  // 3000 bytes take 29 seconds after the first 100, where readers with a
  // bucket each would take 9 seconds side by side.
  FakeClock clock;
  const nanoseconds start = clock.now;
  TokenBucket shared(100, 100, clock);
  std::vector<testutil::MemReader> sources(3, testutil::MemReader(std::string(1000, 'x')));
  std::vector<RateLimitedReader> readers;
  readers.reserve(sources.size());
  for (auto& src : sources) readers.emplace_back(src, shared);
  int64_t total = 0;
  for (bool more = true; more;) {
    more = false;
    for (auto& r : readers) {
      char buf[100];
      const ReadResult got = r.Read(buf, sizeof buf);
      total += static_cast<int64_t>(got.n);
      more = more || got.n > 0;
    }
  }
  EXPECT_EQ(total, 3000);
  EXPECT_EQ((clock.now - start).count(), nanoseconds(seconds(29)).count());
  // What the commands share: one second's burst at the rate; no bucket, no
  // limit, for 0 or less.
  ASSERT_NE(SharedLimit(100), nullptr);
  EXPECT_EQ(SharedLimit(100)->Available(), 100);
  EXPECT_EQ(SharedLimit(0), nullptr);
  EXPECT_EQ(SharedLimit(-1), nullptr);
}

TEST(TokenBucketTest, TakesFromManyThreadsLoseNoToken) {
  // Time stands still, so every token taken must show as debt: a take that
  // raced another would lose some.
  class FrozenClock : public Clock {
   public:
    nanoseconds Now() override { return seconds(5); }
    void Sleep(nanoseconds) override {}
  } clock;
  TokenBucket bucket(1000, 1000, clock);
  constexpr int kThreads = 8;
  constexpr int kTakes = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&bucket] {
      for (int i = 0; i < kTakes; i++) bucket.Wait(7);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bucket.Available(), 1000 - int64_t{kThreads} * kTakes * 7);
}

TEST(RateLimitedReaderTest, ErrorsPassThroughWithoutWaiting) {
  FakeClock clock;
  TokenBucket bucket(10, 10, clock);
  testutil::MemReader src(std::string(100, 'x'), 100, 10);
  RateLimitedReader r(src, bucket);
  util::Error err;
  EXPECT_EQ(testutil::Drain(r, 50, &err).size(), 10u);
  EXPECT_EQ(err.Message(), "disk on fire");
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
}  // namespace transfer
