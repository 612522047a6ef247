/*
 * Turns a command line into typed variables: integer and boolean converters at the bottom, a
 * per-option layer over them, and the option set on top. Registration stores a default in a
 * variable and records its address, so that parsing later writes the converted text straight
 * through that address. Parse repeats ParseOne, which takes options off the front of args_ until
 * one fails or the options end; what is left in args_ are the command's own arguments. Syntax and
 * value errors go through Fail, which prints the message and the usage before handing the error
 * back, so a caller need not print it again. Options must therefore be registered before Parse
 * runs.
 */
#include "cli/flagset.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/platform.h"
#include "util/format.h"
#include "util/strings.h"

namespace cli {

namespace {

// The reasons a value is rejected; the parse messages quote them after the
// option's name.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit here, so "0x_1f" passes, while "_1" fails because nothing
  // precedes its underscore.
  if (s.size() >= 2 && s[0] == '0' &&
      (util::LowerAscii(s[1]) == 'b' || util::LowerAscii(s[1]) == 'o' || util::LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = util::LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && util::LowerAscii(c) >= 'a' && util::LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", is only noticed here, since no later character came to
  // reject it.
  return saw != '_';
}

// Unsigned magnitude with base detection. An overflow is reported as soon as
// it happens, before later characters are looked at.
util::Error ParseMagnitude(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return util::Error(kParseError);
  // The text with its prefix is kept for UnderscoreOK, which would otherwise refuse the underscore
  // in "0x_1f" as a leading one.
  const std::string_view whole = s;
  unsigned base = 10;
  // A leading zero selects the base: "0x1f" is 31, "0b101" is 5 and "010" is octal 8, while "08"
  // is a parse error. A lone "0" loses its only character and comes out as 0 because the loop has
  // nothing to read. A bare "0x" is too short for a prefix, is read as octal and fails on the x.
  if (s[0] == '0') {
    if (s.size() >= 3 && util::LowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && util::LowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && util::LowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162: one less, times ten, is 18446744073709551610 and still fits.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (util::LowerAscii(c) >= 'a' && util::LowerAscii(c) <= 'z') {
      d = static_cast<unsigned>(util::LowerAscii(c) - 'a' + 10);
    } else {
      return util::Error(kParseError);
    }
    if (d >= base) return util::Error(kParseError);
    if (n >= cutoff) return util::Error(kRangeError);
    n *= base;
    uint64_t n1 = n + d;
    // The product fits by now, but adding the digit may still wrap, which shows as n1 < n; the
    // second test applies the caller's narrower limit.
    if (n1 < n || n1 > max) return util::Error(kRangeError);
    n = n1;
  }
  // Underscores were skipped in the loop, so "1__0" has been read as 10 and is refused only here.
  // Digits that overflow are reported as out of range even when the underscores are wrong too.
  if (underscores && !UnderscoreOK(whole)) return util::Error(kParseError);
  out = n;
  return {};
}

}  // namespace

// Strips one sign, reads the magnitude and then applies the signed range. `bits` must lie between
// 1 and 64, or the shifts below are undefined. A sign alone leaves an empty magnitude and is a
// parse error; on any error `out` keeps its value.
util::Error ParseInteger(std::string_view text, int bits, int64_t& out) {
  if (text.empty()) return util::Error(kParseError);
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // The negative side reaches one further than the positive. With 32 bits the cutoff is
  // 2147483648, so "-2147483648" is accepted but "2147483648" is out of range.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  // Shifting a 64-bit value by 64 is undefined, so the full width needs its own case.
  const uint64_t umax = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t un = 0;
  if (util::Error err = ParseMagnitude(s, umax, un)) return err;
  if (!neg && un >= cutoff) return util::Error(kRangeError);
  if (neg && un > cutoff) return util::Error(kRangeError);
  // Two's complement negation of the magnitude; -cutoff is representable.
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return {};
}

// Only these exact spellings count: "tRUE" or "yes" is a parse error and leaves `out` as it was.
util::Error ParseBool(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) {
      out = true;
      return {};
    }
  }
  for (auto f : kFalse) {
    if (text == f) {
      out = false;
      return {};
    }
  }
  return util::Error(kParseError);
}

// Help is recognised by its message text, so that text must not be used for any other error.
bool IsErrHelp(const util::Error& err) { return err && err.Message() == kErrHelpText; }

// Reads the variable as it is now, which after parsing may differ from def_value. The casts rely
// on `type` matching what `target` really points to.
std::string Flag::Value() const {
  switch (type) {
    case Type::kString: return *static_cast<const std::string*>(target);
    case Type::kInt: return std::to_string(*static_cast<const int*>(target));
    case Type::kInt64: return std::to_string(*static_cast<const int64_t*>(target));
    case Type::kBool: return *static_cast<const bool*>(target) ? "true" : "false";
  }
  return {};
}

// Numbers and booleans are converted into a local first, so a rejected text leaves the variable
// unchanged. The method can be const because it writes through `target` and changes no member.
util::Error Flag::Set(std::string_view text) const {
  switch (type) {
    case Type::kString: *static_cast<std::string*>(target) = std::string(text); return {};
    case Type::kInt: {
      int64_t v = 0;
      // `digits` leaves out the sign bit, so 31 + 1 gives the 32 bits of a usual int, and the cast
      // below cannot lose anything.
      if (util::Error err = ParseInteger(text, std::numeric_limits<int>::digits + 1, v)) return err;
      *static_cast<int*>(target) = static_cast<int>(v);
      return {};
    }
    case Type::kInt64: {
      int64_t v = 0;
      if (util::Error err = ParseInteger(text, 64, v)) return err;
      *static_cast<int64_t*>(target) = v;
      return {};
    }
    case Type::kBool: {
      bool v = false;
      if (util::Error err = ParseBool(text, v)) return err;
      *static_cast<bool*>(target) = v;
      return {};
    }
  }
  return util::Error(kParseError);
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

int FlagSet::Output() const { return out_fd_ >= 0 ? out_fd_ : platform::StderrFd(); }

Flag& FlagSet::Add(std::string_view name, std::string_view usage, Flag::Type type, void* target) {
  // A bad registration is a mistake in the program itself, found on the
  // first start: stop loudly rather than run with a half-built option set.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos) {
    platform::WriteAll(platform::StderrFd(), util::Sprintf("flag %q begins with -, contains = or is empty\n", name));
    std::abort();
  }
  if (formal_.count(name) != 0) {
    std::string msg = name_.empty() ? util::Sprintf("flag redefined: %s\n", name)
                                    : util::Sprintf("%s flag redefined: %s\n", name_, name);
    platform::WriteAll(platform::StderrFd(), msg);
    std::abort();
  }
  Flag f;
  f.name = std::string(name);
  f.usage = std::string(usage);
  f.type = type;
  f.target = target;
  // The default text is read back from the variable, so the registering methods must assign the
  // default before they call Add.
  f.def_value = f.Value();
  return formal_.emplace(f.name, std::move(f)).first->second;
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view value, std::string_view usage) {
  *p = std::string(value);
  Add(name, usage, Flag::Type::kString, p);
}

void FlagSet::IntVar(int* p, std::string_view name, int value, std::string_view usage) {
  *p = value;
  Add(name, usage, Flag::Type::kInt, p);
}

void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  *p = value;
  Add(name, usage, Flag::Type::kInt64, p);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  Add(name, usage, Flag::Type::kBool, p);
}

