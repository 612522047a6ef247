#include "cli/usage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

util::Error Noop(cli::Command&, std::vector<std::string>, config::Config&) { return {}; }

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
  cli::Command a, hidden, longname;
  a.run = Noop;
  a.usage_line = "alpha [--x]";
  a.Short = "first";
  hidden.usage_line = "hidden";
  hidden.Short = "not runnable";
  longname.run = Noop;
  longname.usage_line = "AVeryLongCommandNameIndeed";
  longname.Short = "not cut";
  std::vector<cli::Command*> table = {&a, &hidden, &longname};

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
  cmd.Long = "\nAlpha does things.\n    ";
  EXPECT_EQ(cli::HelpText(cmd), "\n\nAlpha does things.\n    \n");
  cmd.run = Noop;
  EXPECT_EQ(cli::HelpText(cmd), "\nusage: zephloremgr alpha [--x]\n\n\nAlpha does things.\n    \n");
}

}  // namespace
