// One subcommand of the program: its run operation, texts and option set.
//
// The records are static (one per command, living for the whole process);
// each command's unit fills one in at start-up and registers its options on
// its `Flag` set. The dispatcher sets the option set's usage hook to the
// record's Usage, parses the command's arguments with it and calls Run.
//
// Thread safety: records are built at start-up and only read afterwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "cli/flagset.h"
#include "util/error.h"

namespace cli {

class Command {
 public:
  // The command's run operation: the record, the arguments left after the
  // command's options, and the configuration. The command reports its own
  // failures (output and log); a returned error only makes the exit status 1,
  // the dispatcher prints nothing more.
  using RunFunc = std::function<util::Error(Command&, std::vector<std::string>, config::Config&)>;

  RunFunc run;             // unset: the command is not runnable
  std::string usage_line;  // its first word is the command's name
  std::string Short;       // one line in the program usage
  std::string Long;        // the long help text
  FlagSet flag;            // the command's own options

  // usage_line up to its first blank; the whole line when it holds no blank
  // or begins with one.
  std::string Name() const;
  // True when Run is set.
  bool Runnable() const { return static_cast<bool>(run); }
  // Writes "usage: " + usage_line, two line feeds, Long and a line feed to
  // standard output.
  void Usage() const;
};

// "unknown options: a b" naming the arguments left after a command's options
// (each after one blank); none when nothing is left.
util::Error LeftOverArgs(const std::vector<std::string>& args);

}  // namespace cli
