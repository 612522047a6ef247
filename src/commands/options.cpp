/*
 * Registers the command-line flags of each options type on a FlagSet. The set receives the
 * addresses of the fields, so an options object must stay alive and in place from Declare until
 * parsing ends. Declare is not virtual: called through a base reference, it would register the
 * base's flags alone.
 */
#include "commands/options.h"

namespace commands {

void ArchiveOptions::Declare(cli::FlagSet& flags) {
  // The field goes in twice, as the target and as the default, so a value assigned before Declare
  // becomes the default.
  flags.StringVar(&vault, "vault", vault, "the vault name");
  flags.StringVar(&archive, "archive", archive, "the archive name");
}

void DownloadOptions::Declare(cli::FlagSet& flags) {
  // The qualifier is needed: a plain Declare(flags) would call this same method without end.
  ArchiveOptions::Declare(flags);
  flags.StringVar(&saveas, "saveas", saveas, "the local save name");
  // The range is checked by the download commands, not here: they refuse a negative value and let
  // 0 through.
  flags.Int64Var(&expires, "expires", expires, "the expire time");
  flags.BoolVar(&auth, "auth", auth, "authorization download url");
}

void DownloadArchiveOptions::Declare(cli::FlagSet& flags) {
  DownloadOptions::Declare(flags);
  flags.BoolVar(&showurl, "showurl", showurl, "show the url rather than download");
  flags.BoolVar(&progressbar, "progressbar", progressbar, "show the progressbar");
}

void MDownloadArchiveOptions::Declare(cli::FlagSet& flags) {
  DownloadOptions::Declare(flags);
  flags.IntVar(&threads, "threads", threads, "mdownload thread number");
  flags.Int64Var(&dbinterval, "dbinterval", dbinterval, "db write interval");
  flags.Int64Var(&speedlimit, "speedlimit", speedlimit, "dthe total limit speed");
  flags.BoolVar(&resume, "resume", resume, "resume download");
}

// CheckOptions is an alias of this type, so a flag added here reaches that command as well as the
// uploads and the sync.
void TreeOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", vault, "the vault name");
  flags.StringVar(&dir, "dir", dir, "the local folder");
  flags.StringVar(&trimpath, "trimpath", trimpath, "the path string to trim");
  flags.StringVar(&prefix, "prefix", prefix, "the prefix of archivename");
  flags.BoolVar(&transwinsep, "transwinsep", transwinsep, "trans windows path seperator");
  flags.BoolVar(&followsym, "followsym", followsym, "follow symlink");
}

void UploadTreeOptions::Declare(cli::FlagSet& flags) {
  TreeOptions::Declare(flags);
  // MputArchive splits a limit of 0 or more for a single file: 1000 with cfg.threads at 4 gives
  // 250. A tree shares the whole value, and the default -1 is never divided.
  flags.Int64Var(&speedlimit, "speedlimit", speedlimit, "the total limit speed");
  flags.BoolVar(&dryrun, "dryrun", dryrun, "print what would be uploaded");
}

void SyncDirOptions::Declare(cli::FlagSet& flags) {
  UploadTreeOptions::Declare(flags);
  // Kept out of UploadTreeOptions because PutArchiveOptions, which also builds on it, has no such
  // flag; MputArchiveOptions declares its own.
  flags.IntVar(&threads, "threads", threads, "sync thread number");
}

void UploadOptions::Declare(cli::FlagSet& flags) {
  UploadTreeOptions::Declare(flags);
  flags.StringVar(&file, "file", file, "the local file");
  flags.StringVar(&archive, "archive", archive, "the archivename");
}

void MputArchiveOptions::Declare(cli::FlagSet& flags) {
  UploadOptions::Declare(flags);
  flags.StringVar(&uploadid, "uploadid", uploadid, "upload id");
  flags.StringVar(&etags, "etags", etags, "etag list");
  // The default -1 stands for "not given". With any other value MputArchive demands uploadid and
  // etags too.
  flags.Int64Var(&part, "part", part, "start part");
  flags.BoolVar(&resume, "resume", resume, "resume upload");
  flags.BoolVar(&nobar, "nobar", nobar, "not show the process bar");
  flags.IntVar(&threads, "threads", threads, "mput thread number");
  flags.IntVar(&dbinterval, "dbinterval", dbinterval, "db write interval");
}

// Extends no group, so a change to TreeOptions does not carry over to the flags repeated here.
void RestoreOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", vault, "the vault name");
  flags.StringVar(&dir, "dir", dir, "the local folder");
  flags.StringVar(&prefix, "prefix", prefix, "the prefix");
  flags.StringVar(&pattern, "pattern", pattern, "the pattern");
  flags.IntVar(&threads, "threads", threads, "restore thread number");
  flags.BoolVar(&activate, "activate", activate, "activate cold archives");
  flags.Int64Var(&speedlimit, "speedlimit", speedlimit, "the limit speed");
  flags.BoolVar(&dryrun, "dryrun", dryrun, "print what would be done");
  flags.BoolVar(&transwinsep, "transwinsep", transwinsep, "trans windows seperator");
}

void CreateVaultOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", vault, "the vault name");
  flags.StringVar(&type, "type", type, "the vault type");
}

void DeleteVaultOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", vault, "the vault name");
  flags.StringVar(&project_id, "project_id", project_id, "the project id");
}

void DescribeVaultOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", vault, "the specified vault name");
  flags.StringVar(&project_id, "project_id", project_id, "the proect id");
  // DescribeVault sends offset and limit only when no vault is named.
  flags.Int64Var(&offset, "offset", offset, "offset count");
  flags.IntVar(&limit, "limit", limit, "limit count");
}

void GetArchiveListOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", vault, "the vault name");
  flags.StringVar(&marker, "marker", marker, "the marker");
  flags.StringVar(&prefix, "prefix", prefix, "the prefix of archive name");
  flags.IntVar(&limit, "limit", limit, "the limit");
  flags.StringVar(&pattern, "pattern", pattern, "the pattern");
  flags.StringVar(&project_id, "project_id", project_id, "the project id");
  flags.StringVar(&format, "format", format, "style to format the output");
  flags.BoolVar(&all, "all", all, "list to the end");
}

// The field starts empty and Etag refuses an empty file, so in effect this flag is required.
void ETagOptions::Declare(cli::FlagSet& flags) { flags.StringVar(&file, "file", file, "the local file"); }

}  // namespace commands
