// The multi-range download: one archive fetched in kBlockSize blocks by several
// workers with ranged GETs through signed links, each reply written at its
// block's offset into the local file, with the blocks already written kept
// in a resume record so that an interrupted download goes on where it
// stopped.
//
//   transfer::MdownloadParam p;
//   p.vault = "photos"; p.archive = "big.iso"; p.save_as = "big.iso";
//   p.cfg = &cfg;
//   p.report = &report;
//   auto client = transfer::NewMdownloadClient(transfer::kDownloadStallTimeout);
//   transfer::ArchiveHead head;
//   if (!transfer::FetchArchiveSize(p, *client, head)) err = transfer::MdownloadRun(p, &store, head, *client);
//
// A run makes up to kMaxMdownloadAttempts attempts. An attempt
// (MdownloadData) hands every block not yet written to `threads` workers, a
// collector marks the written ones and records them at most once per
// `db_interval` seconds and once at the end, and the attempt ends when every
// block is written or at the first failed block. Blocks in flight when a
// block fails are abandoned, and every thread of an attempt has ended before
// the attempt returns: nothing of a failed attempt runs on into the next.
// After a 5xx, 408 or transport failure (600) the next attempt follows a
// pause (util::Backoff) and fetches only the blocks still missing.
//
// A block's reply must carry exactly the block's bytes: a 206 whose
// Content-Range names other bytes, a 200 (the whole archive) for a block
// that is not the whole archive, or a body that ends short or runs long
// fails the block (status -1), and nothing is ever written outside the
// block's range. A block that receives nothing for stall_timeout fails as a
// transport failure (600).
//
// When the size query's reply names the archive's ETag, the finished file
// is checked against it before the download counts as done: each block is
// hashed on the worker that writes it, blocks written by an earlier run are
// read back, and the digests are combined (EtagFromDigests). A mismatch
// fails the run and deletes the resume record, so the next run starts
// afresh.
//
// Thread safety: a run uses its own threads; several runs may go on at once
// with their own parameters (the archive lock keeps two runs off one
// archive).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "http/client.h"
#include "service/proxy_request.h"
#include "state/mdownload_record_ops.h"
#include "download/download.h"
#include "etag/etag.h"
#include "util/error.h"
#include "util/report.h"

