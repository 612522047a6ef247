#include "cli/usage.h"

#include <memory>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::unique_ptr<cli::Action> NoAction() { return nullptr; }

TEST(Command, Name) {
  struct {
    const char* usage_line;
    const char* name;
  } cases[] = {
      {"version", "version"},
      {"ETag [--file localfile]", "ETag"},
      {"Sync  [--vault v]", "Sync"},
      {" leading blank", " leading blank"},
      {"", ""},
  };
  for (const auto& c : cases) {
    cli::Command cmd;
    cmd.usage_line = c.usage_line;
    EXPECT_EQ(cmd.Name(), c.name) << c.usage_line;
  }
}

TEST(Usage, ListsRunnableCommandsPaddedTo20) {
  const cli::Command table[] = {
      {.usage_line = "alpha [--x]", .summary = "first", .make = NoAction},
      {.usage_line = "hidden", .summary = "not runnable"},
      {.usage_line = "AVeryLongCommandNameIndeed", .summary = "not cut", .make = NoAction},
  };

  EXPECT_EQ(cli::UsageText(table),
            "\nzephloremgr is a tool for manage zephlore.\n\nUsage:\n\n"
            "    zephloremgr --config conf_path command [arguments]\n"
            "\t--config is to specify config path and is optional, if not specified use config.cfg in "
            "working dir\n\nThe commands are:\n"
            "\n    alpha                first"
            "\n    AVeryLongCommandNameIndeed not cut"
            "\n\nUse \"zephloremgr help [command]\" for more information about a command\n");
}

TEST(Usage, HelpTextShowsUsageLineOnlyForRunnable) {
  cli::Command cmd;
  cmd.usage_line = "alpha [--x]";
  cmd.help = "\nAlpha does things.\n    ";
  EXPECT_EQ(cli::HelpText(cmd), "\n\nAlpha does things.\n    \n");
  cmd.make = NoAction;
  EXPECT_EQ(cli::HelpText(cmd), "\nusage: zephloremgr alpha [--x]\n\n\nAlpha does things.\n    \n");
}

// A command bound to its options type: each run declares a fresh value,
// parses into it and runs only when the whole command line parsed.
struct ProbeOptions {
  int n = 7;
  bool flag = false;
  void Declare(cli::FlagSet& flags) {
    flags.IntVar(&n, "n", 7, "a number");
    flags.BoolVar(&flag, "flag", false, "a switch");
  }
};

struct ProbeRun {
  int runs = 0;
  ProbeOptions seen;
  std::vector<std::string> args;
} probe;

util::Error Probe(ProbeOptions& opts, const cli::Command&, std::vector<std::string> args, config::Config&) {
  ++probe.runs;
  probe.seen = opts;
  probe.args = args;
  return opts.n < 0 ? util::Error("negative") : util::Error();
}

TEST(Run, ParsesIntoFreshOptionsAndRunsOnlyAWholeCommandLine) {
  const cli::Command cmd{.usage_line = "probe", .make = cli::Bind<Probe>};
  config::Config cfg;
  struct {
    std::vector<std::string> args;
    util::ExitStatus status;
    int runs;
    int n;
    std::vector<std::string> left;
  } cases[] = {
      {{"--n", "3", "--flag", "rest", "--n=4"}, util::ExitStatus::kOk, 1, 3, {"rest", "--n=4"}},
      {{}, util::ExitStatus::kOk, 1, 7, {}},  // the defaults, not the last run's values
      {{"--n=-1"}, util::ExitStatus::kFailed, 1, -1, {}},
      {{"--flag", "--n", "x"}, util::ExitStatus::kFailed, 0, 0, {}},  // a bad value runs nothing
      {{"--nope"}, util::ExitStatus::kFailed, 0, 0, {}},
      {{"-h"}, util::ExitStatus::kOk, 0, 0, {}},
  };
  for (const auto& c : cases) {
    probe = ProbeRun();
    EXPECT_EQ(cli::Run(cmd, c.args, cfg), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(probe.runs, c.runs) << ::testing::PrintToString(c.args);
    if (c.runs == 0) continue;
    EXPECT_EQ(probe.seen.n, c.n) << ::testing::PrintToString(c.args);
    EXPECT_EQ(probe.args, c.left) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
