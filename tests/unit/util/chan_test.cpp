/*
 * Exercises util::Chan both with a buffer and with capacity 0, where a send must meet a receiver.
 * Most tests put one side on its own thread, let it run into a wait, and then release it from the
 * main thread by the opposite operation or by Close. Results are read after join, or through
 * atomics while the other thread may still run. Closing is part of the contract under test: items
 * already buffered can still be received, later sends fail, and blocked threads wake.
 */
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
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_FALSE(ch.TrySend(3));

  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(3));
    sent = true;
  });
  LetOthersRun();
  EXPECT_FALSE(sent) << "send into a full channel returned without room";
  // Taking 1 frees a slot, which lets the blocked send of 3 finish; without this receive the join
  // below would hang.
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Chan, HandOverSendWaitsForReceiver) {
  util::Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver is waiting";
  int got = 0;
  EXPECT_FALSE(ch.TryRecv(got)) << "no sender is waiting";

  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  LetOthersRun();
  EXPECT_FALSE(sent) << "hand-over send returned before anyone took the item";
  // An item whose sender is still waiting is not buffered, so it does not count towards the size.
  EXPECT_EQ(ch.Size(), 0u);
  while (!ch.TryRecv(got)) std::this_thread::yield();
  EXPECT_EQ(got, 7);
  t.join();
  EXPECT_TRUE(sent);
}

// TrySend on a hand-over channel succeeds only once the receiver is already waiting, so the main
// thread repeats it until the other one has reached Recv.
TEST(Chan, HandOverTrySendReachesWaitingReceiver) {
  util::Chan<int> ch(0);
  std::thread t([&] { EXPECT_EQ(ch.Recv(), 5); });
  while (!ch.TrySend(5)) std::this_thread::yield();
  t.join();
}

TEST(Chan, CloseLetsReceiversDrainThenEnds) {
  util::Chan<int> ch(3);
  ch.Send(1);
  ch.Send(2);
  ch.Close();
  ch.Close();  // harmless
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 1);
  int got = 0;
  // Closed but not yet empty: the buffered 2 comes out as kOk, and kClosed is reported only after
  // it.
  EXPECT_EQ(ch.RecvFor(10ms, got), util::RecvStatus::kOk);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.RecvFor(10ms, got), util::RecvStatus::kClosed);
  EXPECT_FALSE(ch.TryRecv(got));
}

TEST(Chan, CloseWakesEveryWaiter) {
  for (size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    util::Chan<int> full(cap);
    // With capacity 1 the buffer must be filled first, or the send of 9 would succeed at once.
    // With capacity 0 the lack of a receiver is enough to block it.
    if (cap > 0) full.Send(0);
    util::Chan<int> empty(cap);
    std::atomic<int> done{0};
    std::thread sender([&] {
      EXPECT_FALSE(full.Send(9));
      ++done;
    });
    std::thread receiver([&] {
      EXPECT_EQ(empty.Recv(), std::nullopt);
      ++done;
    });
    LetOthersRun();
    full.Close();
    empty.Close();
    sender.join();
    receiver.join();
    EXPECT_EQ(done, 2);
    // The hand-over item whose send failed is withdrawn, not delivered.
    if (cap == 0) {
      EXPECT_EQ(full.Recv(), std::nullopt);
    }
  }
}

TEST(Chan, RecvForTimesOutOnEmptyChannel) {
  for (size_t cap : {0u, 4u}) {
    util::Chan<int> ch(cap);
    int got = -1;
    EXPECT_EQ(ch.RecvFor(20ms, got), util::RecvStatus::kTimeout);
    // A timeout leaves the output variable as it was.
    EXPECT_EQ(got, -1);
  }
}

TEST(Chan, RecvForWakesOnSend) {
  util::Chan<int> ch(0);
  std::thread t([&] { EXPECT_TRUE(ch.Send(3)); });
  int got = 0;
  // Generous bound: a receive that does not wake would hang here, not fail late.
  EXPECT_EQ(ch.RecvFor(10s, got), util::RecvStatus::kOk);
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
    // One counter per item. Item s * 500 + k is unique over all senders, from 0 to 1999: sender 2
    // with k = 10 sends 1010. A lost item leaves its counter at 0, a doubled one takes it to 2.
    std::vector<std::atomic<int>> seen(kSenders * kPerSender);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        for (int k = 0; k < kPerSender; ++k) EXPECT_TRUE(ch.Send(s * kPerSender + k));
      });
    }
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([&] {
        while (auto v = ch.Recv()) ++seen[static_cast<size_t>(*v)];
      });
    }
    // The order matters. Closing before the senders are done would make their sends fail, and
    // joining the receivers before Close would hang, since their loops end only when the channel
    // is closed and drained.
    for (auto& t : threads) t.join();
    ch.Close();
    for (auto& t : receivers) t.join();
    for (size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k], 1) << "item " << k;
  }
}

TEST(Chan, KeepsOrderForOneSender) {
  util::Chan<int> ch(0);
  std::thread t([&] {
    for (int k = 0; k < 100; ++k) ch.Send(k);
    // Ends the receive loop below, which has no other way to know that 100 items were all.
    ch.Close();
  });
  int want = 0;
  while (auto v = ch.Recv()) EXPECT_EQ(*v, want++);
  EXPECT_EQ(want, 100);
  t.join();
}

// unique_ptr cannot be copied, so this compiles only as long as the channel moves items in and
// out.
TEST(Chan, MovesOnlyTypes) {
  util::Chan<std::unique_ptr<int>> ch(1);
  EXPECT_TRUE(ch.Send(std::make_unique<int>(4)));
  auto v = ch.Recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 4);
}

}  // namespace