// The set holds the variable itself, so the returned pointer is good only while the set lives. The
// container must not move its elements when it grows, because both the caller and the flag record
// keep their addresses; the same holds for the three methods below.
std::string* FlagSet::String(std::string_view name, std::string_view value, std::string_view usage) {
  std::string* p = &owned_strings_.emplace_back();
  StringVar(p, name, value, usage);
  return p;
}

int* FlagSet::Int(std::string_view name, int value, std::string_view usage) {
  int* p = &owned_ints_.emplace_back();
  IntVar(p, name, value, usage);
  return p;
}

int64_t* FlagSet::Int64(std::string_view name, int64_t value, std::string_view usage) {
  int64_t* p = &owned_int64s_.emplace_back();
  Int64Var(p, name, value, usage);
  return p;
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  bool* p = &owned_bools_.emplace_back();
  BoolVar(p, name, value, usage);
  return p;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Unlike a failure during Parse, an error here is only returned: neither message nor usage is
// printed.
util::Error FlagSet::Set(std::string_view name, std::string_view value) {
  const Flag* f = Lookup(name);
  if (f == nullptr) return util::Error(util::Sprintf("no such flag -%s", name));
  return f->Set(value);
}

std::vector<const Flag*> FlagSet::Flags() const {
  std::vector<const Flag*> out;
  out.reserve(formal_.size());
  for (const auto& [name, f] : formal_) out.push_back(&f);
  return out;
}

void FlagSet::CallUsage() {
  if (usage_) {
    usage_();
    return;
  }
  std::string text = name_.empty() ? std::string("Usage:\n") : util::Sprintf("Usage of %s:\n", name_);
  platform::WriteAll(Output(), text + DefaultsText());
}

util::Error FlagSet::Fail(const std::string& message) {
  platform::WriteAll(Output(), message + "\n");
  CallUsage();
  return util::Error(message);
}

// Returns true only when one option was consumed and stored. False means either that the options
// have ended or that one failed, and `err` tells the two apart.
bool FlagSet::ParseOne(util::Error& err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A plain word or a lone "-" ends the options and stays in args_, so an option placed after the
  // first such word is not parsed.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    // The argument stays among the remaining ones.
    err = Fail(util::Sprintf("bad flag syntax: %s", s));
    return false;
  }
  // The option leaves args_ before it is looked up, so an unknown one is not among the remaining
  // arguments, unlike one with bad syntax.
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // "=" cannot be the first character of the name (checked above).
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    // The split is at the first "=": "-name=a=b" gives the value "a=b". "-name=" gives an empty
    // value, which has_value keeps distinct from no value at all.
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  const Flag* flag = Lookup(name);
  if (flag == nullptr) {
    // Tested only after the lookup failed, so a command may register its own "h" or "help". Fail
    // is not used because a help request should print the usage without an error line.
    if (name == "help" || name == "h") {
      CallUsage();
      err = util::Error(kErrHelpText);
      return false;
    }
    err = Fail(util::Sprintf("flag provided but not defined: -%s", name));
    return false;
  }

  if (flag->IsBool()) {
    // A boolean never takes the next argument as its value.
    if (util::Error e = flag->Set(has_value ? std::string_view(value) : std::string_view("true"))) {
      err = Fail(util::Sprintf("invalid boolean value %q for -%s: %v", value, name, e));
      return false;
    }
    // Given "-v false", v becomes true and "false" remains as the next argument, where its missing
    // dash ends the options.
    return true;
  }
  // The next argument is taken whatever it looks like, so "-n -5" yields -5, and "-name -x" makes
  // "-x" the value.
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) {
    err = Fail(util::Sprintf("flag needs an argument: -%s", name));
    return false;
  }
  if (util::Error e = flag->Set(value)) {
    err = Fail(util::Sprintf("invalid value %q for flag -%s: %v", value, name, e));
    return false;
  }
  return true;
}

