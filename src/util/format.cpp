// The formatter behind util::Sprintf and the log's lines: the verbs and flags
// the program's messages use, applied to the typed items the templates built.
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/utf8.h"

namespace util {
namespace fmt_detail {
namespace {

// Widths and precisions beyond this are refused: a format cannot make us
// allocate without bound.
constexpr int kMaxWidth = 1000000;

struct Spec {
  bool minus = false;
  bool zero = false;
  bool has_width = false;
  bool has_prec = false;
  int width = 0;
  int prec = 0;
};

// ---- UTF-8 ----

// Decodes one character at s[0..]; returns its length (1 for an invalid byte,
// with `r` set to -1).
size_t DecodeRune(std::string_view s, int32_t& r) {
  char32_t cp = 0;
  size_t len = 0;
  if (!DecodeUtf8(s, 0, cp, len)) {
    r = -1;
    return 1;
  }
  r = static_cast<int32_t>(cp);
  return len;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t k = 0; k < s.size();) {
    int32_t r;
    k += DecodeRune(s.substr(k), r);
    ++n;
  }
  return n;
}

// Printable characters outside ASCII: control and format characters,
// separators other than the blank, private use and noncharacters are
// escaped, everything else is shown.
bool IsPrintNonAscii(int32_t r) {
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

void AppendEscapedRune(std::string& out, int32_t r) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (r >= 0x20 && r < 0x7F) {
    out += static_cast<char>(r);
    return;
  }
  if (r >= 0x80 && IsPrintNonAscii(r)) {
    AppendUtf8(static_cast<char32_t>(r), out);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x80) {
    out += "\\x";
    out += kHex[(r >> 4) & 0xF];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t k = 0; k < s.size();) {
    int32_t r;
    const size_t n = DecodeRune(s.substr(k), r);
    if (r < 0) {
      const auto b = static_cast<unsigned char>(s[k]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      AppendEscapedRune(out, r);
    }
    k += n;
  }
  out += '"';
}

// ---- padding ----

// Writes s padded to the width in characters: blanks on the left, or on the
// right with '-', or zeros on the left with '0'.
void Pad(std::string& out, std::string_view s, const Spec& sp) {
  const size_t len = sp.has_width ? RuneCount(s) : 0;
  const size_t w = static_cast<size_t>(sp.width);
  if (!sp.has_width || len >= w) {
    out += s;
  } else if (sp.minus) {
    out += s;
    out.append(w - len, ' ');
  } else {
    out.append(w - len, sp.zero ? '0' : ' ');
    out += s;
  }
}

void PadBlanks(std::string& out, std::string_view s, Spec sp) {
  sp.zero = false;
  Pad(out, s, sp);
}

// Writes the number text `num` (ASCII, maybe signed) padded to the width;
// with '0' the zeros go between the sign and the digits.
void PadNumber(std::string& out, std::string_view num, const Spec& sp) {
  if (!sp.zero || !sp.has_width || static_cast<size_t>(sp.width) <= num.size()) return PadBlanks(out, num, sp);
  const bool sign = num[0] == '-' || num[0] == '+';
  if (sign) out += num[0];
  out.append(static_cast<size_t>(sp.width) - num.size(), '0');
  out += num.substr(sign ? 1 : 0);
}

// ---- numbers ----

// The shortest form of v: the fewest digits that read back exactly, in
// exponent form when the decimal exponent is below -4 or from 6 up.
std::string ShortestFloat(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  const int exp = std::stoi(sci.substr(epos + 1));
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // to_chars already writes d.ddde+XX with at least two exponent digits.
  if (exp < -4 || exp >= 6) return sci;
  std::string s = neg ? "-" : "";
  const int nd = static_cast<int>(digits.size());
  if (exp >= 0) {
    const int intlen = exp + 1;
    if (nd <= intlen) {
      s += digits;
      s.append(static_cast<size_t>(intlen - nd), '0');
    } else {
      s += digits.substr(0, static_cast<size_t>(intlen));
      s += '.';
      s += digits.substr(static_cast<size_t>(intlen));
    }
  } else {
    s += "0.";
    s.append(static_cast<size_t>(-exp - 1), '0');
    s += digits;
  }
  return s;
}

// %v (shortest) or %f (fixed, the precision or 6 digits) of v, by `verb`.
void FmtFloat(std::string& out, double v, char verb, const Spec& sp) {
  if (std::isnan(v) || std::isinf(v)) return PadBlanks(out, std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"), sp);
  if (verb != 'f') return PadNumber(out, ShortestFloat(v), sp);
  const int prec = sp.has_prec ? sp.prec : 6;
  // The conversion text is built here from the verb alone; no outside text
  // ever reaches snprintf as a format.
  const char fmt[] = {'%', '.', '*', verb, '\0'};
  const int n = std::snprintf(nullptr, 0, fmt, prec, v);
  std::string num(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(num.data(), num.size(), fmt, prec, v);
  num.resize(static_cast<size_t>(n));
  PadNumber(out, num, sp);
}

void AppendInteger(std::string& out, const Arg& a) {
  char buf[32];
  auto res =
      a.kind == Kind::kUint ? std::to_chars(buf, buf + sizeof buf, a.u) : std::to_chars(buf, buf + sizeof buf, a.i);
  out.append(buf, res.ptr);
}

// The text form of one item (what %v gives).
void AppendValue(std::string& out, const Arg& a) {
  switch (a.kind) {
    case Kind::kBool: out += a.b ? "true" : "false"; return;
    case Kind::kInt:
    case Kind::kUint: return AppendInteger(out, a);
    case Kind::kFloat: return FmtFloat(out, a.f, 'v', Spec{});
    case Kind::kChar: out += static_cast<char>(a.i); return;
    case Kind::kStr:
    case Kind::kStringer: out += a.Text(); return;
  }
}

// ---- dispatch ----

// "%!<verb>(<type>=<value>)" for an item the verb does not suit.
void BadVerb(std::string& out, std::string_view verb, const Arg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += a.type_name;
  out += '=';
  AppendValue(out, a);
  out += ')';
}

void FormatArg(std::string& out, char verb, const Arg& a, const Spec& sp) {
  const bool text_form = verb == 's' || verb == 'v';
  switch (a.kind) {
    case Kind::kBool:
      if (text_form) return PadBlanks(out, a.b ? "true" : "false", sp);
      break;
    case Kind::kChar:
      if (text_form) {
        const char c = static_cast<char>(a.i);
        return Pad(out, std::string_view(&c, 1), sp);
      }
      [[fallthrough]];
    case Kind::kInt:
    case Kind::kUint:
      if (text_form || verb == 'd') {
        std::string num;
        AppendInteger(num, a);
        return PadNumber(out, num, sp);
      }
      break;
    case Kind::kFloat:
      if (text_form || verb == 'f') return FmtFloat(out, a.f, verb, sp);
      break;
    case Kind::kStr:
    case Kind::kStringer:
      if (text_form) return Pad(out, a.Text(), sp);
      if (verb == 'q') {
        std::string q;
        AppendQuoted(q, a.Text());
        return PadBlanks(out, q, sp);
      }
      break;
  }
  BadVerb(out, std::string_view(&verb, 1), a);
}

// Reads a decimal number at format[k...] into `num` (kMaxWidth + 1 when it is
// larger); false when there is none.
bool ParseNum(std::string_view format, size_t& k, int& num) {
  if (k >= format.size() || format[k] < '0' || format[k] > '9') return false;
  long v = 0;
  while (k < format.size() && format[k] >= '0' && format[k] <= '9') {
    if (v <= kMaxWidth) v = v * 10 + (format[k] - '0');
    ++k;
  }
  num = static_cast<int>(v > kMaxWidth ? kMaxWidth + 1 : v);
  return true;
}

// The flags, width and precision of one directive from format[k] on; `k`
// ends at the verb. A width or precision too large is written as
// "%!(BADWIDTH)" or "%!(BADPREC)" and ignored.
Spec ParseSpec(std::string& out, std::string_view format, size_t& k) {
  Spec sp;
  for (; k < format.size(); ++k) {
    if (format[k] == '-') {
      sp.minus = true;
      sp.zero = false;  // zeros never go to the right
    } else if (format[k] == '0') {
      sp.zero = !sp.minus;
    } else {
      break;
    }
  }
  if (ParseNum(format, k, sp.width)) {
    sp.has_width = sp.width <= kMaxWidth;
    if (!sp.has_width) out += "%!(BADWIDTH)";
  }
  if (k < format.size() && format[k] == '.') {
    ++k;
    sp.prec = 0;
    ParseNum(format, k, sp.prec);
    sp.has_prec = sp.prec <= kMaxWidth;
    if (!sp.has_prec) out += "%!(BADPREC)";
  }
  return sp;
}

}  // namespace

void AppendFormat(std::string& out, std::string_view format, const Arg* args, size_t n) {
  size_t next = 0;
  size_t k = 0;
  while (k < format.size()) {
    const size_t pct = format.find('%', k);
    if (pct == std::string_view::npos) {
      out += format.substr(k);
      break;
    }
    out += format.substr(k, pct - k);
    k = pct + 1;
    const Spec sp = ParseSpec(out, format, k);
    if (k >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb may be any character; read it whole.
    int32_t verb_rune;
    const size_t vlen = DecodeRune(format.substr(k), verb_rune);
    const std::string_view verb = format.substr(k, vlen);
    k += vlen;
    if (verb == "%") {
      out += '%';
    } else if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else if (vlen != 1) {
      BadVerb(out, verb, args[next++]);
    } else {
      FormatArg(out, verb[0], args[next++], sp);
    }
  }
  // "%!(EXTRA type=value, ...)" for the items that no verb took.
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t j = next; j < n; ++j) {
      if (j > next) out += ", ";
      out += args[j].type_name;
      out += '=';
      AppendValue(out, args[j]);
    }
    out += ')';
  }
}

void AppendPrintln(std::string& out, const Arg* args, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) out += ' ';
    AppendValue(out, args[k]);
  }
  out += '\n';
}

}  // namespace fmt_detail
}  // namespace util
