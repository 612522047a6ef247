// The leveled logger.
//
// A log line is a header (prefix, date, time with microseconds, level name,
// and, while the logger's own level is debug, the call site's file and line on
// every line) followed by the message:
//
//   2024/03/05 14:07:09.000042 [INFO]vault created
//   2024/03/05 14:07:09.000042 [DEBUG]put_archive.cpp:118: start upload
//
// Every operation that logs captures its caller's source location by itself
// (std::source_location), so the debug header names the logging call in our
// sources, not a line of this library.
//
// Message forms:
//   - line-wise (Debug, Info, Warn, Error): every item in its text form,
//     single blanks between all, a line feed at the end;
//   - formatted (the ...f operations): util::Sprintf rules (its verbs).
// Text forms are util::format.h's. So Error("DNS resolve error: ", err) writes
// "DNS resolve error:  <message>": the item's own blank and the joining one.
//
// Thread safety: a Logger may be used from any number of threads. Each line is
// built and written in one write under the logger's lock, so lines never mix.
// The time stamp is read before the lock, so neighbouring lines from different
// threads may carry time stamps slightly out of order.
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

#include "util/error.h"
#include "util/format.h"
#include "util/report.h"

namespace logging {

// Header flags (a bit set).
inline constexpr int kHeaderDate = 1;          // local date: 2009/01/23 and a blank
inline constexpr int kHeaderTime = 2;          // local time: 01:23:23 and a blank
inline constexpr int kHeaderMicroseconds = 4;  // implies the time: 01:23:23.123123
inline constexpr int kHeaderLongFile = 8;      // call site with the file's full path
inline constexpr int kHeaderShortFile = 16;    // call site with the file's last path element
inline constexpr int kHeaderModule = 32;       // asks for the call site (no text of its own)
inline constexpr int kHeaderLevel = 64;        // the level name
inline constexpr int kHeaderDefault = 119;     // all of the above except kHeaderLongFile

// Levels by number.
inline constexpr int kLevelDebug = 1;
inline constexpr int kLevelInfo = 2;
inline constexpr int kLevelWarn = 3;
inline constexpr int kLevelError = 4;
// Levels 5 and 6 are accepted as the lowest level written and write nothing.

// Level names, indexed by level number ("" for 0).
extern const std::array<std::string_view, 5> kLevels;

// Where lines go. Write gets one whole line per call; a failure is a kLocal
// error. Called under the logger's lock.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual util::Error Write(std::string_view data) = 0;
};

// A writer onto a file descriptor that it does not own (each line goes out
// with platform::WriteAll, nothing is held back).
std::shared_ptr<Writer> NewFdWriter(int fd);

// A writer that gives every line to `first`, then to `second`; its error is
// the first one met (the other still gets the line).
std::shared_ptr<Writer> NewTeeWriter(std::shared_ptr<Writer> first, std::shared_ptr<Writer> second);

// The source of a log line's time stamps (tests pass a fixed clock).
using Clock = std::chrono::system_clock::time_point (*)();

namespace detail {
// The first item of a line-wise call and the format of a formatted call, each with its
// caller's location (util/report.h).
using FirstItem = util::FirstItem;
using Format = util::FormatAt;
}  // namespace detail

class Logger {
 public:
  // A logger writing to `out` with the header `flags`; Level 1.
  Logger(std::shared_ptr<Writer> out, int flags);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Level 1, skipped (not even formatted) unless Level() < 2.
  template <typename... A>
  void Debug(util::FirstItem first, const A&... a) {
    if (Level() < 2) Out(kLevelDebug, first.where, util::LineWise(first, a...));
  }
  template <typename... A>
  void Debugf(util::FormatAt f, const A&... a) {
    if (Level() < 2) Out(kLevelDebug, f.where, util::Formatted(f, a...));
  }

