// Decoding JSON documents into plain records.
//
// The configuration file and every reply of the service are read with the
// same rules:
//   - an object key is matched to a field by its exact name first, otherwise
//     to the first field (in declaration order) whose name is equal when
//     letter case is ignored;
//   - keys that match no field are ignored; members are applied in document
//     order, so of two keys for one field the later one wins;
//   - null, and absent keys, leave the field as it was (a list is emptied by
//     null);
//   - a value of the wrong type (a string for a number, a fraction or an
//     out-of-range number for an integer, ...) is an error; decoding still
//     goes on with the other fields and the first such error is returned.
//
// A record declares its fields with a member template that names each JSON
// key and the member it goes to, in declaration order:
//
//   struct ArchiveInfo {
//     static constexpr const char* kJsonName = "ArchiveInfo";  // optional, for messages
//     std::string ArchiveName;
//     int64_t Size = 0;
//     template <class F> void JsonFields(F&& field) {
//       field("ArchiveName", ArchiveName);
//       field("Size", Size);
//     }
//   };
//   ArchiveInfo info;
//   util::Error err = util::json::Unmarshal(body, info);
//
// Field types: std::string, bool, signed and unsigned integers, double,
// std::vector of any of these, other records, and std::vector of records.
//
// Errors are kLocal, with the texts given below.
//
// Thread safety: all functions are reentrant; a Value or record must not be
// shared with a thread that writes to it.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"

namespace util::json {

// A parsed JSON value. Object members keep their document order and any
// duplicates, since the decoder applies them in that order.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  // How a Number was written: an integer that fits int64 (negative) or
  // uint64 (not negative), or anything else (fraction, exponent, too large).
  enum class NumKind { kInt, kUint, kFloat };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // String: its text; Number: the literal as written
  NumKind num = NumKind::kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object
};

// Nesting deeper than this is rejected ("exceeded max depth").
inline constexpr int kMaxDepth = 10000;

// Parses `text` as exactly one JSON value, blanks allowed around it. Fails
// with the parser's text on malformed input or nesting beyond kMaxDepth.
util::Error Parse(std::string_view text, Value& out);

// Parses the first complete JSON value at the start of `text` (after blanks);
// whatever follows it is not looked at.
util::Error ParseFirst(std::string_view text, Value& out);

// Reads the first complete JSON value from `file`, reading no further than
// the value needs (an object, array, string or literal ends at its last
// character). The parser sees a failed read as the end of the input: a
// caller that can tell the read error (std::ferror) reports that instead.
util::Error ParseFirst(std::FILE* file, Value& out);

// Folds a key for the case-insensitive match: ASCII letters to upper case,
// and the two non-ASCII letters that fold onto ASCII ones (KELVIN SIGN to K,
// LATIN SMALL LETTER LONG S to S).
std::string FoldKey(std::string_view key);

namespace detail {

struct NoopField {
  template <class M>
  void operator()(std::string_view, M&) const {}
};

template <class T>
concept Record = requires(T& t) {
  t.JsonFields(NoopField{});
};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using Elem = E;
};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    std::string base = std::is_signed_v<T> ? "int" : "uint";
    return sizeof(T) == sizeof(int) ? base : base + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename IsVector<T>::Elem>();
  } else if constexpr (requires { T::kJsonName; }) {
    return T::kJsonName;
  } else {
    return "object";
  }
}

// What went wrong where, and the first failure.
struct Context {
  std::string root;               // type name of the top-level target
  std::vector<std::string> path;  // field names from the top level down
  util::Error first;

  void Fail(std::string_view value_kind, const std::string& type_name);
};

std::string_view KindText(Value::Kind k);
bool KeyMatchesFolded(std::string_view field, std::string_view key);

template <class T>
void DecodeInto(const Value& v, T& out, Context& ctx);

