#include "util/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Tasks that each wait until all of them have started: a pool that queued a
// task behind a running one would leave them waiting until the deadline.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}

  // Counts the caller in and waits (10 s at most) for the others; true when
  // all arrived.
  bool Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    ++arrived_;
    all_.notify_all();
    return all_.wait_for(lock, 10s, [this] { return arrived_ >= n_; });
  }

  // Waits (10 s at most) until `k` callers have left Arrive.
  void Left() {
    std::lock_guard<std::mutex> lock(mu_);
    ++left_;
    done_.notify_all();
  }
  bool WaitLeft(int k) {
    std::unique_lock<std::mutex> lock(mu_);
    return done_.wait_for(lock, 10s, [this, k] { return left_ >= k; });
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable all_;
  std::condition_variable done_;
  int arrived_ = 0;
  int left_ = 0;
};

// Runs `n` tasks that meet each other; returns how many met all the others.
int RunMeeting(util::TaskPool& pool, int n) {
  Rendezvous meet(n);
  std::atomic<int> met{0};
  for (int i = 0; i < n; ++i) {
    pool.Run([&meet, &met] {
      if (meet.Arrive()) met.fetch_add(1);
      meet.Left();
    });
  }
  EXPECT_TRUE(meet.WaitLeft(n));
  return met.load();
}

TEST(TaskPool, TasksHandedOverAtOnceRunAtOnceAndThreadsAreKeptForLaterTasks) {
  util::TaskPool pool;
  EXPECT_EQ(RunMeeting(pool, 8), 8);
  EXPECT_EQ(pool.Threads(), 8u);

  // Once the threads wait again, the next tasks run on them: no new thread.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.Idle() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(pool.Idle(), 8u);
  EXPECT_EQ(RunMeeting(pool, 8), 8);
  EXPECT_EQ(pool.Threads(), 8u);

  // More tasks than idle threads: the pool grows by what is missing.
  while (pool.Idle() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(pool.Idle(), 8u);
  EXPECT_EQ(RunMeeting(pool, 11), 11);
  EXPECT_EQ(pool.Threads(), 11u);
}

TEST(TaskPool, TaskMayHandOverTasksAndDestructionRunsEveryTaskFirst) {
  std::atomic<int> ran{0};
  {
    util::TaskPool pool;
    for (int i = 0; i < 20; ++i) {
      pool.Run([&pool, &ran] {
        ran.fetch_add(1);
        pool.Run([&ran] { ran.fetch_add(1); });
      });
    }
  }
  EXPECT_EQ(ran.load(), 40);
}

// A gate that tasks wait at until it opens, counting those that arrived.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool WaitArrived(int k) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [this, k] { return arrived_ >= k; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(TaskPool, BoundedPoolRunsAtMostItsThreadsAndQueuesAtMostItsQueue) {
  static const struct { size_t threads, queue; } cases[] = {{1, 0}, {2, 0}, {1, 2}, {3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, queue " << c.queue);
    util::TaskPool pool(c.threads, c.queue);
    Gate gate;
    std::atomic<int> ran{0};
    auto task = [&gate, &ran] {
      gate.Pass();
      ran.fetch_add(1);
    };
    // Every thread busy, then the queue full: the next task finds no room.
    for (size_t i = 0; i < c.threads + c.queue; ++i) pool.Run(task);
    ASSERT_TRUE(gate.WaitArrived(static_cast<int>(c.threads)));
    EXPECT_FALSE(pool.TryRun(task));
    EXPECT_EQ(pool.Threads(), c.threads);
    gate.Open();
    pool.Wait();
    EXPECT_EQ(ran.load(), static_cast<int>(c.threads + c.queue));
    // Free threads take tasks again, and no thread is added for them.
    for (int i = 0; i < 20; ++i) pool.Run(task);
    pool.Wait();
    EXPECT_EQ(ran.load(), static_cast<int>(c.threads + c.queue) + 20);
    EXPECT_EQ(pool.Threads(), c.threads);
  }
}

TEST(TaskPool, RunWaitsForAFreeThreadAndNeverExceedsTheBound) {
  util::TaskPool pool(3, 0);
  std::atomic<int> running{0}, most{0}, ran{0};
  for (int i = 0; i < 200; ++i) {
    pool.Run([&] {
      const int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      std::this_thread::yield();
      running.fetch_sub(1);
      ran.fetch_add(1);
    });
  }
  pool.Wait();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(pool.Threads(), 3u);
}

}  // namespace
