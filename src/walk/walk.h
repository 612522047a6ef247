// The directory walk shared by directory uploads, Sync and Check: lists the
// regular files of a tree in a fixed order, and the file-system helpers it
// rests on. Errors are kLocal with the system's reason unless said otherwise.
// Safe to run several walks at once on different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/fs.h"
#include "util/chan.h"
#include "util/error.h"
#include "util/report.h"

namespace transfer {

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
// (for a followed link, the target's path). An error is reported through
// WalkFailFn like any failure of the walk, and the walk goes on; an error of
// kind kInterrupted instead stops every walk at once, quietly (the receiver
// is gone).
using WalkFileFn = std::function<util::Error(const std::string& path)>;

// Called once for every entry that cannot be read or reached (a folder that
// cannot be listed, a link that leads nowhere, a status that cannot be read)
// or that `on_file` failed, with its path and the reason.
using WalkFailFn = std::function<void(const std::string& path, const util::Error& err)>;

// Walks the tree at `root` depth first, the root first, each folder's entries
// in byte order of their names, examining each entry without following links
// (by the kind the folder listing gives, or by the entry's status where the
// listing gives none), and calls `on_file` for every regular file found. A
// FIFO, socket or device holds no stored data and opening it could wait for
// ever: it is skipped with the warning "skipped [<path>]: not a regular file".
// Without `followsym` links are skipped; with it a link is resolved to its
// final target: a file target is visited under its resolved path, a folder
// target is walked in turn as a nested walk (a failure there ends only that
// nested walk; a link leading back into a folder being walked is not followed
// again, which is logged at error level). An entry that cannot be read (or
// that `on_file` fails) is reported through `on_fail` and the walk goes on
// with the next one; nothing below a folder that cannot be listed is seen.
// Lines (the warning, the link loop) go to `report`, paths escaped. Returns false when `on_file` stopped the walk
// with kInterrupted, true otherwise.
bool WalkFiles(const std::string& root, bool followsym, const WalkFileFn& on_file, const WalkFailFn& on_fail,
               util::Reporter& report);

// WalkFiles that sends the absolute path of every file into `files` (waiting
// until it is taken). Each entry that fails is reported at error level as
// "cannot read [<path>]: <reason>" and the walk goes on. Closes `files`
// at the end in every case (and reports "close channel" at debug level). Stops
// early when `files` is closed by the receiver. Returns the number of
// entries that failed (0 when every file of the tree was listed).
int64_t WalkDir(const std::string& root, bool followsym, util::Chan<std::string>& files, util::Reporter& report);

}  // namespace transfer
