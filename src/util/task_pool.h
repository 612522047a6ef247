// Threads that outlive the work they run: a task handed to the pool runs at
// once on an idle thread of the pool, or on a new one when none is idle, and
// the thread then waits for the next task instead of ending. Work that comes
// in many short pieces (the parts of many small uploads) so pays for a
// thread once per run, not once per piece.
//
//   util::TaskPool& pool = util::TaskPool::Shared();
//   pool.Run([state] { SendParts(*state); });   // the caller waits for its
//                                               // tasks by its own means
//
// The pool has no upper bound: a task never waits in a queue behind other
// tasks, so tasks that wait for each other, or for the caller, cannot
// deadlock, and N tasks handed over at once run N at a time. The number of
// threads is the most tasks that ever ran at the same time.
//
// Thread safety: Run may be called from any thread, a task included.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

class TaskPool {
 public:
  TaskPool() = default;
  // Waits for every task handed over, those that tasks hand over meanwhile
  // included, and ends every thread.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process-wide pool. It is never destroyed: its idle threads wait
  // until the process ends.
  static TaskPool& Shared();

  // Runs `task` on a thread of the pool; returns at once.
  void Run(std::function<void()> task);

  // Threads started so far.
  size_t Threads() const;
  // Threads waiting for a task now.
  size_t Idle() const;

 private:
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // handed over, not yet taken
  size_t waiting_ = 0;                       // threads waiting for a task
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace util