// Stops at the first error, but options stored before it keep their new values; a caller must
// check the error before using them.
util::Error FlagSet::Parse(std::vector<std::string> args) {
  parsed_ = true;
  args_ = std::move(args);
  for (;;) {
    util::Error err;
    if (ParseOne(err)) continue;
    return err;
  }
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    // A name in back quotes inside the help text names the value; otherwise
    // the type does (booleans show none).
    std::string usage = f.usage;
    std::string value_name;
    // Help text "read `file` first" shows the option as "-name file" and the text as "read file
    // first". A single unpaired quote is left as it is.
    if (size_t a = usage.find('`'); a != std::string::npos) {
      if (size_t b = usage.find('`', a + 1); b != std::string::npos) {
        value_name = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + value_name + usage.substr(b + 1);
      }
    }
    if (value_name.empty()) {
      switch (f.type) {
        case Flag::Type::kString: value_name = "string"; break;
        case Flag::Type::kInt:
        case Flag::Type::kInt64: value_name = "int"; break;
        case Flag::Type::kBool: break;
      }
    }
    // The value name counts towards the length tested below: "  -v" has 4 characters and keeps its
    // help beside it, while "  -n int" has 8 and pushes it to the next line.
    if (!value_name.empty()) line += " " + value_name;
    // One-letter options keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // A default equal to the type's zero value is not worth showing. The test uses the text saved
    // at registration, so parsed values do not change the listing.
    bool zero = false;
    switch (f.type) {
      case Flag::Type::kString: zero = f.def_value.empty(); break;
      case Flag::Type::kInt:
      case Flag::Type::kInt64: zero = f.def_value == "0"; break;
      case Flag::Type::kBool: zero = f.def_value == "false"; break;
    }
    if (!zero) {
      line += f.type == Flag::Type::kString ? util::Sprintf(" (default %q)", f.def_value)
                                            : util::Sprintf(" (default %s)", f.def_value);
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { platform::WriteAll(Output(), DefaultsText()); }

}  // namespace cli
