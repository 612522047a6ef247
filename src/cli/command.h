// One subcommand of the program: its texts and how it runs.
//
// The program's commands are one constant table of these records (see
// commands/commands.h). A record names a run operation that takes the
// command's own options type; `Bind` pairs the two, so that dispatch (`Run`)
// can build a fresh options value, let it declare its options on a fresh
// option set, parse the command's arguments with it and call the operation.
//
// Thread safety: records are constant; Run runs on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "cli/flagset.h"
#include "util/error.h"
#include "util/exit_status.h"

namespace cli {

struct Command;

// A command's options and its run operation, bound over one options value.
class Action {
 public:
  virtual ~Action() = default;
  // Declares the command's options on `flags`, bound to this action's own
  // options value.
  virtual void Declare(FlagSet& flags) = 0;
  // Runs the command with the parsed options and the arguments left after
  // them. The command reports its own failures (output and log); a returned
  // error only makes the exit status 1, the dispatcher prints nothing more.
  virtual util::Error Run(const Command& cmd, std::vector<std::string> args, config::Config& cfg) = 0;
};

// A run operation over an options type: the options (which the operation may
// adjust, as a capped thread count), the record, the arguments left after
// the options, and the configuration.
template <typename Options>
using RunFunc = util::Error (*)(Options&, const Command&, std::vector<std::string>, config::Config&);

namespace internal {

template <typename Options>
class BoundAction final : public Action {
 public:
  explicit BoundAction(RunFunc<Options> run) : run_(run) {}
  void Declare(FlagSet& flags) override { options_.Declare(flags); }
  util::Error Run(const Command& cmd, std::vector<std::string> args, config::Config& cfg) override {
    return run_(options_, cmd, std::move(args), cfg);
  }

 private:
  RunFunc<Options> run_;
  Options options_;
};

template <typename Options>
std::unique_ptr<Action> MakeBound(RunFunc<Options> run) {
  return std::make_unique<BoundAction<Options>>(run);
}

}  // namespace internal

// Makes the Action of one run.
using MakeActionFunc = std::unique_ptr<Action> (*)();

// The MakeActionFunc of a run operation: `Bind<PutArchive>` builds a value
// of the options type that PutArchive takes (default-constructible, with
// `void Declare(FlagSet&)` binding its fields) and hands it to PutArchive.
template <auto Operation>
std::unique_ptr<Action> Bind() {
  return internal::MakeBound(Operation);
}

struct Command {
  const char* usage_line = "";    // its first word is the command's name
  const char* summary = "";       // one line in the program usage
  const char* help = "";          // the long help text
  MakeActionFunc make = nullptr;  // unset: the command is not runnable

  // usage_line up to its first blank; the whole line when it holds no blank
  // or begins with one.
  std::string Name() const;
  // True when `make` is set.
  bool Runnable() const { return make != nullptr; }
  // Writes "usage: " + usage_line, two line feeds, help and a line feed to
  // standard output.
  void Usage() const;
};

// Runs a runnable command on the arguments after its name: declares its
// options, parses `args` with them and calls the run operation. A command
// line that does not parse runs nothing (the parser has written its message
// and the command's usage): status 0 for a help request, else 1. A run that
// returns an error gives 1, else 0.
util::ExitStatus Run(const Command& cmd, const std::vector<std::string>& args, config::Config& cfg);

// "unknown options: a b" naming the arguments left after a command's options
// (each after one blank); none when nothing is left.
util::Error LeftOverArgs(const std::vector<std::string>& args);

}  // namespace cli
