// The command lines of the commands: one options type per command, filled by
// the option parser before the command's run operation is called.
//
// Options that several commands share are declared once, in a group that
// their types extend: a command of one archive (ArchiveOptions), a download
// of one archive (DownloadOptions), a local tree named into a vault
// (TreeOptions), a directory upload (UploadTreeOptions), an upload of a file
// or a tree (UploadOptions). Each type's Declare binds its fields (its
// group's first) to options of an option set, each with the field's initial
// value below as its default.
#pragma once

#include <cstdint>
#include <string>

#include "cli/flagset.h"

namespace commands {

// The version command has no options.
struct NoOptions {
  void Declare(cli::FlagSet&) {}
};

// One archive of a vault.
struct ArchiveOptions {
  std::string vault;
  std::string archive;
  void Declare(cli::FlagSet& flags);
};
using ActivateArchiveOptions = ArchiveOptions;
using DeleteArchiveOptions = ArchiveOptions;

// One archive downloaded to a local file through a signed link.
struct DownloadOptions : ArchiveOptions {
  std::string saveas;
  int64_t expires = 0;
  bool auth = true;
  void Declare(cli::FlagSet& flags);
};

struct DownloadArchiveOptions : DownloadOptions {
  bool showurl = false;
  bool progressbar = true;
  void Declare(cli::FlagSet& flags);
};

struct MDownloadArchiveOptions : DownloadOptions {
  int threads = 5;
  int64_t dbinterval = 10;
  int64_t speedlimit = -1;
  bool resume = true;
  void Declare(cli::FlagSet& flags);
};

// A local tree and how its files' archive names are formed in a vault.
struct TreeOptions {
  std::string vault;
  std::string dir;
  std::string trimpath;
  std::string prefix;
  bool transwinsep = true;
  bool followsym = false;
  void Declare(cli::FlagSet& flags);
};
using CheckOptions = TreeOptions;

// A tree uploaded: the run's rate limit and the dry run as well.
struct UploadTreeOptions : TreeOptions {
  int64_t speedlimit = -1;
  bool dryrun = false;
  void Declare(cli::FlagSet& flags);
};

struct SyncDirOptions : UploadTreeOptions {
  int threads = 5;
  void Declare(cli::FlagSet& flags);
};

// A tree or one file under an archive name.
struct UploadOptions : UploadTreeOptions {
  std::string file;
  std::string archive;
  void Declare(cli::FlagSet& flags);
};
using PutArchiveOptions = UploadOptions;

struct MputArchiveOptions : UploadOptions {
  std::string uploadid;
  std::string etags;
  int64_t part = -1;
  bool resume = true;
  bool nobar = true;
  int threads = 5;
  int dbinterval = 10;
  void Declare(cli::FlagSet& flags);
};

struct RestoreOptions {
  std::string vault;
  std::string dir;
  std::string prefix;
  std::string pattern;
  int threads = 5;
  bool activate = false;
  int64_t speedlimit = -1;
  bool dryrun = false;
  bool transwinsep = true;
  void Declare(cli::FlagSet& flags);
};

struct CreateVaultOptions {
  std::string vault;
  std::string type;
  void Declare(cli::FlagSet& flags);
};

struct DeleteVaultOptions {
  std::string vault;
  std::string project_id;
  void Declare(cli::FlagSet& flags);
};

struct DescribeVaultOptions {
  std::string vault;
  std::string project_id;
  int64_t offset = 0;
  int limit = 20;
  void Declare(cli::FlagSet& flags);
};

struct GetArchiveListOptions {
  std::string vault;
  std::string marker;
  std::string prefix;
  int limit = 0;
  std::string pattern;
  std::string project_id;
  std::string format;
  bool all = false;
  void Declare(cli::FlagSet& flags);
};

struct ETagOptions {
  std::string file;
  void Declare(cli::FlagSet& flags);
};

}  // namespace commands
