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
//   - line-wise (Debug, Info, Warn, Error, Println, Fatalln, Panicln): every
//     item in its text form, single blanks between all, a line feed at the end;
//   - print-wise (Print, Fatal, Panic, Stack): a blank only between two
//     neighbours that are both non-strings;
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
#include <stdexcept>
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
inline constexpr int kLevelPanic = 5;
inline constexpr int kLevelFatal = 6;

// Level names, indexed by level number ("" for 0).
extern const std::array<std::string_view, 7> kLevels;

// The level SetOutputLevelString picks for a word: "debug"/"DEBUG" 1,
// "info"/"INFO" 2, "warn"/"WARN" 3, "error"/"ERROR" 4, any other word 2.
int LevelFromWord(std::string_view word);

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

// Raised by the Panic operations after the line is written; it carries the
// message text. Nothing in the program catches it.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The source of a log line's time stamps (tests pass a fixed clock).
using Clock = std::chrono::system_clock::time_point (*)();

namespace detail {

// The first item of a line-wise or print-wise call and the format of a formatted call, each
// with its caller's location (util/report.h).
using FirstItem = util::FirstItem;
using Format = util::FormatAt;
using util::Formatted;
using util::LineWise;

template <typename... A>
std::string PrintWise(const FirstItem& first, const A&... rest) {
  const std::array<util::fmt_detail::Arg, 1 + sizeof...(A)> args{first.make(first.ptr),
                                                                 util::fmt_detail::MakeArg(rest)...};
  std::string buf;
  util::fmt_detail::AppendPrint(buf, args.data(), args.size());
  return buf;
}

// Appends the all-threads stack dump of Stack (cut at 1,048,576 bytes).
void AppendStackDump(std::string& out);

[[noreturn]] void Exit1();

// The logging operations shared by Logger and RotateLogger. D provides
//   util::Error Output(std::string_view req_id, int level,
//                      const std::source_location& where, std::string_view text);
//   int Level() const;
template <typename D>
class Ops {
 public:
  // Level 2, formatted / print-wise / line-wise.
  template <typename... A>
  void Printf(Format f, const A&... a) {
    Out(kLevelInfo, f.where, Formatted(f, a...));
  }
  template <typename... A>
  void Print(FirstItem first, const A&... a) {
    Out(kLevelInfo, first.where, PrintWise(first, a...));
  }
  template <typename... A>
  void Println(FirstItem first, const A&... a) {
    Out(kLevelInfo, first.where, LineWise(first, a...));
  }

  // Level 1, skipped (not even formatted) unless Level() < 2.
  template <typename... A>
  void Debugf(Format f, const A&... a) {
    if (Self().Level() < 2) Out(kLevelDebug, f.where, Formatted(f, a...));
  }
  template <typename... A>
  void Debug(FirstItem first, const A&... a) {
    if (Self().Level() < 2) Out(kLevelDebug, first.where, LineWise(first, a...));
  }

  // Level 2, skipped (not even formatted) unless Level() < 3.
  template <typename... A>
  void Infof(Format f, const A&... a) {
    if (Self().Level() < 3) Out(kLevelInfo, f.where, Formatted(f, a...));
  }
  template <typename... A>
  void Info(FirstItem first, const A&... a) {
    if (Self().Level() < 3) Out(kLevelInfo, first.where, LineWise(first, a...));
  }

  // Level 3 and 4.
  template <typename... A>
  void Warnf(Format f, const A&... a) {
    Out(kLevelWarn, f.where, Formatted(f, a...));
  }
  template <typename... A>
  void Warn(FirstItem first, const A&... a) {
    Out(kLevelWarn, first.where, LineWise(first, a...));
  }
  template <typename... A>
  void Errorf(Format f, const A&... a) {
    Out(kLevelError, f.where, Formatted(f, a...));
  }
  template <typename... A>
  void Error(FirstItem first, const A&... a) {
    Out(kLevelError, first.where, LineWise(first, a...));
  }

  // Level 6, then the process exits with status 1.
  template <typename... A>
  [[noreturn]] void Fatal(FirstItem first, const A&... a) {
    Out(kLevelFatal, first.where, PrintWise(first, a...));
    Exit1();
  }
  template <typename... A>
  [[noreturn]] void Fatalf(Format f, const A&... a) {
    Out(kLevelFatal, f.where, Formatted(f, a...));
    Exit1();
  }
  template <typename... A>
  [[noreturn]] void Fatalln(FirstItem first, const A&... a) {
    Out(kLevelFatal, first.where, LineWise(first, a...));
    Exit1();
  }

  // Level 5, then PanicError carrying the message is thrown.
  template <typename... A>
  [[noreturn]] void Panic(FirstItem first, const A&... a) {
    Raise(first.where, PrintWise(first, a...));
  }
  template <typename... A>
  [[noreturn]] void Panicf(Format f, const A&... a) {
    Raise(f.where, Formatted(f, a...));
  }
  template <typename... A>
  [[noreturn]] void Panicln(FirstItem first, const A&... a) {
    Raise(first.where, LineWise(first, a...));
  }

  // Level 4: the items print-wise, a line feed, the call stacks of the
  // process's threads, a line feed.
  template <typename... A>
  void Stack(FirstItem first, const A&... a) {
    std::string text = PrintWise(first, a...);
    text += '\n';
    AppendStackDump(text);
    text += '\n';
    Out(kLevelError, first.where, text);
  }

 private:
  D& Self() { return static_cast<D&>(*this); }
  void Out(int level, const std::source_location& where, const std::string& text) {
    // A write failure is dropped: logging never stops the program.
    (void)Self().Output("", level, where, text);
  }
  [[noreturn]] void Raise(const std::source_location& where, const std::string& text) {
    std::string msg = text;  // the buffer is reused by the next line
    Out(kLevelPanic, where, msg);
    throw PanicError(msg);
  }
};

}  // namespace detail

