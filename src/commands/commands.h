// The program's subcommands.
//
// Each command lives in its own unit (CreateVault.cpp, put_archive.cpp, ...)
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

// The most threads one `--threads` option asks for (the block, part or file
// workers of a run). Each thread holds a connection and buffers of its own;
// beyond this a run only adds load on both ends.
inline constexpr int kMaxThreads = 64;

// Lowers a `--threads` value above kMaxThreads to it, with a warning naming
// both. Called once per run, after the options were checked.
void CapThreads(int& threads);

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
cli::Command& CmdEtag();
cli::Command& CmdRestore();
cli::Command& CmdCheck();

// Their run operations: the record, the arguments left after the command's
// options, and the configuration. A run logs its own failure; the dispatcher
// turns a returned error into the failure exit status (no error: status 0)
// and prints nothing more.
util::Error RunVersion(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error GetArchiveList(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error DeleteVault(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error DescribeVault(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error CreateVault(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error DeleteArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error ActivateArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error DownloadArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error MdownloadArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error PutArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error MputArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error SyncDir(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error Etag(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error RestoreDir(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error CheckDir(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);

// Builds every record (registering its options), in the start-up order.
void Init();

// The command table, in the order of the usage listing and of the search by
// name.
const std::vector<cli::Command*>& Table();

}  // namespace commands
