// The formatter behind util::Sprintf and friends: the rules for the verbs
// and flags the program uses, applied to the typed items the templates built.
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "util/utf8.h"

namespace util {
namespace fmt_detail {
namespace {

// Widths and precisions beyond this are refused: a format cannot make us
// allocate without bound.
constexpr int kMaxWidth = 1000000;

struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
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

void AppendRune(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  AppendUtf8(static_cast<char32_t>(r), out);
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

// Printable characters outside ASCII: control and
// format characters, separators other than the blank, private use and
// noncharacters are escaped, everything else is shown.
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

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

void AppendEscapedRune(std::string& out, int32_t r, char quote, bool ascii_only) {
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (r >= 0x20 && r < 0x7F) {
    out += static_cast<char>(r);
    return;
  }
  if (r >= 0x80 && !ascii_only && IsPrintNonAscii(r)) {
    AppendRune(out, r);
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
    out += kHexLower[(r >> 4) & 0xF];
    out += kHexLower[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 0xF];
  }
}

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (size_t k = 0; k < s.size();) {
    int32_t r;
    const size_t n = DecodeRune(s.substr(k), r);
    if (r < 0) {
      const auto b = static_cast<unsigned char>(s[k]);
      out += "\\x";
      out += kHexLower[b >> 4];
      out += kHexLower[b & 0xF];
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    k += n;
  }
  out += '"';
}

// ---- padding ----

void AppendPadding(std::string& out, size_t n, char c) { out.append(n, c); }

// Writes s padded to the width: blanks on the left, or on the right with '-',
// or zeros on the left with '0'.
void Pad(std::string& out, std::string_view s, const Spec& sp) {
  if (!sp.has_width) {
    out += s;
    return;
  }
  const size_t len = RuneCount(s);
  const size_t w = static_cast<size_t>(sp.width);
  if (len >= w) {
    out += s;
    return;
  }
  if (sp.minus) {
    out += s;
    AppendPadding(out, w - len, ' ');
  } else {
    AppendPadding(out, w - len, sp.zero ? '0' : ' ');
    out += s;
  }
}

void PadSpaces(std::string& out, std::string_view s, Spec sp) {
  sp.zero = false;
  Pad(out, s, sp);
}

// ---- integers ----

void FmtInteger(std::string& out, uint64_t u, bool negative, int base, char verb, const Spec& sp) {
  // Digits, most significant last, then reversed.
  std::string buf;
  const char* digits = verb == 'X' ? kHexUpper : kHexLower;
  int prec = 0;
  if (sp.has_prec) {
    prec = sp.prec;
    if (prec == 0 && u == 0) {
      // Precision 0 and value 0: nothing but padding.
      PadSpaces(out, "", sp);
      return;
    }
  } else if (sp.zero && !sp.minus && sp.has_width) {
    prec = sp.width;
    if (negative || sp.plus || sp.space) --prec;  // room for the sign
  }
  do {
    buf += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (sp.sharp) {
    if (base == 16) {
      buf += verb == 'X' ? 'X' : 'x';
      buf += '0';
    } else if (base == 8 && buf.back() != '0') {
      buf += '0';
    } else if (base == 2) {
      buf += "b0";
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (sp.plus) {
    buf += '+';
  } else if (sp.space) {
    buf += ' ';
  }
  std::string s(buf.rbegin(), buf.rend());
  // Zeros asked for by '0' are already in; the rest of the width is blanks.
  PadSpaces(out, s, sp);
}

void FmtUnicode(std::string& out, uint64_t u, const Spec& sp) {
  std::string s = "U+";
  std::string hex;
  do {
    hex += kHexUpper[u & 0xF];
    u >>= 4;
  } while (u != 0);
  int prec = sp.has_prec ? sp.prec : 4;
  while (static_cast<int>(hex.size()) < prec) hex += '0';
  s.append(hex.rbegin(), hex.rend());
  PadSpaces(out, s, sp);
}

int32_t ToRune(uint64_t u, bool negative) {
  if (negative || u > 0x10FFFF) return 0xFFFD;
  return static_cast<int32_t>(u);
}

void FmtChar(std::string& out, int32_t r, const Spec& sp) {
  std::string s;
  AppendRune(s, r);
  PadSpaces(out, s, sp);
}

void FmtQuotedRune(std::string& out, int32_t r, const Spec& sp) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string s = "'";
  AppendEscapedRune(s, r, '\'', sp.plus);
  s += '\'';
  PadSpaces(out, s, sp);
}

// ---- floats ----

// The shortest %v / %g form: the fewest digits that read back exactly, in
// exponent form when the decimal exponent is below -4 or from 6 up.
std::string ShortestFloat(double v, bool upper) {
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
  if (exp < -4 || exp >= 6) {
    // to_chars already writes d.ddde+XX with at least two exponent digits.
    if (upper) sci[epos] = 'E';
    return sci;
  }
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

void FmtFloat(std::string& out, double v, char verb, const Spec& sp) {
  std::string num;
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else {
    const bool upper = verb == 'E' || verb == 'G' || verb == 'F';
    char conv = static_cast<char>(verb == 'v' ? 'g' : (verb == 'F' ? 'f' : verb));
    if ((conv == 'g' || conv == 'G') && !sp.has_prec) {
      num = ShortestFloat(v, upper);
    } else {
      const int prec = sp.has_prec ? sp.prec : 6;
      // The conversion text is built here from a fixed set; no outside text
      // ever reaches snprintf as a format.
      const char fmt[] = {'%', '.', '*', conv, '\0'};
      const int n = std::snprintf(nullptr, 0, fmt, prec, v);
      num.resize(static_cast<size_t>(n) + 1);
      std::snprintf(num.data(), num.size(), fmt, prec, v);
      num.resize(static_cast<size_t>(n));
    }
  }
  const bool special = std::isnan(v) || std::isinf(v);
  if (num[0] != '-' && num[0] != '+') {
    if (sp.plus) {
      num.insert(num.begin(), '+');
    } else if (sp.space) {
      num.insert(num.begin(), ' ');
    }
  } else if (num[0] == '+' && std::isinf(v) && !sp.plus) {
    // +Inf keeps its sign only under %v-like verbs.
    if (sp.space) num[0] = ' ';
  }
  if (sp.zero && !sp.minus && sp.has_width && !special && static_cast<size_t>(sp.width) > num.size()) {
    // Zeros go between the sign and the digits.
    const bool signed_num = num[0] == '-' || num[0] == '+' || num[0] == ' ';
    std::string s;
    if (signed_num) s += num[0];
    s.append(static_cast<size_t>(sp.width) - num.size(), '0');
    s += signed_num ? num.substr(1) : num;
    out += s;
    return;
  }
  PadSpaces(out, num, sp);
}

// ---- texts ----

void FmtString(std::string& out, std::string_view s, const Spec& sp) {
  if (sp.has_prec) {
    // The precision cuts the text to that many characters.
    size_t k = 0;
    for (int n = 0; n < sp.prec && k < s.size(); ++n) {
      int32_t r;
      k += DecodeRune(s.substr(k), r);
    }
    s = s.substr(0, k);
  }
  Pad(out, s, sp);
}

void FmtHexText(std::string& out, std::string_view s, char verb, const Spec& sp) {
  const char* digits = verb == 'X' ? kHexUpper : kHexLower;
  size_t n = s.size();
  if (sp.has_prec && static_cast<size_t>(sp.prec) < n) n = static_cast<size_t>(sp.prec);
  std::string h;
  for (size_t k = 0; k < n; ++k) {
    if (sp.space && k > 0) h += ' ';
    if (sp.sharp && (sp.space || k == 0)) h += verb == 'X' ? "0X" : "0x";
    const auto b = static_cast<unsigned char>(s[k]);
    h += digits[b >> 4];
    h += digits[b & 0xF];
  }
  PadSpaces(out, h, sp);
}

void FmtQuotedText(std::string& out, std::string_view s, const Spec& sp) {
  std::string q;
  AppendQuoted(q, s, sp.plus);
  PadSpaces(out, q, sp);
}

// ---- dispatch ----

void AppendPointer(std::string& out, uint64_t u) {
  out += "0x";
  std::string hex;
  do {
    hex += kHexLower[u & 0xF];
    u >>= 4;
  } while (u != 0);
  out.append(hex.rbegin(), hex.rend());
}

void BadVerb(std::string& out, char verb, const Arg& a) {
  out += "%!";
  AppendRune(out, static_cast<unsigned char>(verb));
  out += '(';
  if (a.kind == Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type_name;
    out += '=';
    AppendValue(out, a);
  }
  out += ')';
}

void FormatArg(std::string& out, char verb, const Arg& a, const Spec& sp) {
  switch (a.kind) {
    case Kind::kBool:
      if (verb == 't' || verb == 'v' || verb == 's') return PadSpaces(out, a.b ? "true" : "false", sp);
      return BadVerb(out, verb, a);
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kChar: {
      const bool neg = a.kind != Kind::kUint && a.i < 0;
      const uint64_t u = a.kind == Kind::kUint ? a.u
                         : neg                 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i)
                                               : static_cast<uint64_t>(a.i);
      if (a.kind == Kind::kChar && (verb == 'v' || verb == 's')) {
        const char c = static_cast<char>(a.i);
        return FmtString(out, std::string_view(&c, 1), sp);
      }
      switch (verb) {
        case 'v':
        case 's':
        case 'd': return FmtInteger(out, u, neg, 10, 'd', sp);
        case 'b': return FmtInteger(out, u, neg, 2, verb, sp);
        case 'o':
        case 'O': return FmtInteger(out, u, neg, 8, verb, sp);
        case 'x':
        case 'X': return FmtInteger(out, u, neg, 16, verb, sp);
        case 'c': return FmtChar(out, a.kind == Kind::kChar ? static_cast<int32_t>(a.i) : ToRune(u, neg), sp);
        case 'q': return FmtQuotedRune(out, a.kind == Kind::kChar ? static_cast<int32_t>(a.i) : ToRune(u, neg), sp);
        case 'U': return neg ? BadVerb(out, verb, a) : FmtUnicode(out, u, sp);
        default: return BadVerb(out, verb, a);
      }
    }
    case Kind::kFloat:
      switch (verb) {
        case 'v':
        case 's':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': return FmtFloat(out, a.f, verb == 's' ? 'v' : verb, sp);
        default: return BadVerb(out, verb, a);
      }
    case Kind::kStr:
    case Kind::kStringer:
      switch (verb) {
        case 'v':
        case 's': return FmtString(out, a.Text(), sp);
        case 'q': return FmtQuotedText(out, a.Text(), sp);
        case 'x':
        case 'X': return FmtHexText(out, a.Text(), verb, sp);
        default: return BadVerb(out, verb, a);
      }
    case Kind::kPtr:
      switch (verb) {
        case 'v':
        case 's':
        case 'p': {
          std::string s;
          AppendPointer(s, a.u);
          return PadSpaces(out, s, sp);
        }
        case 'x':
        case 'X': return FmtInteger(out, a.u, false, 16, verb, sp);
        default: return BadVerb(out, verb, a);
      }
    case Kind::kNil:
      if (verb == 'v' || verb == 's' || verb == 'p') return PadSpaces(out, "<nil>", sp);
      return BadVerb(out, verb, a);
  }
}

// Reads a decimal number at format[k...]; false when there is none.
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

// Takes a '*' width or precision from the items; false when the item is not
// a fitting integer.
bool ArgNum(const Arg* args, size_t n, size_t& next, int& num) {
  if (next >= n) return false;
  const Arg& a = args[next++];
  if (a.kind == Kind::kInt) {
    if (a.i < -kMaxWidth || a.i > kMaxWidth) return false;
    num = static_cast<int>(a.i);
    return true;
  }
  if (a.kind == Kind::kUint) {
    if (a.u > static_cast<uint64_t>(kMaxWidth)) return false;
    num = static_cast<int>(a.u);
    return true;
  }
  return false;
}

}  // namespace

void AppendValue(std::string& out, const Arg& a) {
  switch (a.kind) {
    case Kind::kNil: out += "<nil>"; return;
    case Kind::kBool: out += a.b ? "true" : "false"; return;
    case Kind::kInt: {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, a.i);
      out.append(buf, res.ptr);
      return;
    }
    case Kind::kUint: {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, a.u);
      out.append(buf, res.ptr);
      return;
    }
    case Kind::kFloat: FmtFloat(out, a.f, 'v', Spec{}); return;
    case Kind::kChar: out += static_cast<char>(a.i); return;
    case Kind::kStr:
    case Kind::kStringer: out += a.Text(); return;
    case Kind::kPtr: AppendPointer(out, a.u); return;
  }
}

namespace {

// The flags of one directive from format[k] on; `k` ends after them.
void ParseFlags(std::string_view format, size_t& k, Spec& sp) {
  for (; k < format.size(); ++k) {
    const char c = format[k];
    if (c == '-') {
      sp.minus = true;
      sp.zero = false;  // zeros never go to the right
    } else if (c == '+') {
      sp.plus = true;
    } else if (c == '#') {
      sp.sharp = true;
    } else if (c == ' ') {
      sp.space = true;
    } else if (c == '0') {
      sp.zero = !sp.minus;
    } else {
      break;
    }
  }
}

// The width of one directive: digits, or "*" taking the next argument (a
// negative one pads on the right). A bad width is written as "%!(BADWIDTH)".
void ParseWidth(std::string& out, std::string_view format, size_t& k, const Arg* args, size_t n, size_t& next,
                Spec& sp) {
  bool bad_width = false;
  if (k < format.size() && format[k] == '*') {
    ++k;
    int w = 0;
    if (!ArgNum(args, n, next, w)) {
      bad_width = true;
    } else {
      sp.has_width = true;
      if (w < 0) {
        sp.minus = true;
        sp.zero = false;
        w = -w;
      }
      sp.width = w;
    }
  } else if (ParseNum(format, k, sp.width)) {
    sp.has_width = true;
    if (sp.width > kMaxWidth) bad_width = true;
  }
  if (bad_width) {
    out += "%!(BADWIDTH)";
    sp.has_width = false;
    sp.width = 0;
  }
}

// The precision of one directive: "." and digits, or ".*" taking the next
// argument (a negative one is none). A bad one is written as "%!(BADPREC)".
void ParsePrecision(std::string& out, std::string_view format, size_t& k, const Arg* args, size_t n, size_t& next,
                    Spec& sp) {
  if (k >= format.size() || format[k] != '.') return;
  ++k;
  if (k < format.size() && format[k] == '*') {
    ++k;
    int p = 0;
    if (!ArgNum(args, n, next, p)) {
      out += "%!(BADPREC)";
    } else if (p >= 0) {
      sp.has_prec = true;
      sp.prec = p;
    }
    return;
  }
  sp.has_prec = true;
  sp.prec = 0;
  ParseNum(format, k, sp.prec);
  if (sp.prec > kMaxWidth) {
    out += "%!(BADPREC)";
    sp.has_prec = false;
    sp.prec = 0;
  }
}

// "%!(EXTRA type=value, ...)" for the arguments from `next` on that no verb took.
void AppendExtra(std::string& out, const Arg* args, size_t n, size_t next) {
  if (next >= n) return;
  out += "%!(EXTRA ";
  for (size_t j = next; j < n; ++j) {
    if (j > next) out += ", ";
    if (args[j].kind == Kind::kNil) {
      out += "<nil>";
      continue;
    }
    out += args[j].type_name;
    out += '=';
    AppendValue(out, args[j]);
  }
  out += ')';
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
    Spec sp;
    ParseFlags(format, k, sp);
    ParseWidth(out, format, k, args, n, next, sp);
    ParsePrecision(out, format, k, args, n, next, sp);
    if (k >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb may be any character; read it whole.
    int32_t verb_rune;
    const size_t vlen = DecodeRune(format.substr(k), verb_rune);
    const std::string_view verb_text = format.substr(k, vlen);
    k += vlen;
    if (verb_rune == '%') {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    if (vlen != 1) {
      // No verb of more than one byte exists: the argument is shown with its type.
      out += "%!";
      out += verb_text;
      out += '(';
      out += args[next].type_name;
      out += '=';
      AppendValue(out, args[next]);
      out += ')';
      ++next;
      continue;
    }
    FormatArg(out, static_cast<char>(verb_rune), args[next++], sp);
  }
  AppendExtra(out, args, n, next);
}

void AppendPrint(std::string& out, const Arg* args, size_t n) {
  auto is_string = [](const Arg& a) { return a.kind == Kind::kStr || a.kind == Kind::kChar; };
  for (size_t k = 0; k < n; ++k) {
    if (k > 0 && !is_string(args[k - 1]) && !is_string(args[k])) out += ' ';
    AppendValue(out, args[k]);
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

std::string Quote(std::string_view s) {
  std::string out;
  fmt_detail::AppendQuoted(out, s, false);
  return out;
}

}  // namespace util
