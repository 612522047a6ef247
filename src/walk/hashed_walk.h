// The walk-and-hash pipeline that Sync and Check share: lists the regular
// files of a tree (walk.h) and computes each file's ETag on every processor,
// offering the files in walk order.
//
// What it guarantees:
// - Order: files (and the entries that failed) are offered in walk order,
//   whatever order their ETags are computed in.
// - Memory: at most about 2 x kHashLookAhead entries are walked ahead of the
//   consumer, whatever the size of the tree; a slow consumer holds the walk.
// - Errors per file: an entry the walk cannot read, or a file whose ETag
//   cannot be computed, is offered in its place with its error and the walk
//   goes on; the consumer decides what to say about it. Lines of the walk
//   itself (a special file skipped, a link loop) go to the reporter.
//
//   transfer::HashedWalk walk(root, followsym, report);
//   transfer::FileEntry f;
//   while (walk.Next(f)) { if (f.err) ...; else ... }
//
// Thread safety: Next may be called from several threads at once (each file
// goes to one of them). Stop and the destructor (which stops the walk) run
// on the thread that made the walk, once no other thread is in Next.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/chan.h"
#include "util/error.h"
#include "util/report.h"
#include "util/task_pool.h"

namespace transfer {

// Entries that may be walked and queued for hashing ahead of the consumer.
inline constexpr size_t kHashLookAhead = 64;

// One entry of the walk.
struct FileEntry {
  std::string file_path;     // absolute path (of the target for a followed link)
  std::string etag;          // its ETag
  int64_t file_size = 0;     // size in bytes, of the file as opened for the ETag
  int64_t modify_time = 0;   // modification time in Unix seconds, likewise
  int64_t modify_nanos = 0;  // and the nanoseconds past that second
  // Set when the entry could not be taken: the walk could not read it, or
  // its ETag could not be computed (the ETag computation reported why).
  // Only file_path is meaningful then.
  util::Error err;
  bool unreadable = false;  // err is the walk's own: the entry could not be read
};

class HashedWalk {
 public:
  // Starts walking `root` at once, hashing on one thread per processor (at
  // least two).
  HashedWalk(std::string root, bool followsym, util::Reporter& report);
  ~HashedWalk();
  HashedWalk(const HashedWalk&) = delete;
  HashedWalk& operator=(const HashedWalk&) = delete;

  // The next entry in walk order, waiting for its ETag; false once every
  // entry was taken, or after Stop.
  bool Next(FileEntry& out);

  // Ends the walk at its next entry and drops the entries in hand; waits
  // for the walk's threads. Later calls do nothing.
  void Stop();

 private:
  struct Item;

  void Walk();
  void Hash();

  const std::string root_;
  const bool followsym_;
  util::Reporter& report_;
  std::atomic<bool> stopped_{false};
  util::Chan<std::shared_ptr<Item>> order_;    // walker -> Next, in walk order
  util::Chan<std::shared_ptr<Item>> to_hash_;  // walker -> hashers
  std::unique_ptr<util::TaskPool> pool_;       // the walker and the hashers
};

}  // namespace transfer
