// Writing a downloaded file so that it replaces the one it is saved over only
// once it is whole: what a path names, where its links lead, a file opened for
// writing (plain or as a fresh temporary file beside another), and a rename
// that replaces its target in one step.
//
// Error texts follow the form "<op> <path>: <reason>" of platform/fs.h.
//
// Every function here is safe to call from several threads at once; a
// WriteFile object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

// What a path names, links followed.
struct PathStatus {
  bool exists = false;
  bool regular = false;  // a plain file (not a folder, device, pipe or socket)
  bool directory = false;
  unsigned perm = 0;  // permission bits where the platform has them
};

// The status of what `path` names, following links. A name that does not
// exist (or a link that leads nowhere) gives exists == false and no error;
// any other failure gives an error "stat <path>: <reason>".
util::Error StatPath(const std::string& path, PathStatus& out);

// The path that writing to `path` would reach: while the last element names
// a symbolic link, its target (a relative target read from the link's
// folder). `path` itself when it is no link; a dangling link gives the name
// it points to. Fails ("readlink <link>: <reason>", or "open <path>: too many
// levels of symbolic links") when a link cannot be read or the chain is too
// long. Windows: `path` as it is.
util::Error FinalLinkTarget(const std::string& path, std::string& out);

// A file opened for writing. Closed by the destructor (errors of that close
// are lost: call Close to see them). Movable, not copyable.
class WriteFile {
 public:
  WriteFile() = default;
  ~WriteFile();
  WriteFile(WriteFile&& other) noexcept;
  WriteFile& operator=(WriteFile&& other) noexcept;
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;

  // Opens `path` for writing, creating it with `perm` (umask applies) when
  // it is missing and cutting it to length 0 when it exists.
  static util::Error Create(const std::string& path, unsigned perm, WriteFile& out);

  // Creates a new file in folder `dir` (empty: the current folder) whose
  // name is `prefix`, a random part and `suffix`, refusing any name that
  // already exists (no link is followed), with `perm` (umask applies).
  // Fails with "create temporary file in <dir>: <reason>".
  static util::Error CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix, unsigned perm,
                                WriteFile& out);

  // Opens `path` for positioned writes (WriteAt), creating it with `perm`
  // (umask applies) when it is missing and keeping its content when it
  // exists. Several handles on one file may write at once, each at its own
  // offsets (other processes may open it too). `created`, when given, tells
  // whether the file was made by this call.
  static util::Error OpenForUpdate(const std::string& path, unsigned perm, WriteFile& out, bool* created = nullptr);

  // Opens the existing file `path` for writing as OpenForUpdate does, without
  // creating it: a missing file fails with "open <path>: <reason>".
  static util::Error OpenExisting(const std::string& path, WriteFile& out);

  // Creates the file `path` with `perm` (umask applies), refusing a name that
  // already exists (no link is followed).
  static util::Error CreateNew(const std::string& path, unsigned perm, WriteFile& out);

  bool IsOpen() const;

  // Writes all of `data` at the current position.
  util::Error Write(std::string_view data);

  // Writes all of `data` at `offset`, leaving the current position alone
  // where the platform allows; do not mix with Write on one handle.
  util::Error WriteAt(std::string_view data, int64_t offset);

  // Sets the file's length to `size`: cuts off what lies beyond, or extends
  // it with zero bytes.
  util::Error Truncate(int64_t size);

  // Writes the file's data, and what reading it back needs (its size), to
  // the disk before returning: "sync <path>: <reason>" when it cannot.
  util::Error SyncData();

  // Starts writing the `len` bytes at `offset` out to the disk without
  // waiting for them, so that a later SyncData finds less to do. Only a
  // hint: nothing happens where the system has no such call.
  void StartWriteBack(int64_t offset, int64_t len);

  // Sets the permission bits of the open file (ignored where the platform
  // has none).
  util::Error SetPerm(unsigned perm);

  // Closes the file and reports a failure of the close itself (data that the
  // system could not write out). Closing a closed file is success.
  util::Error Close();

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  intptr_t handle_ = -1;  // descriptor (POSIX) or HANDLE (Windows); -1 = closed
};

// Renames `from` to `to`, replacing a file already at `to` in one step:
// at every moment `to` names either the old file or the new one.
// Both must be on the same volume.
util::Error RenameReplacing(const std::string& from, const std::string& to);

// True when the folder `dir` ignores letter case (Windows folders, some
// mounted volumes): a probe file made in it is found again under its name in
// upper case. A folder where no probe can be made is taken to follow the
// system's rule (Windows: ignores case).
bool FolderIgnoresCase(const std::string& dir);

}  // namespace platform
