// Directory uploads: the rule that names each file's archive, and the
// pipeline that walks a tree and uploads its files on a bounded number of
// worker threads, reporting each outcome.
//
// The pipeline does not know how a file is sent: the caller hands it a
// FileWorker (a single PUT for PutArchive, a multipart upload for
// MputArchive).
//
//   transfer::DirPipeline pipe;
//   pipe.Dir = dir; pipe.follow_sym = followsym; pipe.threads = cfg.threads;
//   pipe.naming = {trimpath, prefix, transwinsep};
//   pipe.success_format = "Put archive [%s:%s] success";
//   pipe.failure_format = "Put local file [%s] faile, reason: [%s], sessionid: [%s]";
//   transfer::RunDirPipeline(pipe, [&](const transfer::FileJob& job, auto& results, auto& tokens) {
//     transfer::PutParam p;
//     p.vault = vault; p.archive = job.archive; p.file_path = job.file_path; p.cfg = &cfg;
//     transfer::PutWithRetry(p, &results, &tokens);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "upload/upload.h"
#include "util/chan.h"
#include "util/error.h"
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
};

// The archive name of the file at absolute path `path`:
//   1. a non-empty Trimpath that begins the path (exact bytes) is removed;
//   2. with a Prefix: when Trimpath is set, it is removed once more if the
//      name still begins with it, and the prefix is put in front; without a
//      Trimpath the name is the prefix followed by the path's base name (in
//      `style`); nothing goes between prefix and rest;
//   3. with TransWinSep, backslashes become forward slashes.
// Example, C:\data\sub\a.txt: Trimpath C:\data\ gives sub/a.txt; Prefix bak/
// alone gives bak/a.txt.
std::string ArchiveName(std::string_view path, const ArchiveNaming& naming,
                        platform::PathStyle style = platform::NativePathStyle());

// The archive name Sync gives the file at absolute path `path`. Unlike
// ArchiveName the trim path counts only together with a prefix:
//   1. without a Prefix the name is the path itself (Trimpath is ignored);
//   2. with a Prefix: with a Trimpath it is removed once from the front when
//      the path begins with it (exact bytes) and the prefix is put in front;
//      without one the name is the prefix followed by the path's base name
//      (in `style`);
//   3. with TransWinSep, backslashes become forward slashes.
// Example, C:\data\sub\a.txt: Trimpath C:\data\ alone gives C:/data/sub/a.txt;
// with Prefix bak/ it gives bak/sub/a.txt; Prefix bak/ alone gives bak/a.txt.
std::string SyncArchiveName(std::string_view path, const ArchiveNaming& naming,
                            platform::PathStyle style = platform::NativePathStyle());

// ---------------------------------------------------------------- pipeline

// One file handed to a worker.
struct FileJob {
  std::string file_path;  // absolute path from the walk
  std::string archive;    // its archive name
  int64_t size = 0;       // its size, for the progress line (0 when not shown)
};

// Uploads one file on a worker thread. It must put exactly one UploadRet into
// `results` (waiting while it is full) and then one token into
// `tokens`, on every way out. Called from several threads at once.
using FileWorker = std::function<void(const FileJob& job, util::Chan<UploadRet>& results, util::Chan<int>& tokens)>;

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
// each one and hands it to a worker thread once one of `Threads` tokens is
// free (at most `Threads` workers, each uploading file after file), and a
// collector thread logs each outcome as soon as a worker hands it over
// (success at info level, failure at error level; every field escaped with
// util::EscapeControl). A file whose archive name an earlier, different file
// of the run already has is not uploaded (it would overwrite that archive):
// it is reported as a failure naming the earlier file. On a terminal a progress
// line (transfer::ProgressLine) shows the files uploaded. Returns once every file
// has been reported and every token is back; the collector then logs "task
// finished" at debug level.
DirOutcome RunDirPipeline(const DirPipeline& pipe, const FileWorker& worker);

// A dry run of a directory upload to `vault`: walks the tree as
// RunDirPipeline does and writes to standard output one line per file it
// would send, "would upload [<path>] as [<vault>:<archive>] (<size> bytes)",
// then "dry run: <n> files to upload (<bytes> bytes), <f> failed". A file
// whose archive name an earlier file has, or whose status cannot be read,
// is logged and counted as failed, as the real run would. Sends nothing and
// takes no lock.
DirOutcome DryRunDir(const DirPipeline& pipe, const std::string& vault);

}  // namespace transfer
