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

}  // namespace