namespace transfer {

// Attempts of one run at most.
inline constexpr int kMaxMdownloadAttempts = 10;

// The options of one run.
struct MdownloadParam {
  std::string vault;
  std::string archive;
  std::string save_as;       // local file, written in place
  int64_t expires = 0;       // seconds from the moment a link is made; 0: none
  bool auth = true;          // sign the links
  int threads = 5;           // block workers, at least 1
  int64_t db_interval = 10;  // seconds between two progress recordings
  int64_t speed_limit = -1;  // bytes per second over all workers; see SpeedLimitThread
  bool resume = true;        // load, write and delete the resume record
  const config::Config* cfg = nullptr;
  http::Duration stall_timeout = kDownloadStallTimeout;  // per request: nothing received
  // No progress lines (the empty line and "Downloading...", "seq<n>" per
  // block, "download finished", "start a fresh new download"): for a caller
  // that downloads many archives and logs one line per archive itself.
  // Failures are reported either way.
  bool quiet = false;
  // Where progress and failures are reported (and request URLs at debug
  // level); the caller's, never null.
  util::Reporter* report = &util::Silent();
};

// The blocks of an archive of `size` bytes (size / kBlockSize, rounded up).
int64_t BlockCountOf(int64_t size);

// The bytes of block n (from 1) of an archive of `size` bytes: from
// (n - 1) * kBlockSize to n * kBlockSize - 1, the last block ending at size - 1.
struct ByteRange {
  int64_t first = 0;
  int64_t last = -1;
  int64_t Length() const { return last - first + 1; }
};
ByteRange BlockRange(int64_t n, int64_t size);

// Checks the head of a reply to the ranged GET of `range` of an archive of
// `size` bytes: a 206 must name exactly those bytes in Content-Range (the
// total, when given, must be `size`), a 200 is only the block when the block
// is the whole archive, and a declared Content-Length must be the block's
// length. Other statuses are not judged here. The error (kind
// kInvalidReply) says what the reply carries instead.
util::Error CheckBlockReply(const http::HttpResponse& head, ByteRange range, int64_t size);

// The outcome of one block or of one attempt is a service::PartOutcome.

// What the size query found.
struct ArchiveHead {
  int64_t size = 0;
  std::string etag;  // ArchiveEtagFromHeader of the reply's Etag; "" without one
};

// HEAD of the archive: signed link (HEAD) and an Authorization header (sent
// with or without Auth). The URL is printed on standard output as one line
// (and reported at debug level) before the request. Reports every failure except
// a refused status, whose error reads "StatusCode: <status> X-SessionId:
// <id> " (kind kHttp). On success reports "archiveSize: <size>".
util::Error FetchArchiveSize(const MdownloadParam& p, const http::Transport& client, ArchiveHead& out);

// Fetches block n into p.save_as (opened through its own handle, created
// when missing, never cut) and returns its outcome; on success `digest` is
// the SHA-1 of the block's bytes. `file_mu` serialises the opening of the
// file among the workers; `share` > 0 limits the writes to that many bytes
// per second; `cancel` (may be null) abandons the request once it is true.
// Reports the failures as the command shows them; the body of a refused reply
// is copied to standard output.
service::PartOutcome MultiDownloadSingleBlock(const MdownloadParam& p, int64_t n, int64_t archive_size, int thread_idx,
                                              std::mutex& file_mu, int64_t share, const http::Transport& client,
                                              const std::atomic<bool>* cancel, Digest& digest);

// Reads back the blocks of the file at `path` whose digest is empty and
// fills their digest (entry n for block n). Fails when the file cannot be
// read or ends before the archive's `size` bytes.
util::Error DigestMissingBlocks(const std::string& path, int64_t size, std::vector<Digest>& digests);

// A set of block numbers kept as disjoint runs of consecutive numbers, so
// that its size follows the number of gaps, not the number of blocks: an
// archive's size, whatever the service names, costs no memory of its own.
class BlockSet {
 public:
  void Insert(int64_t n);
  bool Contains(int64_t n) const;
  // Blocks in the set from 1 to `last`.
  int64_t CountUpTo(int64_t last) const;
  bool Empty() const { return runs_.empty(); }
  void Clear() { runs_.clear(); }
  // The runs [first, last] of the numbers from 1 to `last` NOT in the set,
  // in ascending order.
  std::vector<std::pair<int64_t, int64_t>> GapsUpTo(int64_t last) const;
  // The resume record's form: entry n holds n for a block in the set and 0
  // otherwise, up to the highest block in the set (trailing zeros left
  // out; an empty set gives an empty list).
  std::vector<int64_t> ToList() const;
  // Adds the blocks of a resume record's list. False, with nothing added,
  // when the list cannot describe an archive of `blkcnt` blocks: longer than
  // blkcnt + 1 entries, entry 0 set, or an entry other than 0 or its own
  // number.
  bool AddList(const std::vector<int64_t>& list, int64_t blkcnt);
  bool operator==(const BlockSet& o) const { return runs_ == o.runs_; }

 private:
  std::map<int64_t, int64_t> runs_;  // first -> last
};

// The progress of a run, kept across its attempts.
struct MdownloadState {
  BlockSet blocks;                    // blocks written (by this run or recorded)
  std::map<int64_t, Digest> digests;  // digest of block n as this run last wrote it
};

// One attempt over the blocks not in `st.blocks`. Status 0 when nothing was left to fetch (the record stays);
// otherwise the first failed block's outcome, reported with the six-item
// line, or success: the file cut to `head.size` and the record deleted (with
// p.resume; a record that cannot be written or deleted then is a warning, no
// failure). A verification
// mismatch is reported and returned (status -1) with the record deleted.
service::PartOutcome MdownloadData(const MdownloadParam& p, state::MdownloadRecordMgr* store, const ArchiveHead& head,
                                   MdownloadState& st, const http::Transport& client);

// The whole download of an archive whose size and ETag are known: an empty
// archive makes an empty local file; otherwise the local file (created when
// missing) is first given at least the archive's length, and a file system
// that refuses it ends the run before any block is asked for (kLocal; a file
// the run created is removed again). Then up to kMaxMdownloadAttempts
// attempts, each starting (with p.resume and a store) from the resume record
// joined with what this run wrote so far; the record is only read when the
// local file was there before the run began. Memory does not grow with the
// archive's size: the blocks are kept as runs (BlockSet). Returns the last attempt's error
// (kinds as service::PartOutcome); p.threads below 1 fails at once.
util::Error MdownloadRun(const MdownloadParam& p, state::MdownloadRecordMgr* store, const ArchiveHead& head,
                         const http::Transport& client);

// The client of a run: pooled connections per worker, the proxy of the
// environment, up to 10 redirects, and `stall` as its read time-out.
std::unique_ptr<http::Client> NewMdownloadClient(http::Duration stall);

}  // namespace transfer