class RotateLogger;

class Logger : public detail::Ops<Logger> {
 public:
  // A logger writing to `out` with `prefix` first on every line and the header
  // `flags`; Level 1, not in rotating-file mode.
  Logger(std::shared_ptr<Writer> out, std::string prefix, int flags);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line of `level` with `text` (a line feed added unless the text
  // is empty or ends with one), in one write under the lock, unless level is
  // below Level(). req_id, when not empty, is written in brackets after the
  // time. `where` names the call site for the debug header; a location with
  // no file name shows as "???:0". In rotating-file mode the line goes to the
  // rotating logger instead (its level decides). Returns the writer's error
  // (kLocal); a skipped line is no error.
  util::Error Output(std::string_view req_id, int level, const std::source_location& where, std::string_view text);

  // Lowest level written. Read without the lock (it is atomic).
  int Level() const { return level_.load(std::memory_order_relaxed); }
  // Sets Level (and the rotating logger's level in rotating-file mode).
  void SetOutputLevel(int level);
  // "debug"/"DEBUG" 1, "info"/"INFO" 2, "warn"/"WARN" 3, "error"/"ERROR" 4,
  // any other word 2.
  void SetOutputLevelString(std::string_view word);

  // Lines written so far per level 0 to 5 (fatal lines are not counted).
  std::array<int64_t, 6> Stat();
  int Flags();
  void SetFlags(int flags);
  std::string Prefix();
  void SetPrefix(std::string prefix);
  // Replaces the destination, under the lock.
  void SetOutput(std::shared_ptr<Writer> out);
  void SetOutput(int fd);
  // Replaces the time source (tests).
  void SetClock(Clock clock);

  // Puts the logger into rotating-file mode: from now on every line goes to
  // `rotate` (which must not be null).
  void SetRotate(std::shared_ptr<RotateLogger> rotate);
  bool RotateMode();
  // In rotating-file mode closes the rotating logger's file; otherwise nothing.
  void Close();

 private:
  std::mutex mu_;  // guards the fields below while a line is built and written
  std::string prefix_;
  int flag_;
  std::atomic<int> level_{1};
  std::shared_ptr<Writer> out_;
  std::string buf_;
  std::array<int64_t, 6> level_stats_{};
  std::atomic<bool> rotate_{false};  // set once rotate_logger_ is in place
  std::shared_ptr<RotateLogger> rotate_logger_;
  std::atomic<Clock> clock_;
};

// A new logger (Level 1) on a writer or on a file descriptor it does not own.
std::unique_ptr<Logger> New(std::shared_ptr<Writer> out, std::string prefix, int flags);
std::unique_ptr<Logger> New(int fd, std::string prefix, int flags);

// The standard logger: standard error, no prefix, kHeaderDefault, Level 1
// until changed. It lives until the process ends.
Logger& Std();

// The reporter that the commands pass to the layers below them: its lines go to Std() at the
// matching level, each naming the reporting call.
util::Reporter& StdReporter();

// Package-level operations on Std(), each naming its own call site.
// Debug, Debugf, Info and Infof skip dropped lines without formatting them.
template <typename... A>
void Debug(detail::FirstItem first, const A&... a) {
  Std().Debug(first, a...);
}
template <typename... A>
void Debugf(detail::Format f, const A&... a) {
  Std().Debugf(f, a...);
}
template <typename... A>
void Info(detail::FirstItem first, const A&... a) {
  Std().Info(first, a...);
}
template <typename... A>
void Infof(detail::Format f, const A&... a) {
  Std().Infof(f, a...);
}
template <typename... A>
void Warn(detail::FirstItem first, const A&... a) {
  Std().Warn(first, a...);
}
template <typename... A>
void Warnf(detail::Format f, const A&... a) {
  Std().Warnf(f, a...);
}
template <typename... A>
void Error(detail::FirstItem first, const A&... a) {
  Std().Error(first, a...);
}
template <typename... A>
void Errorf(detail::Format f, const A&... a) {
  Std().Errorf(f, a...);
}
template <typename... A>
void Printf(detail::Format f, const A&... a) {
  Std().Printf(f, a...);
}
template <typename... A>
void Print(detail::FirstItem first, const A&... a) {
  Std().Print(first, a...);
}
template <typename... A>
void Println(detail::FirstItem first, const A&... a) {
  Std().Println(first, a...);
}
template <typename... A>
[[noreturn]] void Fatal(detail::FirstItem first, const A&... a) {
  Std().Fatal(first, a...);
}
template <typename... A>
[[noreturn]] void Fatalf(detail::Format f, const A&... a) {
  Std().Fatalf(f, a...);
}
template <typename... A>
[[noreturn]] void Fatalln(detail::FirstItem first, const A&... a) {
  Std().Fatalln(first, a...);
}
template <typename... A>
[[noreturn]] void Panic(detail::FirstItem first, const A&... a) {
  Std().Panic(first, a...);
}
template <typename... A>
[[noreturn]] void Panicf(detail::Format f, const A&... a) {
  Std().Panicf(f, a...);
}
template <typename... A>
[[noreturn]] void Panicln(detail::FirstItem first, const A&... a) {
  Std().Panicln(first, a...);
}
template <typename... A>
void Stack(detail::FirstItem first, const A&... a) {
  Std().Stack(first, a...);
}

// Points Std() at `fd` (not owned), under its lock.
void SetOutput(int fd);
void SetOutput(std::shared_ptr<Writer> out);
void SetOutputLevel(int level);
void SetOutputLevelString(std::string_view word);

}  // namespace logging