template <class T>
void DecodeInteger(const Value& v, T& out, Context& ctx) {
  if (v.kind != Value::Kind::kNumber) {
    ctx.Fail(KindText(v.kind), TypeName<T>());
    return;
  }
  bool ok = false;
  if (v.num == Value::NumKind::kInt) {
    if constexpr (std::is_signed_v<T>) {
      ok = v.i >= std::numeric_limits<T>::min() && v.i <= std::numeric_limits<T>::max();
    } else {
      ok = v.i >= 0 && static_cast<uint64_t>(v.i) <= std::numeric_limits<T>::max();
    }
    if (ok) out = static_cast<T>(v.i);
  } else if (v.num == Value::NumKind::kUint) {
    ok = v.u <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (ok) out = static_cast<T>(v.u);
  }
  if (!ok) ctx.Fail("number " + v.text, TypeName<T>());
}

template <class T>
void DecodeRecord(const Value& v, T& out, Context& ctx) {
  for (const auto& [key, member] : v.members) {
    bool done = false;
    auto apply = [&](std::string_view name, auto& field) {
      ctx.path.emplace_back(name);
      DecodeInto(member, field, ctx);
      ctx.path.pop_back();
      done = true;
    };
    out.JsonFields([&](std::string_view name, auto& field) {
      if (!done && name == key) apply(name, field);
    });
    if (done) continue;
    out.JsonFields([&](std::string_view name, auto& field) {
      if (!done && KeyMatchesFolded(name, key)) apply(name, field);
    });
  }
}

template <class T>
void DecodeInto(const Value& v, T& out, Context& ctx) {
  if (v.kind == Value::Kind::kNull) {
    if constexpr (IsVector<T>::value) out.clear();
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind == Value::Kind::kString) {
      out = v.text;
    } else {
      ctx.Fail(KindText(v.kind), TypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind == Value::Kind::kBool) {
      out = v.boolean;
    } else {
      ctx.Fail(KindText(v.kind), TypeName<T>());
    }
  } else if constexpr (std::is_integral_v<T>) {
    DecodeInteger(v, out, ctx);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.kind != Value::Kind::kNumber) {
      ctx.Fail(KindText(v.kind), TypeName<T>());
    } else {
      double d = v.num == Value::NumKind::kInt    ? static_cast<double>(v.i)
                 : v.num == Value::NumKind::kUint ? static_cast<double>(v.u)
                                                  : v.f;
      if (std::isfinite(d)) {
        out = static_cast<T>(d);
      } else {
        ctx.Fail("number " + v.text, TypeName<T>());
      }
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.kind != Value::Kind::kArray) {
      ctx.Fail(KindText(v.kind), TypeName<T>());
      return;
    }
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      typename IsVector<T>::Elem elem{};
      DecodeInto(item, elem, ctx);
      out.push_back(std::move(elem));
    }
  } else if constexpr (Record<T>) {
    if (v.kind != Value::Kind::kObject) {
      ctx.Fail(KindText(v.kind), TypeName<T>());
      return;
    }
    DecodeRecord(v, out, ctx);
  } else {
    static_assert(Record<T>, "unsupported field type for JSON decoding");
  }
}

}  // namespace detail

// Decodes a parsed value into `out` (see the rules at the top). The first
// mismatch reads "json: cannot unmarshal <kind> into field <Type>.<path> of
// type <type>" ("into value of type <type>" at the top level); fields decoded
// before and after it keep their new values.
template <class T>
util::Error Decode(const Value& v, T& out) {
  detail::Context ctx;
  ctx.root = detail::TypeName<T>();
  detail::DecodeInto(v, out, ctx);
  return ctx.first;
}

// Parse, then Decode: the whole text must be one JSON value.
template <class T>
util::Error Unmarshal(std::string_view text, T& out) {
  Value v;
  if (util::Error err = Parse(text, v)) return err;
  return Decode(v, out);
}

// ParseFirst, then Decode: only the first value of the text is read.
template <class T>
util::Error DecodeFirst(std::string_view text, T& out) {
  Value v;
  if (util::Error err = ParseFirst(text, v)) return err;
  return Decode(v, out);
}

}  // namespace util::json
