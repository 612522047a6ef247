// The program usage listing and the help pseudo-command.
//
// Thread safety: pure text forming plus single writes to standard output or
// standard error; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace cli {

// The program usage: the synopsis, then one line per runnable command in
// table order (the name left-aligned in 20 columns, a blank, the short text),
// then the line pointing to the help command.
std::string UsageText(const std::vector<Command*>& commands);

// The help of one command: a line feed, "usage: zephloremgr " + usage_line and
// two line feeds (runnable commands only), then Long and a line feed.
std::string HelpText(const Command& command);

// Writes UsageText to `fd` in one write.
void PrintUsage(int fd, const std::vector<Command*>& commands);

// The help pseudo-command, given the arguments after the word "help":
// none prints the usage on standard output; one prints the help of the
// command of exactly that name (first in table order) on standard output, or
// "Unknown subcommand. Run zephloremgr help." on standard error; more than
// one prints the help command's own usage note on standard error.
void Help(const std::vector<Command*>& commands, const std::vector<std::string>& args);

}  // namespace cli
