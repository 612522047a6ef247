// The program's subcommands.
//
// Each command lives in its own unit (create_vault.cpp, put_archive.cpp, ...)
// that holds its options, its record and its run operation. A record is built
// on first use of its accessor, which registers the command's options on the
// record's option set; Init builds them all in the start-up order.
//
// Thread safety: Init and the accessors run on the main thread before
// dispatch; afterwards the records are only read.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "config/config.h"
#include "util/error.h"

namespace commands {

// The tool's own version, printed by `version`.
inline constexpr const char* kToolVersion = "1.0.15";

// The command records.
cli::Command& CmdVersion();
cli::Command& CmdGetArchiveList();
cli::Command& CmdDeleteVault();
cli::Command& CmdDescribeVault();
cli::Command& CmdCreateVault();
cli::Command& CmdDeleteArchive();
cli::Command& CmdActivateArchive();
cli::Command& CmdDownloadArchive();
cli::Command& CmdMDownloadArchive();
cli::Command& CmdPutArchive();
cli::Command& CmdMputArchive();
cli::Command& CmdSyncDir();
cli::Command& CmdETag();
cli::Command& CmdRestore();
cli::Command& CmdCheck();

// Their run operations: the record, the arguments left after the command's
// options, and the configuration. A run logs its own failure; the dispatcher
// turns a returned error into the failure exit status (no error: status 0)
// and prints nothing more.
util::Error runVersion(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error getArchiveList(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error delete_vault(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error describe_vault(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error create_vault(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error deleteArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error activateArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error downloadArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error mdownloadArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error putArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error mputArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error syncDir(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error etag(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error restoreDir(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error checkDir(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);

// Builds every record (registering its options), in the start-up order.
void Init();

// The command table, in the order of the usage listing and of the search by
// name.
const std::vector<cli::Command*>& Table();

}  // namespace commands
