// The archive names a directory run has given out, each with the first file
// that got it: two files of one name would overwrite each other's archive,
// and the same file reached again (through a link) is in hand already.
//
// Memory stays small whatever the size of the tree: the table in memory
// holds 4 bytes per slot (the record's number and part of a hash of the
// archive name), with between 7/16 and 7/8 of the slots in use, and where
// every 64th record lies (8 bytes); the names themselves
// (archive name and file path) go to a scratch file that is removed as soon
// as it is made (POSIX) or once it is closed (Windows), so that nothing is
// left behind however the process ends. A name whose hash part matches is
// read back and compared in full, so a hash clash never changes an outcome.
// Where no scratch file can be made (or written), the records are kept in
// memory instead.
//
//   transfer::ArchiveClaims claims;
//   std::string first; util::Error err;
//   switch (claims.Claim(archive, path, first, err)) { ... }
//
// Not thread-safe: one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_download.h"
#include "util/error.h"

namespace transfer {

class ArchiveClaims {
 public:
  enum class Outcome {
    kNew,       // the name was free: it is the file's now
    kSameFile,  // the same file (same path) has the name already
    kTaken,     // another file has the name: `first` names it
    kFailed,    // the records could not be read back (or written): `err` says
                // why; after a failed read every later claim fails too
  };

  // The scratch file goes into `scratch_dir` (created when missing); empty:
  // the program's state folder (state::AppDir()).
  explicit ArchiveClaims(std::string scratch_dir = "");
  ~ArchiveClaims();
  ArchiveClaims(const ArchiveClaims&) = delete;
  ArchiveClaims& operator=(const ArchiveClaims&) = delete;

  // Claims `archive` for the file at `path`.
  Outcome Claim(std::string_view archive, std::string_view path, std::string& first, util::Error& err);

  // Names claimed so far.
  int64_t Size() const { return count_; }
  // True while the records go to a scratch file (not kept in memory).
  bool Spilled() const { return spill_; }

 private:
  void OpenScratch();
  util::Error Append(std::string_view archive, std::string_view path, int64_t& offset);
  util::Error ReadRecord(int64_t offset, std::string& archive, std::string& path, int64_t& next);
  util::Error ReadBytes(int64_t offset, size_t n, std::string& out);
  util::Error Grow();
  util::Error ReadNumbered(int64_t record, std::string& archive, std::string& path);
  void Insert(uint64_t hash, int64_t record);

  std::string scratch_dir_;
  bool opened_ = false;      // the scratch file was tried
  bool spill_ = false;       // records up to flushed_ are in the scratch file
  platform::WriteFile out_;  // the scratch file, for appending
  platform::File in_;        // the same file, for reading back
  int64_t flushed_ = 0;      // bytes written to the scratch file
  std::string pending_;      // records from flushed_ on, not written yet
  std::string cache_;        // bytes of the scratch file from cache_at_ on
  int64_t cache_at_ = -1;
  std::vector<uint32_t> slots_;  // 0: empty; else (hash tag << bits_) | (record number + 1)
  int bits_ = 0;                 // slots_ holds 2^bits_ slots
  std::vector<int64_t> marks_;   // where records 0, kMarkEvery, 2 * kMarkEvery... start
  int64_t count_ = 0;
  util::Error broken_;  // the table could not be rebuilt after growing
};

}  // namespace transfer
