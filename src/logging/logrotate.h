// Rotating log files.
//
// A RotateLogger writes lines into dir/<prefix><yyyymmdd><idx><suffix> and
// moves to the next index once the current file has reached `size` bytes.
// The size is looked at on every 100th line only, so a file grows past the
// limit by up to 99 lines. A day change alone starts no new file; the new
// date shows in the name at the next rotation.
//
// A facility of the logging library that the program itself does not switch
// on (its standard logger writes to standard output only); Logger::SetRotate
// puts a logger in rotating-file mode.
//
// Thread safety: every operation may be called from any thread. Counting,
// switching files and writing a line are serialised by one lock, so no line
// goes to a file that is being closed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "util/error.h"

namespace logging {

// The file name for index idx on the date of `when` (local time): the format
// "%s/%s%d%02d%02d%d%s" of dir, prefix, year, month, day, idx, suffix. So
// ("logs", "app.", ".log", 3) on 5 March 2024 is "logs/app.202403053.log".
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, int64_t idx,
                    std::chrono::system_clock::time_point when);
// The same for today.
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, int64_t idx);

class RotateLogger : public detail::Ops<RotateLogger> {
 public:
  // Opens the first file (index `idx`) and installs it; `level` is the
  // lowest level written. On failure returns null and sets `err` (kLocal,
  // the system's reason for the open).
  static std::shared_ptr<RotateLogger> Open(std::string dir, std::string prefix, std::string suffix, int64_t size,
                                            int64_t idx, int level, util::Error& err);
  ~RotateLogger();
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;

  // Counts the line; on every 100th, when the current file has reached the
  // size limit, advances the index and switches to the next file (opened
  // before the old one is closed; if it cannot be opened the old file is
  // kept and the next check tries the index after). Then writes the line
  // through the inner logger. Returns the write's error.
  util::Error Output(std::string_view req_id, int level, const std::source_location& where, std::string_view text);

  // Opens LogName(dir, prefix, suffix, idx) for appending, created with mode
  // 0777 before the umask. Returns the descriptor, or -1 and sets `err`
  // (kLocal).
  int OpenLogf(util::Error& err);
  // Makes fd the current file (taking ownership) with a new inner logger on
  // it: no prefix, kHeaderDefault, the current level. The old file is closed.
  void SetLogf(int fd);
  // Stores the level and sets the inner logger's.
  void SetOutputLevel(int level);
  int Level() const { return level_.load(std::memory_order_relaxed); }
  // Closes the current file; later lines are dropped (Output returns a
  // kLocal error).
  void Close();

  // The inner logger's settings and counters. A switch to the next file
  // makes a new inner logger (see SetLogf): flags, prefix and counts start
  // again from the defaults.
  void SetOutputLevelString(std::string_view word);
  std::array<int64_t, 6> Stat();
  int Flags();
  void SetFlags(int flags);
  std::string Prefix();
  void SetPrefix(std::string prefix);
  bool RotateMode() { return false; }

  // The current index (tests and diagnostics).
  int64_t Index();

 private:
  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, int64_t idx, int level);
  void SetLogfLocked(int fd);
  int OpenLogfLocked(util::Error& err);

  std::mutex mu_;  // serialises counting, switching and writing
  const std::string dir_;
  const std::string prefix_;
  const std::string suffix_;
  const int64_t size_;
  uint64_t cnt_ = 0;
  int64_t idx_;
  int logf_ = -1;
  std::atomic<int> level_;
  std::unique_ptr<Logger> logger_;
};

}  // namespace logging
