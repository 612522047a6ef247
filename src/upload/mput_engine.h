// The multipart upload engine: one local file uploaded as one archive in
// parts of which up to `threads` are sent at once, with the per-archive lock,
// resume records and whole-upload retries.
//
//   transfer::MputParam p;
//   p.vault = "photos"; p.archive = "big.iso"; p.file_path = "/data/big.iso";
//   p.resume = true; p.blk_size = transfer::kBlockSize; p.threads = 5;
//   p.db_interval = 10; p.cfg = &cfg;
//   const transfer::UploadRet ret = transfer::MputWithRetry(p, &store, report);
//   if (ret.err) report.Error(transfer::MputFailureText(ret));
//
// One attempt (MputUpload::Attempt) runs on the thread that calls it: it takes the archive
// lock, opens a new upload (init) or continues the known one, sends the
// parts that have no ETag yet, writes the resume record at most once per
// `db_interval` seconds and once when the last ETag is in, and sends the
// finish request. The parts are sent by up to min(`threads`, parts to send)
// senders: the calling thread itself, and for a file of more parts, tasks on
// the process-wide pool (util::TaskPool::Shared) whose threads outlive the
// file and serve the next files of the run. A file of one part (every file
// up to kBlockSize) so starts no thread at all, and a run of many files
// starts threads only up to the most parts that were ever in flight at once.
// Each sender takes the next part not taken yet and records its ETag (in
// part order in the list) itself. The first failed part ends the part
// phase: parts still in flight are given up, and every sender of the attempt
// has ended before the attempt returns, so nothing of a failed attempt runs
// on into the next one or outlives the upload.
//
// An upload is only a success when what the service stored is the local
// file: the file must not change while it is sent (size and modification
// time), and the archive ETag of the finish reply must be the local file's.
// An interrupt that ends the process first has every running upload write
// its resume record with the ETags received so far (util/exit_hooks.h), so a
// rerun sends only the parts that were not acknowledged.
//
// Thread safety: any number of uploads may run at once, each on its own
// calling thread with its own parameters; they may share one resume store.
// Two uploads of the same archive, in one process or in two, exclude each
// other through the archive lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "state/mput_record_ops.h"
#include "etag/etag.h"
#include "upload/multipart.h"
#include "upload/upload.h"
#include "util/error.h"
#include "util/report.h"

namespace transfer {

// Attempts of one upload at most.
inline constexpr int kMaxMputAttempts = 100;

// True for the failures after which another attempt is made: a transient one
// (a 5xx or 408 reply, a transport failure), after a pause (util::Backoff),
// and a busy archive lock, at once.
bool MputRetryable(const util::Error& err);

// The text of --etags as a list: split at every comma; "" gives one empty
// entry.
std::vector<std::string> SplitEtags(std::string_view text);

// Fits a part ETag list to a file of `parts` parts. A shorter list (the empty
// one included) is padded with empty entries; empty entries beyond the last
// part are dropped. A non-empty entry beyond the last part is refused: the
// list belongs to another file or another part size.
util::Error FitEtags(std::vector<std::string>& etags, int64_t parts);

// The outcome line of a failed multipart upload, every field escaped:
// "mput [<path>] as [<vault>:<archive>] failed err=<text> sessionid=<id>".
std::string MputFailureText(const UploadRet& ret);

// One file's multipart upload, attempt by attempt. Lines go to `report`.
//
// An attempt takes the archive lock and works from its own copy of the
// parameters: the resume record's upload id and ETags, the upload id and
// part size of an init reply, and the collected ETags are written into it.
// With params.resume and a store, the file's current ETag (the record's key)
// is computed once the archive lock is held, and then:
//   - with an upload id given by the caller, that id is used with the
//     caller's ETags; a record under the key that names another upload id
//     is removed, so that the record written later pairs the given id with
//     its own ETags;
//   - otherwise the record of (vault, archive, ETag) is loaded: its upload
//     id and ETag list are used when the list fits the file's part count;
//     otherwise (no record, or one that does not fit, which is then removed)
//     the attempt starts a new upload.
// When the service answers 404 to a part or to the finish, the upload it
// names is gone: the record is deleted (with resume and a store), and when
// the upload was opened or resumed by this run (not given by the caller) the
// next attempt starts a new upload from the caller's parameters at once. A
// file whose size or modification time changed since the first attempt
// began fails with kFileChanged (no finish is sent, the record is deleted);
// an archive ETag in the finish reply other than the local file's fails with
// an error of kind kInvalidReply naming both (the record is deleted by the
// finish). The local ETag is the record look-up's when it computed one, else
// worked out from the part digests of the attempt (parts it did not send are
// read for it), else, for part sizes other than kBlockSize, by reading the
// file.
//
// After a failure that MputRetryable accepts, the next attempt goes on with
// the failed one's upload id and the parts the service acknowledged to it
// (only the missing parts are sent), whether or not they were recorded yet.
// The record is read once the store has written every record queued
// before, except by the first attempt (no other upload can have queued a
// record of its key: the archive lock and the run's one file per archive
// name keep every other upload off it).
//
// Not thread-safe: one thread at a time (the parts go out on threads of
// their own).
class MputUpload {
 public:
  // `params`, `store` (may be null: no resume records) and `report` must
  // outlive the upload.
  MputUpload(const MputParam& params, state::MputRecordMgr* store, util::Reporter& report);

  // One attempt. Returns its outcome (with vault, archive and file_path of
  // the parameters; err, with its kind, and session_id of the failure):
  // kBusy for a held archive lock, kLocal for bad parameters (threads below
  // 1, blk_size of 0 or less, an ETag list that does not fit the file) or an
  // unreadable file, else the error of the failed request or part.
  UploadRet Attempt();

  // Whether the next attempt follows at once: the last one found the archive
  // lock busy, or its upload gone and the next starts a new one.
  bool AgainAtOnce() const { return again_at_once_; }

 private:
  // Reads the resume record into `p` (or keeps the caller's upload id);
  // true when the upload id now in `p` came from the record.
  bool ReadRecord(MputParam& p);
  // After an attempt that ended with `r` (its parameters in `p`, `fresh`
  // when its upload was found gone): what the next attempt starts from.
  void Prepare(MputParam& p, const UploadRet& r, bool fresh);

  const MputParam given_;  // the caller's parameters
  state::MputRecordMgr* const store_;
  util::Reporter& report_;
  // The part transport when the caller gave none.
  std::unique_ptr<http::Transport> own_transport_;

  MputParam next_;        // what the next attempt starts from
  bool carried_ = false;  // next_ holds an earlier attempt's upload id and ETags (its record key included)
  bool own_id_ = false;   // ... of an upload this run opened or resumed, not one the caller gave
  FileStamp since_;       // the file before the first attempt of next_'s upload read it
  bool first_ = true;     // no attempt ran yet
  bool again_at_once_ = false;
};

// One file with up to kMaxMputAttempts attempts of a MputUpload, the next
// after a pause when MputRetryable accepts the failure (at once when the
// attempt asks for that). Returns the last outcome.
UploadRet MputWithRetry(const MputParam& params, state::MputRecordMgr* store, util::Reporter& report);

}  // namespace transfer
