// The program usage listing and the help pseudo-command.
//
// Thread safety: pure text forming plus single writes to standard output or
// standard error; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cli/command.h"

namespace cli {

// The program usage: the synopsis, then one line per runnable command in
// table order (the name left-aligned in 20 columns, a blank, the summary),
// then the line pointing to the help command.
std::string UsageText(std::span<const Command> commands);

// The help of one command: a line feed, "usage: zephloremgr " + usage_line and
// two line feeds (runnable commands only), then the help text and a line feed.
std::string HelpText(const Command& command);

// Writes UsageText to `fd` in one write.
void PrintUsage(int fd, std::span<const Command> commands);

// The help pseudo-command, given the arguments after the word "help":
// none prints the usage on standard output; one prints the help of the
// command of exactly that name (first in table order) on standard output, or
// "Unknown subcommand. Run zephloremgr help." on standard error; more than
// one prints the help command's own usage note on standard error.
void Help(std::span<const Command> commands, const std::vector<std::string>& args);

}  // namespace cli
