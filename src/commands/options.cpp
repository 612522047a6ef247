#include "commands/options.h"

namespace commands {

void ArchiveOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", "", "the vault name");
  flags.StringVar(&archive, "archive", "", "the archive name");
}

void DownloadOptions::Declare(cli::FlagSet& flags) {
  ArchiveOptions::Declare(flags);
  flags.StringVar(&saveas, "saveas", "", "the local save name");
  flags.Int64Var(&expires, "expires", 0, "the expire time");
  flags.BoolVar(&auth, "auth", true, "authorization download url");
}

void DownloadArchiveOptions::Declare(cli::FlagSet& flags) {
  DownloadOptions::Declare(flags);
  flags.BoolVar(&showurl, "showurl", false, "show the url rather than download");
  flags.BoolVar(&progressbar, "progressbar", true, "show the progressbar");
}

void MDownloadArchiveOptions::Declare(cli::FlagSet& flags) {
  DownloadOptions::Declare(flags);
  flags.IntVar(&threads, "threads", 5, "mdownload thread number");
  flags.Int64Var(&dbinterval, "dbinterval", 10, "db write interval");
  flags.Int64Var(&speedlimit, "speedlimit", -1, "dthe total limit speed");
  flags.BoolVar(&resume, "resume", true, "resume download");
}

void TreeOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", "", "the vault name");
  flags.StringVar(&dir, "dir", "", "the local folder");
  flags.StringVar(&trimpath, "trimpath", "", "the path string to trim");
  flags.StringVar(&prefix, "prefix", "", "the prefix of archivename");
  flags.BoolVar(&transwinsep, "transwinsep", true, "trans windows path seperator");
  flags.BoolVar(&followsym, "followsym", false, "follow symlink");
}

void UploadTreeOptions::Declare(cli::FlagSet& flags) {
  TreeOptions::Declare(flags);
  flags.Int64Var(&speedlimit, "speedlimit", -1, "the total limit speed");
  flags.BoolVar(&dryrun, "dryrun", false, "print what would be uploaded");
}

void SyncDirOptions::Declare(cli::FlagSet& flags) {
  UploadTreeOptions::Declare(flags);
  flags.IntVar(&threads, "threads", 5, "sync thread number");
}

void UploadOptions::Declare(cli::FlagSet& flags) {
  UploadTreeOptions::Declare(flags);
  flags.StringVar(&file, "file", "", "the local file");
  flags.StringVar(&archive, "archive", "", "the archivename");
}

void MputArchiveOptions::Declare(cli::FlagSet& flags) {
  UploadOptions::Declare(flags);
  flags.StringVar(&uploadid, "uploadid", "", "upload id");
  flags.StringVar(&etags, "etags", "", "etag list");
  flags.Int64Var(&part, "part", -1, "start part");
  flags.BoolVar(&resume, "resume", true, "resume upload");
  flags.BoolVar(&nobar, "nobar", true, "not show the process bar");
  flags.IntVar(&threads, "threads", 5, "mput thread number");
  flags.IntVar(&dbinterval, "dbinterval", 10, "db write interval");
}

void RestoreOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", "", "the vault name");
  flags.StringVar(&dir, "dir", "", "the local folder");
  flags.StringVar(&prefix, "prefix", "", "the prefix");
  flags.StringVar(&pattern, "pattern", "", "the pattern");
  flags.IntVar(&threads, "threads", 5, "restore thread number");
  flags.BoolVar(&activate, "activate", false, "activate cold archives");
  flags.Int64Var(&speedlimit, "speedlimit", -1, "the limit speed");
  flags.BoolVar(&dryrun, "dryrun", false, "print what would be done");
  flags.BoolVar(&transwinsep, "transwinsep", true, "trans windows seperator");
}

void CreateVaultOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", "", "the vault name");
  flags.StringVar(&type, "type", "", "the vault type");
}

void DeleteVaultOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", "", "the vault name");
  flags.StringVar(&project_id, "project_id", "", "the project id");
}

void DescribeVaultOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", "", "the specified vault name");
  flags.StringVar(&project_id, "project_id", "", "the proect id");
  flags.Int64Var(&offset, "offset", 0, "offset count");
  flags.IntVar(&limit, "limit", 20, "limit count");
}

void GetArchiveListOptions::Declare(cli::FlagSet& flags) {
  flags.StringVar(&vault, "vault", "", "the vault name");
  flags.StringVar(&marker, "marker", "", "the marker");
  flags.StringVar(&prefix, "prefix", "", "the prefix of archive name");
  flags.IntVar(&limit, "limit", 0, "the limit");
  flags.StringVar(&pattern, "pattern", "", "the pattern");
  flags.StringVar(&project_id, "project_id", "", "the project id");
  flags.StringVar(&format, "format", "", "style to format the output");
}

void ETagOptions::Declare(cli::FlagSet& flags) { flags.StringVar(&file, "file", "", "the local file"); }

}  // namespace commands
