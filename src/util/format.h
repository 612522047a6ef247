// Text forming with printf-like verbs, type-safe.
//
// The program's messages are written with a few verbs (%s %v %d %q %f) whose
// exact output every log line and message depends on. Here the items travel
// as typed values (variadic templates), never through printf: a user-supplied
// text given as an item is never read as a format.
//
// Text forms of items (used by %v, %s and the line-wise form):
//   - std::string, std::string_view, const char*: as they are (null -> "");
//   - char: the character itself;
//   - other integers (signed char and unsigned char included), enums: decimal;
//   - bool: true / false;
//   - float, double: the shortest digits that read back exactly, in 1e+06
//     style from an exponent of 6 up or below -4 (NaN, +Inf, -Inf);
//   - util::Error: its message ("" for success) with control characters other
//     than tab written as \xNN (util::EscapeControl): an error's text may carry
//     bytes of a reply or a file name, and must not start a line of its own;
//   - any type with a `String()` member returning text: that text.
// Any other type is rejected at compile time.
//
// Directives: '%', the flags '-' (pad on the right) and '0' (pad numbers with
// zeros after the sign), a width in characters, a precision ('.' and digits,
// for %f), then the verb:
//   %s %v  every item, its text form;
//   %d     integers and enums, decimal;
//   %q     texts, in double quotes with \" \\ \a \b \f \n \r \t \v, \xNN for
//          other control bytes and bytes that are not UTF-8, \uNNNN
//          (\UNNNNNNNN above U+FFFF) for characters that do not print;
//   %f     numbers, fixed point (precision 6 unless given);
//   %%     a percent sign.
// A verb that does not suit its item gives the "%!d(string=abc)" marker, a
// missing item "%!d(MISSING)", items left over "%!(EXTRA string=x, int=1)".
//
// All functions here are pure and thread-safe.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"
#include "util/escape.h"

namespace util {

namespace fmt_detail {

enum class Kind { kBool, kInt, kUint, kFloat, kChar, kStr, kStringer };

// One item, reduced to what the formatter needs. A Stringer's text is copied
// into `owned` (the String() result is usually a temporary).
struct Arg {
  Kind kind = Kind::kStr;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
  std::string owned;
  bool has_owned = false;
  const char* type_name = "";

  std::string_view Text() const { return has_owned ? std::string_view(owned) : s; }
};

template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Kind::kBool;
    a.b = v;
    a.type_name = "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = Kind::kChar;
    a.i = static_cast<unsigned char>(v);
    a.type_name = "char";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Kind::kInt;
    a.i = static_cast<int64_t>(v);
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Kind::kUint;
    a.u = static_cast<uint64_t>(v);
    a.type_name = "uint";
  } else if constexpr (std::is_enum_v<U>) {
    return MakeArg(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Kind::kFloat;
    a.f = static_cast<double>(v);
    a.type_name = "float64";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    a.kind = Kind::kStr;
    a.s = std::string_view(v);
    a.type_name = "string";
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    a.kind = Kind::kStr;
    a.s = std::string_view(v);  // stops at the first NUL, like a C string
    a.type_name = "string";
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    a.kind = Kind::kStr;
    a.s = v ? std::string_view(v) : std::string_view();
    a.type_name = "string";
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = Kind::kStringer;
    a.owned = EscapeControl(v.Message());
    a.has_owned = true;
    a.type_name = "error";
  } else if constexpr (HasString<U>) {
    a.kind = Kind::kStringer;
    a.owned = std::string(std::string_view(v.String()));
    a.has_owned = true;
    a.type_name = "stringer";
  } else {
    static_assert(sizeof(U) == 0, "this type has no text form for util::Sprintf");
  }
  return a;
}

// The workers behind the templates; they append to `out`.
void AppendFormat(std::string& out, std::string_view format, const Arg* args, size_t n);
// Appends the items line-wise: blanks between all, a line feed at the end.
void AppendPrintln(std::string& out, const Arg* args, size_t n);

}  // namespace fmt_detail

// Appends the formatted text to `out` (no line feed added).
template <typename... Args>
void AppendSprintf(std::string& out, std::string_view format, const Args&... args) {
  const std::array<fmt_detail::Arg, sizeof...(Args)> a{fmt_detail::MakeArg(args)...};
  fmt_detail::AppendFormat(out, format, a.data(), a.size());
}

// The text of `format` with its verbs filled from `args`.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  AppendSprintf(out, format, args...);
  return out;
}

}  // namespace util
