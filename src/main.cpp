// zephloremgr: the command-line client of the cold-archive service.
//
// The entry point parses the global options, answers a bare run and `help`
// without reading the configuration, reads and checks the configuration,
// points the standard logger at standard output (and the log file, when one
// is set) with the configured level, and hands the rest of the command line to
// the subcommand of that exact name.
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "cli/flagset.h"
#include "cli/usage.h"
#include "commands/commands.h"
#include "http/client.h"
#include "logging/logger.h"
#include "logging/logrotate.h"
#include "platform/platform.h"
#include "state/locks.h"
#include "stream/counted_reader.h"
#include "util/escape.h"

namespace {

using util::ExitStatus;

// The options that come before the command, for every command.
struct GlobalOptions {
  std::string conf_path;
  std::string log_file;  // wins over the configuration's log_file

  void Declare(cli::FlagSet& flags) {
    flags.StringVar(&conf_path, "config", "", "specify config path");
    flags.StringVar(&log_file, "log-file", "", "also write the log lines to this file");
  }
};

// Points the standard logger at standard output, and also at the log file
// when one is set, with the configured level.
util::Error StartLog(const GlobalOptions& options, config::Config& config) {
  std::shared_ptr<logging::Writer> out = logging::NewFdWriter(platform::StdoutFd());
  const std::string& log_file = options.log_file.empty() ? config.log_file : options.log_file;
  if (!log_file.empty()) {
    std::shared_ptr<logging::RotatingFile> file;
    if (util::Error err =
            logging::RotatingFile::Open(log_file, config.log_max_bytes, static_cast<int>(config.log_keep), file)) {
      return util::Error("cannot use log_file: " + util::EscapeControl(err.Message()));
    }
    out = logging::NewTeeWriter(std::move(out), std::move(file));
  }
  logging::SetOutput(std::move(out));
  // Anything outside 1..6 (0 and negative values included) means info.
  if (static_cast<unsigned>(config.log_level) - 1u >= 6u) config.log_level = 2;
  logging::SetOutputLevel(config.log_level);
  return {};
}

// Returns the process exit status (an interrupt ends the process from its
// handler with ExitStatus::kInterrupted).
ExitStatus Run(const std::vector<std::string>& argv) {
  // Start-up: the standard logger first (it writes to standard error until
  // the configuration is read).
  logging::Std();
  transfer::InitConsoleWidth();

  cli::FlagSet global(!argv.empty() ? argv[0] : "zephloremgr");
  GlobalOptions options;
  options.Declare(global);
  const std::span<const cli::Command> table = commands::Table();

  auto usage = [table] { cli::PrintUsage(platform::StdoutFd(), table); };
  global.SetUsage(usage);
  // The parser has written its message (none for -h) and the usage already.
  if (global.Parse(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()))) {
    return ExitStatus::kUsage;
  }

  std::vector<std::string> args = global.Args();
  if (args.empty()) {
    usage();
    return ExitStatus::kOk;
  }
  if (args[0] == "help") {
    cli::Help(table, std::vector<std::string>(args.begin() + 1, args.end()));
    return ExitStatus::kOk;
  }

  static config::Config config;
  util::Error err = config::ParseConfig(options.conf_path, config);
  if (!err) err = StartLog(options, config);
  if (err) {
    platform::WriteAll(platform::StdoutFd(), err.Message() + "\n");
    return ExitStatus::kFailed;
  }
  // Every request of the run trusts the configured roots (ca_file) only.
  if (!config.ca_bundle.empty()) http::SetTrustedRoots(config.ca_bundle);

  for (const cli::Command& cmd : table) {
    if (cmd.Name() != args[0] || !cmd.Runnable()) continue;
    return cli::Run(cmd, std::vector<std::string>(args.begin() + 1, args.end()), config);
  }
  logging::Errorf("zephloremgr: unknown subcommand %q\nRun 'zephloremgr help' for usage.\n", args[0]);
  return ExitStatus::kFailed;
}

// A failure nothing else caught (an allocation refused, on any thread) ends
// the run as failed, never with a lock file left behind. The locks go first,
// and nothing here may end in another exception: memory may be short.
[[noreturn]] void FailFatally(const char* what) noexcept {
  try {
    state::ReleaseAllLocks();
  } catch (...) {}
  try {
    logging::Error("zephloremgr: fatal error: ", what);
  } catch (...) {
    (void)platform::WriteAll(platform::StdoutFd(), "zephloremgr: fatal error\n");
  }
  platform::ExitProcess(ExitStatus::kFailed);
}

void OnTerminate() {
  const char* what = "terminated";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      what = "out of memory";
    } catch (...) {
      what = "unexpected exception";
    }
  }
  FailFatally(what);
}

}  // namespace

int main(int argc, char** argv) {
  // The process ends as soon as the command returns, whatever helper threads
  // a command may have left behind; all output went straight to its
  // descriptor, so nothing is lost.
  platform::InitStdio();
  platform::InitThreads();
  platform::InitInterrupts();
  std::set_terminate(OnTerminate);
  ExitStatus status = ExitStatus::kFailed;
  try {
    // Unwinding releases what the command holds (its lock guards).
    status = Run(platform::CommandLineArgs(argc, argv));
  } catch (const std::bad_alloc&) {
    FailFatally("out of memory");
  } catch (const std::exception& e) {
    FailFatally(e.what());
  }
  platform::ExitProcess(status);
}
