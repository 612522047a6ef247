// The progress of a run over many files, shown as one line on standard
// error that is rewritten in place: files done of the total (the total
// marked as still growing until the walk or listing has ended), bytes, rate
// and time left.
//
// Only when standard error is a terminal: otherwise the object does nothing,
// so that output sent to a file or a pipe holds log lines alone. Nothing goes
// to standard output.
//
// Thread safety: AddTotal, TotalKnown and FileDone may be called from any
// thread; the line is drawn by a thread of the object's own twice a second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace transfer {

class ProgressLine {
 public:
  // `verb` names what a finished file is ("restored", "uploaded").
  explicit ProgressLine(std::string verb);
  // Ends the line (End).
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // More files (and their bytes) found.
  void AddTotal(int64_t files, int64_t bytes);
  // The walk or listing ended: the total is final.
  void TotalKnown();
  // One file finished (whatever its outcome), with its bytes.
  void FileDone(int64_t bytes);
  // Stops drawing, draws the final figures and ends the line. Safe to call
  // twice.
  void End();
  // True when the line is shown (standard error is a terminal): callers may
  // skip work done only for it.
  bool Enabled() const { return enabled_; }

  // The line for these figures (without the terminal controls); pure, for
  // tests.
  static std::string Format(const std::string& verb, int64_t done, int64_t total, bool total_known, int64_t bytes_done,
                            int64_t bytes_total, double seconds);

 private:
  void Draw();

  const std::string verb_;
  const bool enabled_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> bytes_total_{0};
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> bytes_done_{0};
  std::atomic<bool> total_known_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // protected by mu_
  std::thread thread_;
};

}  // namespace transfer
