#include "util/task_pool.h"

#include <utility>

namespace util {

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

TaskPool& TaskPool::Shared() {
  // Leaked on purpose: a thread still waiting in it when the process ends
  // must not find it destroyed.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

void TaskPool::Run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back(std::move(task));
  // Every waiting thread takes at most one task: with fewer of them than
  // tasks queued, one more thread is needed now. A thread woken earlier
  // still counts as waiting until it holds the lock again, and the wake
  // below reaches one that has not been woken yet.
  // Once the pool is being destroyed its threads stay as they are: they
  // take every task still queued before they end.
  if (!stop_ && waiting_ < tasks_.size()) {
    threads_.emplace_back([this] { Loop(); });
  } else {
    wake_.notify_one();
  }
}

size_t TaskPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

size_t TaskPool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

void TaskPool::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (tasks_.empty()) {
      if (stop_) return;
      ++waiting_;
      wake_.wait(lock);
      --waiting_;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Whatever the task held goes before the thread waits again.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace util
