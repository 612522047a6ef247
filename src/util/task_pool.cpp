#include "util/task_pool.h"

#include <system_error>
#include <utility>

namespace util {

TaskPool::TaskPool(size_t max_threads, size_t queue) : max_threads_(max_threads > 0 ? max_threads : 1), queue_(queue) {}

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

bool TaskPool::RoomLocked(size_t extra) const {
  if (max_threads_ == 0) return true;
  // Every waiting thread takes one queued task, and every thread that may
  // still be started one more.
  return tasks_.size() < waiting_ + (max_threads_ - threads_.size()) + extra;
}

void TaskPool::PushLocked(std::function<void()> task) {
  tasks_.push_back(std::move(task));
  // With fewer waiting threads than tasks queued, one more thread is needed
  // now (within the bound). A thread woken earlier still counts as waiting
  // until it holds the lock again, and the wake below reaches one that has
  // not been woken yet. Once the pool is being destroyed its threads stay as
  // they are: they take every task still queued before they end.
  if (!stop_ && waiting_ < tasks_.size() && (max_threads_ == 0 || threads_.size() < max_threads_)) {
    try {
      threads_.emplace_back([this] { Loop(); });
    } catch (...) {
      // No thread to be had: the task is not kept for later either (whoever
      // handed it over learns that it will not run, and what it refers to may
      // be gone by the time a thread would take it).
      tasks_.pop_back();
      throw;
    }
  } else {
    wake_.notify_one();
  }
}

void TaskPool::Run(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [this] { return RoomLocked(queue_); });
  PushLocked(std::move(task));
}

bool TaskPool::TryRun(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_ || !RoomLocked(0)) return false;
  try {
    PushLocked(std::move(task));
  } catch (const std::system_error&) {
    return false;  // no thread to be had: the task is not run
  }
  return true;
}

void TaskPool::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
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
      room_.notify_all();
      wake_.wait(lock);
      --waiting_;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    // A place in the queue came free.
    room_.notify_all();
    lock.unlock();
    task();
    // Whatever the task held goes before the thread waits again.
    task = nullptr;
    lock.lock();
    --running_;
    room_.notify_all();
    ended_.notify_all();
  }
}

}  // namespace util
