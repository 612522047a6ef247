// Command-line option sets: named options bound to variables, parsed up to the
// first argument that is not an option.
//
// One FlagSet holds the options of one command (or the program's global
// options). Options are registered once at start-up, bound to variables, and
// filled by Parse:
//
//   - an argument that is "-" or does not begin with "-" ends the options;
//     "--" ends them and is dropped;
//   - an option is one or two dashes and its name, then either "=value" in the
//     same argument or, for a non-boolean option, the next argument as value
//     (taken whatever it looks like);
//   - a boolean option alone means true; "=value" accepts 1 t T TRUE true True
//     and 0 f F FALSE false False; a boolean never takes the next argument;
//   - integers are decimal, or hexadecimal / octal / binary with a "0x" / "0"
//     or "0o" / "0b" prefix, with an optional sign and "_" between digits;
//     values outside the variable's range are rejected.
//
// On the first failure Parse writes the message and a line feed to the set's
// output (standard error unless SetOutput changed it), calls the usage hook
// and returns the message as an error. "-h" / "-help" (when not registered)
// call only the usage hook and return the help request (IsErrHelp). After a failure Args() holds
// the arguments the parser had not consumed when it stopped: a badly formed
// argument stays among them, an undefined option or a bad value does not.
//
// Thread safety: registration and Parse are not synchronised; they happen on
// one thread at start-up and dispatch. Reading the bound variables afterwards
// from several threads is fine.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace cli {

// The error text Parse returns when "-h" or "-help" was asked for.
inline constexpr const char* kErrHelpText = "flag: help requested";

// True when `err` is the help request returned by Parse.
bool IsErrHelp(const util::Error& err);

// One registered option.
struct Flag {
  enum class Type { kString, kInt, kInt64, kBool };

  std::string name;
  std::string usage;      // help text
  std::string def_value;  // default value in text form
  Type type = Type::kString;
  void* target = nullptr;  // the bound variable, of the C++ type that `type` names

  bool IsBool() const { return type == Type::kBool; }
  // The current value in text form.
  std::string Value() const;
  // Parses `text` into the bound variable. On failure the variable is left
  // unchanged and the reason is returned ("parse error", "value out of range").
  util::Error Set(std::string_view text) const;
};

class FlagSet {
 public:
  // `name` only appears in the default usage text ("Usage of NAME:").
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration: binds an option to a variable and stores the default in it.
  // Registering a name twice, or a name that is empty, starts with "-" or
  // holds "=", is a programming error and aborts the process.
  void StringVar(std::string* p, std::string_view name, std::string_view value, std::string_view usage);
  void IntVar(int* p, std::string_view name, int value, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);

  // Registration with a variable owned by the set; the pointer stays valid
  // for the set's lifetime.
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  int* Int(std::string_view name, int value, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);

  // Parses `args` (without the program or command name). Returns the first
  // failure, or the help request; empty on success. May be called more than once; each
  // call starts from the given arguments.
  util::Error Parse(std::vector<std::string> args);
  bool Parsed() const { return parsed_; }

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // The option registered under `name`, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Sets a registered option from text, as the command line would.
  util::Error Set(std::string_view name, std::string_view value);
  // Registered options in name order.
  std::vector<const Flag*> Flags() const;

  // The usage hook, called after a parse failure and for "-h". When none is
  // set, the default writes "Usage of NAME:" and PrintDefaults to the output.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Where parse messages (and the default usage) go; standard error by default.
  void SetOutput(int fd) { out_fd_ = fd; }
  int Output() const;
  const std::string& Name() const { return name_; }

  // Writes one entry per option: "  -name type" then the help
  // text on an indented line, with "(default ...)" when the default is not
  // the type's zero value.
  void PrintDefaults() const;
  std::string DefaultsText() const;

 private:
  Flag& Add(std::string_view name, std::string_view usage, Flag::Type type, void* target);
  // Handles one option at the front of args_. Returns true when one was
  // consumed; false with an empty error when the options ended.
  bool ParseOne(util::Error& err);
  util::Error Fail(const std::string& message);
  void CallUsage();

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::string> args_;
  std::function<void()> usage_;
  int out_fd_ = -1;  // -1: standard error
  bool parsed_ = false;

  // Storage for the variables of String/Int/Int64/Bool (deque: stable addresses).
  std::deque<std::string> owned_strings_;
  std::deque<int> owned_ints_;
  std::deque<int64_t> owned_int64s_;
  std::deque<bool> owned_bools_;
};

// Integer parsing of option values: the base follows the prefix (sign, 0x/0o/0b/0
// prefixes, "_" between digits). `bits` is 32 or 64. Fails with "parse error"
// or "value out of range".
util::Error ParseInteger(std::string_view text, int bits, int64_t& out);

// Boolean forms: 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False;
// fails with "parse error".
util::Error ParseBool(std::string_view text, bool& out);

}  // namespace cli
