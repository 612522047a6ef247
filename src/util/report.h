// The seam through which the layers below the commands say what happens while they work.
//
// Those layers never write to the log themselves: they return their util::Error and report
// lines through a Reporter that the command passes in. Behind it the command keeps the one
// place that decides where a line goes (the leveled log, by logging::StdReporter()).
//
// The line forms are the log's: line-wise (Debug, Info, Warn, Error: every item in its text
// form, single blanks between all, a line feed at the end) and formatted (the ...f forms:
// util::Sprintf rules). Every form captures its caller's source location, so a debug line
// names the reporting call in our sources.
#pragma once

#include <array>
#include <concepts>
#include <source_location>
#include <string>
#include <string_view>

#include "util/format.h"

namespace util {

// How much a line matters; the numbers are the log's levels.
enum class Severity : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// The first item of a line-wise call, kept by address together with the caller's location
// (captured by this implicit conversion at the call site). It is turned into text only when
// the line is kept.
struct FirstItem {
  template <typename T>
  FirstItem(const T& v, std::source_location site = std::source_location::current())
      : ptr(static_cast<const void*>(&v)), make(&Make<T>), where(site) {}

  template <typename T>
  static fmt_detail::Arg Make(const void* p) {
    return fmt_detail::MakeArg(*static_cast<const T*>(p));
  }

  const void* ptr;
  fmt_detail::Arg (*make)(const void*);
  std::source_location where;
};

// The format of a formatted call, with the caller's location.
struct FormatAt {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> FormatAt(
      const S& fmt, std::source_location site = std::source_location::current())
      : text(fmt), where(site) {}

  std::string_view text;
  std::source_location where;
};

// The text of a line-wise call: blanks between all items, a line feed at the end.
template <typename... A>
std::string LineWise(const FirstItem& first, const A&... rest) {
  const std::array<fmt_detail::Arg, 1 + sizeof...(A)> args{first.make(first.ptr), fmt_detail::MakeArg(rest)...};
  std::string buf;
  fmt_detail::AppendPrintln(buf, args.data(), args.size());
  return buf;
}

// The text of a formatted call.
template <typename... A>
std::string Formatted(const FormatAt& format, const A&... args) {
  const std::array<fmt_detail::Arg, sizeof...(A)> a{fmt_detail::MakeArg(args)...};
  std::string buf;
  fmt_detail::AppendFormat(buf, format.text, a.data(), a.size());
  return buf;
}

class Reporter {
 public:
  virtual ~Reporter() = default;

  // Whether a line of `severity` is kept (a dropped line's text is never built).
  virtual bool Wants(Severity severity) const = 0;
  // One line of `severity`; `where` names the reporting call.
  virtual void Line(Severity severity, const std::source_location& where, std::string_view text) = 0;

  template <typename... A>
  void Debug(FirstItem first, const A&... a) {
    Say(Severity::kDebug, first, a...);
  }
  template <typename... A>
  void Debugf(FormatAt f, const A&... a) {
    Sayf(Severity::kDebug, f, a...);
  }
  template <typename... A>
  void Info(FirstItem first, const A&... a) {
    Say(Severity::kInfo, first, a...);
  }
  template <typename... A>
  void Infof(FormatAt f, const A&... a) {
    Sayf(Severity::kInfo, f, a...);
  }
  template <typename... A>
  void Warn(FirstItem first, const A&... a) {
    Say(Severity::kWarn, first, a...);
  }
  template <typename... A>
  void Warnf(FormatAt f, const A&... a) {
    Sayf(Severity::kWarn, f, a...);
  }
  template <typename... A>
  void Error(FirstItem first, const A&... a) {
    Say(Severity::kError, first, a...);
  }
  template <typename... A>
  void Errorf(FormatAt f, const A&... a) {
    Sayf(Severity::kError, f, a...);
  }

 private:
  template <typename... A>
  void Say(Severity severity, const FirstItem& first, const A&... a) {
    if (Wants(severity)) Line(severity, first.where, LineWise(first, a...));
  }
  template <typename... A>
  void Sayf(Severity severity, const FormatAt& f, const A&... a) {
    if (Wants(severity)) Line(severity, f.where, Formatted(f, a...));
  }
};

// A reporter that keeps nothing (for callers that have nothing to show, and tests).
Reporter& Silent();

}  // namespace util
