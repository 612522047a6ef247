// Directory uploads: the walk that lists a tree's files, the rule that names
// each file's archive, and the pipeline that uploads the files on a bounded
// number of worker threads and reports each outcome.
//
// The pipeline does not know how a file is sent: the caller hands it a
// FileWorker (a single PUT for PutArchive, a multipart upload for
// MputArchive).
//
//   transfer::DirPipeline pipe;
//   pipe.Dir = dir; pipe.FollowSym = followsym; pipe.Threads = cfg.Threads;
//   pipe.Naming = {trimpath, prefix, transwinsep};
//   pipe.SuccessFormat = "Put archive [%s:%s] success";
//   pipe.FailureFormat = "Put local file [%s] faile, reason: [%s], sessionid: [%s]";
//   transfer::RunDirPipeline(pipe, [&](const transfer::FileJob& job, auto& results, auto& tokens) {
//     transfer::putParam p{vault, job.Archive, job.FilePath, limit, false, &cfg};
//     transfer::putWithRetry(p, &results, &tokens);
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fs.h"
#include "transfer/upload.h"
#include "util/chan.h"
#include "util/error.h"

namespace transfer {

// ---------------------------------------------------------------- naming

// `name` with every backslash replaced by a forward slash.
std::string TransWinSep(std::string_view name);

// The last element of `path` in `style` (Windows: after the volume name,
// either slash separates): trailing separators are dropped first; "." for an
// empty path, one separator for a path of separators alone.
std::string BaseName(std::string_view path, platform::PathStyle style);

// How directory uploads name archives.
struct ArchiveNaming {
  std::string Trimpath;
  std::string Prefix;
  bool TransWinSep = true;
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

// ---------------------------------------------------------------- file system

// What the walk learns of one entry: kind, size and modification time.
using FileInfo = platform::FileStatus;

// Reads the status of `path`, following links (`follow`) or not. Errors read
// "stat <path>: <reason>" (or "lstat ..."), e.g. "stat x: no such file or
// directory".
util::Error StatPath(const std::string& path, bool follow, FileInfo& out);

// Refuses a FIFO, socket or device at `path` (links followed) with "open
// <path>: not a regular file": only stored data is uploaded or hashed, and
// opening a FIFO could wait for ever. Anything else, a missing file included,
// passes (the open that follows gives its usual error).
util::Error RefuseSpecialFile(const std::string& path);

// `path` made absolute against the working directory and cleaned.
util::Error AbsPath(const std::string& path, std::string& out);

// ---------------------------------------------------------------- walk

// Called for each file the walk finds, in walk order, with its absolute path
// (for a followed link, the target's path). No error goes on with the walk.
// An error ends the walk at this file and is reported through WalkFailFn
// like any failure of the walk; an error of kind kInterrupted instead stops
// every walk at once, quietly (the receiver is gone).
using WalkFileFn = std::function<util::Error(const std::string& path)>;

// Called once for every walk that ended at a failure, with the path of the
// entry where it stopped and the reason.
using WalkFailFn = std::function<void(const std::string& path, const util::Error& err)>;

// Walks the tree at `root` depth first, the root first, each folder's entries
// in byte order of their names, examining each entry without following links
// (by the kind the folder listing gives, or by the entry's status where the
// listing gives none), and calls `onFile` for every regular file found. A
// FIFO, socket or device holds no stored data and opening it could wait for
// ever: it is skipped with the warning "skipped [<path>]: not a regular file".
// Without `followsym` links are skipped; with it a link is resolved to its
// final target: a file target is visited under its resolved path, a folder
// target is walked in turn as a nested walk (a failure there ends only that
// nested walk; a link leading back into a folder being walked is not followed
// again, which is logged at error level). The first entry that cannot be read
// (or that `onFile` fails) ends the walk; files already visited stay visited.
// Paths in log lines are escaped. Returns false when `onFile` stopped the walk
// with kInterrupted, true otherwise.
bool WalkFiles(const std::string& root, bool followsym, const WalkFileFn& onFile, const WalkFailFn& onFail);

// WalkFiles that sends the absolute path of every file into `files` (waiting
// until it is taken). A failure that ends a walk is logged at error level as
// "walk stopped at [<path>]: <reason>". Closes `files` at the end in every
// case (and logs "close channel" at debug level). Stops early when `files` is
// closed by the receiver. Returns false when a failure ended the walk or a
// nested walk (files may then be missing from the list), true otherwise.
bool walkDir(const std::string& root, bool followsym, util::Chan<std::string>& files);

// ---------------------------------------------------------------- pipeline

// One file handed to a worker.
struct FileJob {
  std::string FilePath;  // absolute path from the walk
  std::string Archive;   // its archive name
};

// Uploads one file on a worker thread. It must put exactly one uploadRet into
// `results` (waiting until the collector takes it) and then one token into
// `tokens`, on every way out. Called from several threads at once.
using FileWorker =
    std::function<void(const FileJob& job, util::Chan<uploadRet>& results, util::Chan<int>& tokens)>;

struct DirPipeline {
  std::string Dir;         // the tree to upload
  bool FollowSym = false;  // follow symbolic links
  ArchiveNaming Naming;
  int64_t Threads = 1;     // files uploaded at once (values below 1 count as 1)
  // Collector texts, formatted with the outcome's fields: success with its
  // vault and archive, failure with its file path, error text and session id.
  std::string SuccessFormat;
  std::string FailureFormat;
};

// What a directory upload did.
struct DirOutcome {
  int64_t uploaded = 0;      // files reported as a success
  int64_t failed = 0;        // files reported as a failure
  bool walk_complete = true; // false when a failure ended (part of) the walk
  // True when every file of the tree was uploaded.
  bool ok() const { return failed == 0 && walk_complete; }
};

// Runs a directory upload: a walker thread lists the files, this thread names
// each one and hands it to a worker thread once one of `Threads` tokens is
// free (at most `Threads` workers, each uploading file after file), and a
// collector thread logs each outcome as soon as a worker hands it over
// (success at info level, failure at error level; every field escaped with
// util::EscapeControl). A file whose archive name an earlier, different file
// of the run already has is not uploaded (it would overwrite that archive):
// it is reported as a failure naming the earlier file. Returns once every file
// has been reported and every token is back; the collector then logs "task
// finished" at debug level.
DirOutcome RunDirPipeline(const DirPipeline& pipe, const FileWorker& worker);

// ---------------------------------------------------------------- interrupts

// Watches an interrupt channel on a thread of its own. When a signal arrives
// it runs the exit hooks (util::RunExitHooks: running multipart uploads
// record their ETags), for at most kExitHookBudget, releases every lock the
// process holds (directory and archive locks alike) and ends the process with
// status -1 (255). Destroying the watcher closes the channel, which ends the
// thread quietly.
inline constexpr std::chrono::milliseconds kExitHookBudget{2000};

class InterruptWatcher {
 public:
  explicit InterruptWatcher(util::Chan<int>& signals);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  util::Chan<int>& signals_;
  std::thread thread_;
};

}  // namespace transfer
