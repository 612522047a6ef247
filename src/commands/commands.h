// The program's subcommands.
//
// Each command is one entry of the table (table.cpp): its usage line, its
// texts and its run operation, whose options type (options.h) declares the
// command's options. The run operations live one per unit (put_archive.cpp,
// ...).
//
// Thread safety: the table is constant; a run operation runs on the main
// thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/options.h"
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

// The run operations: the command's options, its record, the arguments left
// after the options, and the configuration. A run logs its own failure; the
// dispatcher turns a returned error into the failure exit status (no error:
// status 0) and prints nothing more.
util::Error RunVersion(NoOptions& opts, const cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error GetArchiveList(GetArchiveListOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                           config::Config& cfg);
util::Error DeleteVault(DeleteVaultOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                        config::Config& cfg);
util::Error DescribeVault(DescribeVaultOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                          config::Config& cfg);
util::Error CreateVault(CreateVaultOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                        config::Config& cfg);
util::Error DeleteArchive(DeleteArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                          config::Config& cfg);
util::Error ActivateArchive(ActivateArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                            config::Config& cfg);
util::Error DownloadArchive(DownloadArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                            config::Config& cfg);
util::Error MdownloadArchive(MDownloadArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                             config::Config& cfg);
util::Error PutArchive(PutArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                       config::Config& cfg);
util::Error MputArchive(MputArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                        config::Config& cfg);
util::Error SyncDir(SyncDirOptions& opts, const cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error Etag(ETagOptions& opts, const cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);
util::Error RestoreDir(RestoreOptions& typed, const cli::Command& cmd, std::vector<std::string> args,
                       config::Config& cfg);
util::Error CheckDir(CheckOptions& opts, const cli::Command& cmd, std::vector<std::string> args, config::Config& cfg);

// The command table, in the order of the usage listing and of the search by
// name.
std::span<const cli::Command> Table();

}  // namespace commands
