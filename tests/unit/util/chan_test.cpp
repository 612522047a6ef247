#include "util/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Gives another thread a chance to run into a wait. Only used to make a
// missing wait visible; no result depends on how long it takes.
void LetOthersRun() { std::this_thread::sleep_for(30ms); }

TEST(Chan, BufferedSendWaitsOnlyWhenFull) {
  util::Chan<int> ch(2);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_FALSE(ch.try_send(3));

  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.send(3));
    sent = true;
  });
  LetOthersRun();
  EXPECT_FALSE(sent) << "send into a full channel returned without room";
  EXPECT_EQ(ch.recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Chan, HandOverSendWaitsForReceiver) {
  util::Chan<int> ch(0);
  EXPECT_FALSE(ch.try_send(1)) << "no receiver is waiting";
  int got = 0;
  EXPECT_FALSE(ch.try_recv(got)) << "no sender is waiting";

  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  LetOthersRun();
  EXPECT_FALSE(sent) << "hand-over send returned before anyone took the item";
  EXPECT_EQ(ch.size(), 0u);
  while (!ch.try_recv(got)) std::this_thread::yield();
  EXPECT_EQ(got, 7);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, HandOverTrySendReachesWaitingReceiver) {
  util::Chan<int> ch(0);
  std::thread t([&] { EXPECT_EQ(ch.recv(), 5); });
  while (!ch.try_send(5)) std::this_thread::yield();
  t.join();
}

TEST(Chan, CloseLetsReceiversDrainThenEnds) {
  util::Chan<int> ch(3);
  ch.send(1);
  ch.send(2);
  ch.close();
  ch.close();  // harmless
  EXPECT_FALSE(ch.send(3));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(ch.recv(), 1);
  int got = 0;
  EXPECT_EQ(ch.recv_for(10ms, got), util::RecvStatus::Ok);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.recv_for(10ms, got), util::RecvStatus::Closed);
  EXPECT_FALSE(ch.try_recv(got));
}

TEST(Chan, CloseWakesEveryWaiter) {
  for (size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    util::Chan<int> full(cap);
    if (cap > 0) full.send(0);
    util::Chan<int> empty(cap);
    std::atomic<int> done{0};
    std::thread sender([&] {
      EXPECT_FALSE(full.send(9));
      ++done;
    });
    std::thread receiver([&] {
      EXPECT_EQ(empty.recv(), std::nullopt);
      ++done;
    });
    LetOthersRun();
    full.close();
    empty.close();
    sender.join();
    receiver.join();
    EXPECT_EQ(done, 2);
    // The hand-over item whose send failed is withdrawn, not delivered.
    if (cap == 0) {
      EXPECT_EQ(full.recv(), std::nullopt);
    }
  }
}

TEST(Chan, RecvForTimesOutOnEmptyChannel) {
  for (size_t cap : {0u, 4u}) {
    util::Chan<int> ch(cap);
    int got = -1;
    EXPECT_EQ(ch.recv_for(20ms, got), util::RecvStatus::Timeout);
    EXPECT_EQ(got, -1);
  }
}

TEST(Chan, RecvForWakesOnSend) {
  util::Chan<int> ch(0);
  std::thread t([&] { EXPECT_TRUE(ch.send(3)); });
  int got = 0;
  // Generous bound: a receive that does not wake would hang here, not fail late.
  EXPECT_EQ(ch.recv_for(10s, got), util::RecvStatus::Ok);
  EXPECT_EQ(got, 3);
  t.join();
}

// Many senders and receivers: every item arrives exactly once, in every
// capacity.
TEST(Chan, ManyThreadsDeliverEachItemOnce) {
  for (size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    util::Chan<int> ch(cap);
    constexpr int kSenders = 4, kPerSender = 500, kReceivers = 3;
    std::vector<std::atomic<int>> seen(kSenders * kPerSender);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        for (int k = 0; k < kPerSender; ++k) EXPECT_TRUE(ch.send(s * kPerSender + k));
      });
    }
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([&] {
        while (auto v = ch.recv()) ++seen[static_cast<size_t>(*v)];
      });
    }
    for (auto& t : threads) t.join();
    ch.close();
    for (auto& t : receivers) t.join();
    for (size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k], 1) << "item " << k;
  }
}

TEST(Chan, KeepsOrderForOneSender) {
  util::Chan<int> ch(0);
  std::thread t([&] {
    for (int k = 0; k < 100; ++k) ch.send(k);
    ch.close();
  });
  int want = 0;
  while (auto v = ch.recv()) EXPECT_EQ(*v, want++);
  EXPECT_EQ(want, 100);
  t.join();
}

TEST(Chan, MovesOnlyTypes) {
  util::Chan<std::unique_ptr<int>> ch(1);
  EXPECT_TRUE(ch.send(std::make_unique<int>(4)));
  auto v = ch.recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 4);
}

}  // namespace