  // Level 2, skipped (not even formatted) unless Level() < 3.
  template <typename... A>
  void Info(util::FirstItem first, const A&... a) {
    if (Level() < 3) Out(kLevelInfo, first.where, util::LineWise(first, a...));
  }
  template <typename... A>
  void Infof(util::FormatAt f, const A&... a) {
    if (Level() < 3) Out(kLevelInfo, f.where, util::Formatted(f, a...));
  }

  // Level 3 and 4.
  template <typename... A>
  void Warn(util::FirstItem first, const A&... a) {
    Out(kLevelWarn, first.where, util::LineWise(first, a...));
  }
  template <typename... A>
  void Warnf(util::FormatAt f, const A&... a) {
    Out(kLevelWarn, f.where, util::Formatted(f, a...));
  }
  template <typename... A>
  void Error(util::FirstItem first, const A&... a) {
    Out(kLevelError, first.where, util::LineWise(first, a...));
  }
  template <typename... A>
  void Errorf(util::FormatAt f, const A&... a) {
    Out(kLevelError, f.where, util::Formatted(f, a...));
  }

  // Writes one line of `level` with `text` (a line feed added unless the text
  // is empty or ends with one), in one write under the lock, unless level is
  // below Level(). req_id, when not empty, is written in brackets after the
  // time. `where` names the call site for the debug header; a location with
  // no file name shows as "???:0". Returns the writer's error (kLocal); a
  // skipped line is no error.
  util::Error Output(std::string_view req_id, int level, const std::source_location& where, std::string_view text);

  // Lowest level written. Read without the lock (it is atomic).
  int Level() const { return level_.load(std::memory_order_relaxed); }
  void SetOutputLevel(int level) { level_.store(level, std::memory_order_relaxed); }

  int Flags();
  void SetFlags(int flags);
  // Replaces the destination, under the lock.
  void SetOutput(std::shared_ptr<Writer> out);
  void SetOutput(int fd);
  // Replaces the time source (tests).
  void SetClock(Clock clock);

 private:
  void Out(int level, const std::source_location& where, const std::string& text) {
    // A write failure is dropped: logging never stops the program.
    (void)Output("", level, where, text);
  }

  std::mutex mu_;  // guards the fields below while a line is built and written
  int flag_;
  std::atomic<int> level_{1};
  std::shared_ptr<Writer> out_;
  std::string buf_;
  std::atomic<Clock> clock_;
};

// The standard logger: standard error, kHeaderDefault, Level 1
// until changed. It lives until the process ends.
Logger& Std();

// The reporter that the commands pass to the layers below them: its lines go to Std() at the
// matching level, each naming the reporting call.
util::Reporter& StdReporter();

// Package-level operations on Std(), each naming its own call site.
// Debug, Debugf, Info and Infof skip dropped lines without formatting them.
template <typename... A>
void Debug(util::FirstItem first, const A&... a) {
  Std().Debug(first, a...);
}
template <typename... A>
void Debugf(util::FormatAt f, const A&... a) {
  Std().Debugf(f, a...);
}
template <typename... A>
void Info(util::FirstItem first, const A&... a) {
  Std().Info(first, a...);
}
template <typename... A>
void Infof(util::FormatAt f, const A&... a) {
  Std().Infof(f, a...);
}
template <typename... A>
void Warn(util::FirstItem first, const A&... a) {
  Std().Warn(first, a...);
}
template <typename... A>
void Warnf(util::FormatAt f, const A&... a) {
  Std().Warnf(f, a...);
}
template <typename... A>
void Error(util::FirstItem first, const A&... a) {
  Std().Error(first, a...);
}
template <typename... A>
void Errorf(util::FormatAt f, const A&... a) {
  Std().Errorf(f, a...);
}
// Points Std() at `fd` (not owned), under its lock.
void SetOutput(int fd);
void SetOutput(std::shared_ptr<Writer> out);
void SetOutputLevel(int level);

}  // namespace logging
