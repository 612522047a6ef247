// The command table: every command's usage texts, run operation and options
// (through the options type its run operation takes), in the order of the
// usage listing and of the search by name.
#include "commands/commands.h"

namespace commands {

namespace {

// Ties each command's texts to the function that runs it, as constant data built at compile time,
// and hands the whole array out through Table(). The function is a template argument of cli::Bind,
// so it must be declared in commands.h, and its name may differ from the word that opens the usage
// line: Sync runs SyncDir, Restore runs RestoreDir. The texts are plain literals that nothing here
// checks against the options types, so a changed flag or default must be edited here too. A //
// inside a help literal is part of the text, not a comment. Moving an entry changes the listing
// and the search order.
constexpr cli::Command kCommands[] = {
    {.usage_line = "version",
     .summary = "print zephloremgr version",
     .help = "\n"
             "Version print the zephloremgr version, as reported by runtime\n"
             "    ",
     .make = cli::Bind<RunVersion>},
    {.usage_line = "GetArchiveList [--vault vaultname] [options]",
     .summary = "get all the archives within one archive",
     .help = "\n"
             "Get archive list within one vault according to options.\n"
             "\n"
             "The --vault flag specify the vault.\n"
             "\n"
             "The options list below are optional:\n"
             "    --prefix    string, the prefix of archive name\n"
             "    --marker    string, where the list starts from\n"
             "    --limit     integer, the biggest number of items to fetch once, default 20\n"
             "    --pattern   regex expression to filter archives\n"
             "    --format   style to format the output of GetArchiveList: {vault} {key} {fsize} {mimetype} {hash} "
             "{createtime} {modifytime}\"\n"
             "    ",
     .make = cli::Bind<GetArchiveList>},
    {.usage_line = "DeleteVault [--vault vaultname] [options]",
     .summary = "delete specified vault",
     .help = "\n"
             "DeleteVault delete specified vault\n"
             "\n"
             "The --vault flag specify vaultname deleted.\n"
             "\n"
             "//The options listed below are optional:\n"
             "//    --project_id      string, the id of the project which the vault belongs to\n"
             "    ",
     .make = cli::Bind<DeleteVault>},
    {.usage_line = "DescribeVault [options]",
     .summary = "Describe vault info according to specified vaultname or list vaults under account",
     .help = "\n"
             "DescribeVault describe vault info according to specified vaultname or list vaults under account\n"
             "\n"
             "The options are listed below:\n"
             "    --vault   string, specified vaultname\n"
             "    --offset  integer, offset count, omited when specify vault\n"
             "    --limit   integer, limit count, default 20, omited when specify vault\n"
             "//    --project_id  string, optional, the id of the project which the vault belongs to\n"
             "    ",
     .make = cli::Bind<DescribeVault>},
    {.usage_line = "CreateVault [--vault vaultname]",
     .summary = "create public or private vault",
     .help = "\n"
             "CreateVault create vault\n"
             "\n"
             "The --vault flag specify vault name and must be indicated.\n"
             "    ",
     .make = cli::Bind<CreateVault>},
    {.usage_line = "DeleteArchive [--vault vaultname] [--archive archivename]",
     .summary = "delete one archive in the specified vault",
     .help = "\n"
             "DeleteArchive delete one archive in the specified vault\n"
             "\n"
             "The --vault flag specify vault name.\n"
             "\n"
             "The --archive flag specify archivename.\n"
             "    ",
     .make = cli::Bind<DeleteArchive>},
    {.usage_line = "ActivateArchive [--vault vaultname] [--archive archivename]",
     .summary = "activate an archive within one vault",
     .help = "\n"
             "ActivateArchive activate an archive within one vault\n"
             "\n"
             "The --vault option specify the vaultname\n"
             "\n"
             "The --archive option specify the archivename\n"
             "    ",
     .make = cli::Bind<ActivateArchive>},
    {.usage_line = "DownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]",
     .summary = "download an archive within one vault",
     .help = "\n"
             "DownloadArchive download an archive within one vault\n"
             "\n"
             "The --vault option specify the vault name\n"
             "\n"
             "The --archive option specify the archive name\n"
             "\n"
             "The --saveas option specify the local save name\n"
             "\n"
             "The options listed below are optional\n"
             "\n"
             "    --expires       the download url expire time, default unlimit\n"
             "    --auth          authorization download url, default true\n"
             "    --showurl       show the download url rather download, default false\n"
             "    --progressbar   show the progressbar, default true\n"
             "    ",
     .make = cli::Bind<DownloadArchive>},
    {.usage_line = "MDownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]",
     .summary = "download an archive within one vault",
     .help = "\n"
             "MDownloadArchive download an archive within one vault\n"
             "\n"
             "The --vault option specify the vault name\n"
             "\n"
             "The --archive option specify the archive name\n"
             "\n"
             "The --saveas option specify the local save name\n"
             "\n"
             "The options listed below are optional\n"
             "\n"
             "    --expires       the download url expire time, default unlimit\n"
             "    --auth          authorization download url, default true\n"
             "    --threads       mput thread number\n"
             "    --dbinterval    db write interval\n"
             "    --speedlimit    limit the upload speed\n"
             "    --resume        resume download,default true\n"
             "    ",
     .make = cli::Bind<MdownloadArchive>},
    {.usage_line =
         "PutArchive [--vault vaultname] [--dir localfolder] [--file localfile --archive archivename] [options]",
     .summary = "upload local files to specified vault",
     .help =
         "\n"
         "PutArchive upload local files to specifide vault.\n"
         "\n"
         "The --vault specify the upload vault\n"
         "\n"
         "The --dir specify the local folder to upload, the archivename is the absolute path name of every file by "
         "default\n"
         "\n"
         "The --file specify only one file to upload, and must specify --archive as the archivename\n"
         "\n"
         "You must not specify --dir and --file at the same time\n"
         "\n"
         "The options listed below are optional when specifing --dir option and ignored when specify --file option.\n"
         "\n"
         "    --trimpath      trim the local path string\n"
         "    --transwinsep   trans windows path seperator to unix form, default true\n"
         "    --speedlimit    limit the upload speed\n"
         "    --prefix        specify the archivename with prefix\n"
         "    --followsym     follow symlink, default false\n"
         "    --dryrun        print what would be uploaded, upload nothing\n"
         "    ",
     .make = cli::Bind<PutArchive>},
    {.usage_line =
         "MputArchive [--vault vaultname] [--dir localfolder] [--file localfile --archive archivename] [options]",
     .summary = "sharding upload local files to specified vault",
     .help =
         "\n"
         "MputArchive upload local files to specified vault by sharding upload file.\n"
         "\n"
         "The --vault option specify the upload vault\n"
         "\n"
         "The --dir specify the local folder to upload, the archive name is the absolute path of every file by "
         "default\n"
         "\n"
         "The --file specify only one file to upload, and must specify --archive as the archive name\n"
         "\n"
         "You must not specify --dir and --file at the same time\n"
         "\n"
         "The options listed below are optional and fit for both --dir option and --file option\n"
         "\n"
         "    --resume       resume upload,default true\n"
         "    --threads      mput thread number\n"
         "    --nobar        not show the process bar\n"
         "    --dbinterval   db write interval\n"
         "\n"
         "The options listed below are used for resume upload when specifing --file option and ignored when specifing "
         "--dir option\n"
         "\n"
         "    --uploadid     the uploadid when resume upload file\n"
         "    --part         resume from which part\n"
         "    --etags        the etag list of already upload part, seperated by comma\n"
         "\n"
         "The options listed below are optional when specifing --dir option and ignored when specifing --file option\n"
         "\n"
         "    --trimpath      trim the local path string\n"
         "    --transwinsep   trans windows path seperator to unix form, default true\n"
         "    --speedlimit    limit the upload speed\n"
         "    --prefix        specify the archivename with prefix\n"
         "    --followsym     follow symlink, default false\n"
         "    --dryrun        print what would be uploaded, upload nothing\n"
         "    ",
     .make = cli::Bind<MputArchive>},
    {.usage_line = "Sync [--vault vaultname] [--dir localdir] [options]",
     .summary = "sync the modified files of specified dir to specified vault",
     .help = "\n"
             "Sync sync the modified files of specified dir to specified vault.\n"
             "\n"
             "The --vault option specify the vault name.\n"
             "\n"
             "The --dir option specify the local dir.\n"
             "\n"
             "The options listed below are optional.\n"
             "\n"
             "    --trimpath      trim the local path string\n"
             "    --transwinsep   trans windows path seperator to unix form, default true\n"
             "    --speedlimit    limit the upload speed\n"
             "    --prefix        specify the archivename with prefix\n"
             "    --followsym     follow symlink, default false\n"
             "\t--threads       sync thread number\n"
             "    --dryrun        print what would be uploaded, upload nothing\n"
             "    ",
     .make = cli::Bind<SyncDir>},
    {.usage_line = "ETag [--file localfile]",
     .summary = "calculate etag of local files",
     .help = "\n"
             "ETag local files.\n"
             "\n"
             "The --file specify only one file to calculate\n"
             "    ",
     .make = cli::Bind<Etag>},
    {.usage_line = "Restore [--vault vaultname] [--dir localdir] [options]",
     .summary = "restore the archives of a vault into a local dir",
     .help = "\n"
             "Restore downloads every archive of the vault under the prefix into the local dir,\n"
             "the local path being the archive name less the prefix. Files already there with\n"
             "the archive's size and ETag are skipped; an interrupted run goes on where it stopped.\n"
             "\n"
             "The --vault option specify the vault name.\n"
             "\n"
             "The --dir option specify the local dir.\n"
             "\n"
             "The options listed below are optional.\n"
             "\n"
             "    --prefix        restore only the archives whose names begin with it\n"
             "    --pattern       regex expression the archive names must match\n"
             "    --threads       files downloaded at once, and ranges of a large file, default 5\n"
             "    --activate      ask to activate cold archives and retry them on the next run\n"
             "    --speedlimit    limit the download speed of each file (bytes per second)\n"
             "    --dryrun        print what would be downloaded, download nothing\n"
             "    --transwinsep   trans windows path seperator of the prefix to unix form, default true\n"
             "    ",
     .make = cli::Bind<RestoreDir>},
    {.usage_line = "Check [--vault vaultname] [--dir localdir] [options]",
     .summary = "compare a local dir with a vault without downloading",
     .help = "\n"
             "Check compares the files of the local dir with the archives of the vault, named as\n"
             "Sync names them: files missing from the vault, archives whose size or ETag differs,\n"
             "and archives under the prefix that no local file has. Nothing is downloaded.\n"
             "\n"
             "The --vault option specify the vault name.\n"
             "\n"
             "The --dir option specify the local dir.\n"
             "\n"
             "The options listed below are optional.\n"
             "\n"
             "    --trimpath      trim the local path string\n"
             "    --transwinsep   trans windows path seperator to unix form, default true\n"
             "    --prefix        specify the archivename with prefix\n"
             "    --followsym     follow symlink, default false\n"
             "    ",
     .make = cli::Bind<CheckDir>},
};

}  // namespace

// The array has internal linkage, so this function is how other units reach it. The span takes its
// length from the array, so an added entry is included without a count to update. Nothing is
// copied: the span points at static storage, so callers may keep it, or pointers to its entries,
// for as long as the program runs, and the const element type keeps them from changing an entry.
std::span<const cli::Command> Table() { return kCommands; }

}  // namespace commands
