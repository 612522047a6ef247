// Threads that outlive the work they run: a task handed to the pool runs on
// an idle thread of the pool, or on a new one when none is idle, and the
// thread then waits for the next task instead of ending. Work that comes in
// many pieces (the parts of many small uploads, the files of a tree, the
// blocks of many ETags) so pays for a thread once per run, not once per piece.
//
//   util::TaskPool& pool = util::TaskPool::Shared();
//   pool.Run([state] { SendParts(*state); });   // the caller waits for its
//                                               // tasks by its own means
//
//   util::TaskPool workers(threads, 0);          // at most `threads` at once
//   for (...) workers.Run([job] { Upload(job); });  // waits for a free thread
//   workers.Wait();
//
// An unbounded pool (the default) never makes a task wait in a queue behind
// other tasks, so tasks that wait for each other, or for the caller, cannot
// deadlock, and N tasks handed over at once run N at a time. Its number of
// threads is the most tasks that ever ran at the same time.
//
// A bounded pool runs at most `max_threads` tasks at once; a task handed over
// while all of them are busy waits in a queue of at most `queue` tasks, and
// Run waits while that queue is full (queue 0: Run returns once a thread has
// the task). Its tasks must not wait for tasks handed over after them.
//
// Thread safety: every operation may be called from any thread, a task of
// the pool included (but a task of a bounded pool that calls Run or Wait on
// its own pool may wait for ever).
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
  // An unbounded pool.
  TaskPool() = default;
  // A bounded pool: at most `max_threads` (1 or more) threads, at most
  // `queue` tasks waiting for one.
  TaskPool(size_t max_threads, size_t queue);
  // Waits for every task handed over, those that tasks hand over meanwhile
  // included, and ends every thread.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process-wide unbounded pool. It is never destroyed: its idle threads
  // wait until the process ends.
  static TaskPool& Shared();

  // Runs `task` on a thread of the pool. Returns at once on an unbounded
  // pool; a bounded one first waits for room (see above).
  void Run(std::function<void()> task);
  // Runs `task` only when a thread takes it at once (an idle one, or a new
  // one within the bound); false, with `task` not run, otherwise, also when
  // no thread can be started.
  bool TryRun(std::function<void()> task);
  // Waits until every task handed over so far has ended, those that tasks
  // hand over meanwhile included.
  void Wait();

  // Threads started so far.
  size_t Threads() const;
  // Threads waiting for a task now.
  size_t Idle() const;

 private:
  // True when a task handed over now is taken by a thread at once (`extra`
  // more tasks may wait in the queue). mu_ is held.
  bool RoomLocked(size_t extra) const;
  // Queues `task` and wakes or starts a thread for it. mu_ is held.
  void PushLocked(std::function<void()> task);
  void Loop();

  const size_t max_threads_ = 0;  // 0: no bound
  const size_t queue_ = 0;        // the queue bound of a bounded pool

  mutable std::mutex mu_;
  std::condition_variable wake_;   // a task was queued, or the pool ends
  std::condition_variable room_;   // a thread became free
  std::condition_variable ended_;  // a task ended
  // protected by mu_
  std::deque<std::function<void()>> tasks_;  // handed over, not yet taken
  size_t waiting_ = 0;                       // threads waiting for a task
  size_t running_ = 0;                       // tasks taken and not ended
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace util
