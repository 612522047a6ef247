// Directory uploads: the rule that names each file's archive, and the
// pipeline that walks a tree and uploads its files on a bounded number of
// worker threads, reporting each outcome.
//
// The pipeline does not know how a file is sent: the caller hands it a
// FileWorker (a single PUT for PutArchive, a multipart upload for
// MputArchive) that returns the file's outcome.
//
//   transfer::DirPipeline pipe;
//   pipe.dir = dir; pipe.follow_sym = followsym; pipe.threads = cfg.threads;
//   pipe.naming = {trimpath, prefix, transwinsep};
//   pipe.success_format = "Put archive [%s:%s] success";
//   pipe.failure_format = "Put local file [%s] faile, reason: [%s], sessionid: [%s]";
//   transfer::RunDirPipeline(pipe, [&](const transfer::FileJob& job) {
//     transfer::PutParam p;
//     p.vault = vault; p.archive = job.archive; p.file_path = job.file_path; p.cfg = &cfg;
//     return transfer::PutWithRetry(p, report);
//   }, report);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "upload/upload.h"
#include "util/error.h"
#include "util/report.h"
#include "walk/walk.h"

namespace transfer {

// ---------------------------------------------------------------- naming

// `name` with every backslash replaced by a forward slash.
std::string TransWinSep(std::string_view name);

// How directory uploads name archives.
struct ArchiveNaming {
  std::string trimpath;
  std::string prefix;
  bool trans_win_sep = true;
  // The trim path's canonical form (platform::LocalCanonicalForm, a trailing
  // separator kept): where `trimpath` as given does not begin a path, this
  // one is matched as the file system compares paths
  // (platform::LeadingPathBytes). Empty: `trimpath` alone.
  std::string trim_canonical;
};

// The naming of a run on this system: `trim_canonical` filled from
// `trimpath` where the platform spells paths more than one way.
ArchiveNaming LocalNaming(std::string trimpath, std::string prefix, bool trans_win_sep);

// The folder `dir` as a directory run walks it: its canonical form
// (platform::LocalCanonicalForm), so that every spelling of a folder gives
// the same paths and names; `dir` as given where that fails.
std::string WalkRoot(const std::string& dir);

// A prefix given on the command line as archive names spell it: with
// `trans_win_sep`, backslashes become forward slashes (as TransWinSep does to
// every name a directory upload gives, prefix included).
std::string ArchivePrefix(std::string_view prefix, bool trans_win_sep);

// What naming one file found out, for NamingWatch.
struct NameNotes {
  bool led = false;            // the trim path begins the path (whether or not the rule applies it)
  bool empty_element = false;  // the name holds an empty element left by a trim path without a trailing separator
};

// The archive name of the file at absolute path `path`:
//   1. a non-empty trimpath that begins the path is removed;
//   2. with a prefix: when trimpath is set, it is removed once more if the
//      name still begins with it, and the prefix is put in front; without a
//      trimpath the name is the prefix followed by the path's base name (in
//      `style`); nothing goes between prefix and rest;
//   3. with trans_win_sep, backslashes become forward slashes.
// The trim path begins a path when its bytes do, or else when
// `trim_canonical` does as the file system compares paths.
// Example, C:\data\sub\a.txt: trimpath C:\data\ gives sub/a.txt; prefix bak/
// alone gives bak/a.txt.
std::string ArchiveName(std::string_view path, const ArchiveNaming& naming,
                        platform::PathStyle style = platform::NativePathStyle(), NameNotes* notes = nullptr);

// The archive name Sync gives the file at absolute path `path`. Unlike
// ArchiveName the trim path counts only together with a prefix:
//   1. without a prefix the name is the path itself (trimpath is ignored);
//   2. with a prefix: with a trimpath it is removed once from the front when
//      it begins the path (as for ArchiveName) and the prefix is put in front;
//      without one the name is the prefix followed by the path's base name
//      (in `style`);
//   3. with trans_win_sep, backslashes become forward slashes.
// Example, C:\data\sub\a.txt: trimpath C:\data\ alone gives C:/data/sub/a.txt;
// with prefix bak/ it gives bak/sub/a.txt; prefix bak/ alone gives bak/a.txt.
std::string SyncArchiveName(std::string_view path, const ArchiveNaming& naming,
                            platform::PathStyle style = platform::NativePathStyle(), NameNotes* notes = nullptr);

// Tells the user, once per run, about naming that would surprise: names that
// get an empty element because the trim path does not end with a separator
// (at the first such name, with the hint to end it with one), and a trim
// path that begins none of the files (by End; their names then keep their
// full paths), with a hint at a cmd quoting slip when the trim path holds a
// quote or an option. Reported to `report` (which must outlive the watch) at
// warning level, texts escaped. Thread-safe.
class NamingWatch {
 public:
  NamingWatch(const ArchiveNaming& naming, std::string dir, util::Reporter& report);
  void Note(const NameNotes& notes, std::string_view archive);
  void End();

 private:
  const std::string trimpath_;
  const std::string dir_;
  util::Reporter& report_;
  std::atomic<bool> seen_{false};
  std::atomic<bool> led_{false};
  std::atomic<bool> told_empty_{false};
};

// ---------------------------------------------------------------- pipeline

// One file handed to a worker.
struct FileJob {
  std::string file_path;  // absolute path from the walk
  std::string archive;    // its archive name
  int64_t size = 0;       // its size, for the progress line (0 when not shown)
};

// Uploads one file on a worker thread and returns its outcome. Called from
// several threads at once.
using FileWorker = std::function<UploadRet(const FileJob& job)>;

struct DirPipeline {
  std::string dir;          // the tree to upload
  bool follow_sym = false;  // follow symbolic links
  ArchiveNaming naming;
  int64_t threads = 1;  // files uploaded at once (values below 1 count as 1)
  // Collector texts, formatted with the outcome's fields: success with its
  // vault and archive, failure with its file path, error text and session id.
  std::string success_format;
  std::string failure_format;
};

// What a directory upload did.
struct DirOutcome {
  int64_t uploaded = 0;  // files reported as a success
  int64_t failed = 0;    // files reported as a failure, and entries the walk could not read
  // True when every file of the tree was uploaded.
  bool Ok() const { return failed == 0; }
};

// Runs a directory upload: a walker thread lists the files, this thread names
// each one and hands it to a worker once one is free (a pool of at most
// `threads` threads, each uploading file after file), and each outcome is
// reported as soon as its upload ends (success at info level, failure at
// error level; every field escaped with util::EscapeControl). A file whose
// archive name an earlier, different file of the run already has is not
// uploaded (it would overwrite that archive): it is reported as a failure
// naming the earlier file. On a terminal a progress line
// (transfer::ProgressLine) shows the files uploaded. Returns once every file
// has been reported and the walk has ended, after reporting "task finished"
// at debug level.
DirOutcome RunDirPipeline(const DirPipeline& pipe, const FileWorker& worker, util::Reporter& report);

// A dry run of a directory upload to `vault`: walks the tree as
// RunDirPipeline does and writes to standard output one line per file it
// would send, "would upload [<path>] as [<vault>:<archive>] (<size> bytes)",
// then "dry run: <n> files to upload (<bytes> bytes), <f> failed". A file
// whose archive name an earlier file has, or whose status cannot be read,
// is reported and counted as failed, as the real run would. Sends nothing
// and takes no lock.
DirOutcome DryRunDir(const DirPipeline& pipe, const std::string& vault, util::Reporter& report);

}  // namespace transfer
