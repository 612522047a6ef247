// GetArchiveList: lists the archives of one vault through the storage proxy, page by page
// following the continuation marker, optionally filtered by a regular
// expression and printed through a one-line template.
//
// This unit holds the whole command: its options, its record and its run
// operation `getArchiveList`.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "logging/logext.h"

namespace commands {

namespace {

// The command line of GetArchiveList, filled by the option parser before the run
// operation is called.
struct GetArchiveListOptions {
  std::string vault;
  std::string marker;
  std::string prefix;
  int limit = 0;
  std::string pattern;
  std::string project_id;
  std::string format;
};

struct GetArchiveListUnit {
  cli::Command cmd;
  GetArchiveListOptions opts;

  GetArchiveListUnit() {
    cmd.Run = getArchiveList;
    cmd.UsageLine = "GetArchiveList [--vault vaultname] [options]";
    cmd.Short = "get all the archives within one archive";
    cmd.Long =
        "\n"
        "Get archive list within one vault according to options.\n"
        "\n"
        "The --vault flag specify the vault.\n"
        "\n"
        "The options list below are optional:\n"
        "    --prefix    string, the prefix of archive name\n"
        "    --marker    string, where the list starts from\n"
        "    --limit     integer, the biggest number of items to fetch once, default 20\n"
        "    --pattern   regex expression to filter archives\n"
        "    --format   style to format the output of GetArchiveList: {vault} {key} {fsize} {mimetype} {hash} {createtime} {modifytime}\"\n"
        "    ";
    cmd.Flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.Flag.StringVar(&opts.marker, "marker", "", "the marker");
    cmd.Flag.StringVar(&opts.prefix, "prefix", "", "the prefix of archive name");
    cmd.Flag.IntVar(&opts.limit, "limit", 0, "the limit");
    cmd.Flag.StringVar(&opts.pattern, "pattern", "", "the pattern");
    cmd.Flag.StringVar(&opts.project_id, "project_id", "", "the project id");
    cmd.Flag.StringVar(&opts.format, "format", "", "style to format the output");
  }
};

GetArchiveListUnit& Unit() {
  static GetArchiveListUnit unit;
  return unit;
}

}  // namespace

util::Error getArchiveList(cli::Command& cmd, std::vector<std::string> args, cli::Config& cfg) {
  (void)cfg;
  const GetArchiveListOptions& opts = Unit().opts;
  (void)opts;
  if (!args.empty()) {
    cmd.Usage();
    return {};
  }
  // The work itself is not built yet; say so rather than do nothing.
  logging::Error("GetArchiveList is not available yet");
  return util::Error("GetArchiveList is not available yet");
}

cli::Command& CmdGetArchiveList() { return Unit().cmd; }

}  // namespace commands
