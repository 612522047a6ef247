// The multipart upload engine: one local file uploaded as one archive in
// parts of which up to `threads` are sent at once, with the per-archive lock,
// resume records and whole-upload retries.
//
//   transfer::MputParam p;
//   p.vault = "photos"; p.archive = "big.iso"; p.file_path = "/data/big.iso";
//   p.resume = true; p.blk_size = transfer::kBlockSize; p.threads = 5;
//   p.db_interval = 10; p.cfg = &cfg;
//   util::Error err = transfer::MputWithRetry(p, nullptr, nullptr, &store);
//
// One attempt (mput) runs on the thread that calls it: it takes the archive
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
#include "util/chan.h"
#include "util/error.h"
#include "util/exit_hooks.h"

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

// One attempt. `params` is this attempt's own copy: the resume record's
// upload id and ETags, the upload id and part size of an init reply, and the
// collected ETags are written into it. With params.resume and a store, the
// file's current ETag (params.Etag, the record's key) is computed once the
// archive lock is held, and then:
//   - with an upload id given by the caller, that id is used with the
//     caller's ETags; a record under the key that names another upload id
//     is removed, so that the record written later pairs the given id with
//     its own ETags;
//   - otherwise the record of (Vault, Archive, params.Etag) is loaded: its
//     upload id and ETag list are used when the list fits the file's part
//     count; otherwise (no record, or one that does not fit, which is then
//     removed) the attempt starts a new upload.
// When the service answers 404 to a part or to the finish, the upload it
// names is gone: the record is deleted (with Resume and a store), and when
// its id came from the record `*fresh` is set, so that the next attempt
// starts a new upload. A file whose size or modification time changed
// before the finish fails with kFileChanged (no finish is sent, the record
// is deleted); an archive ETag in the finish reply other than the local
// file's fails with an error of kind kInvalidReply naming both (the record
// is deleted by the finish). The local ETag is params.Etag when the record
// look-up computed it, else worked out from the part digests of this attempt
// (parts it did not send are read for it), else, for part sizes other than
// kBlockSize, by reading the file.
// Returns the outcome (with Vault, Archive and file_path of the parameters;
// Err, with its kind, and SessionId of the failure): kBusy for a held
// archive lock, local for bad parameters (Threads below 1, BlkSize of 0 or
// less, an ETag list that does not fit the file) or an unreadable file,
// else the error of the failed request or part.
//
// `carry` (may be null) links the attempts of one run: when `carried` is
// set, `params` holds the upload id and acknowledged ETags of an earlier
// attempt (the record's key included), the file must still be as it was at
// `since`, and with `own_id` a 404 sets `*fresh` as for a recorded id. An
// attempt that is not carried writes the file's state at its start into
// `since`. The record is read once the store has written every record
// queued before, unless `first` says that no attempt of this upload ran
// before in this process (the only one that could have queued a record of
// its key: the archive lock and the run's one file per archive name keep
// every other upload off it).
struct MputCarry {
  bool carried = false;
  bool own_id = false;  // the upload was opened or resumed by this run, not given by the caller
  FileStamp since;
  bool first = false;  // the first attempt of the upload in this process
};
UploadRet Mput(MputParam& params, state::MputRecordMgr* store, bool* fresh = nullptr, MputCarry* carry = nullptr);

// One file with up to kMaxMputAttempts attempts: the first from the
// caller's parameters (with Resume and a store it reloads the record, see
// mput); after a failure that MputRetryable accepts, the next goes on with
// the failed attempt's upload id and the parts the service acknowledged to
// it (only the missing parts are sent), after a pause; an attempt that found
// its upload gone (404) is followed at once by one from the caller's
// parameters again. Then the last
// outcome goes into `results` when given (waiting for room in it), or a
// failure is logged as "mput [<path>] as [<vault>:<archive>] failed err=<text>
// sessionid=<id>"; then, with `tokens`, one token (1) goes into it. Returns
// the last attempt's error.
util::Error MputWithRetry(const MputParam& params, util::Chan<UploadRet>* results, util::Chan<int>* tokens,
                          state::MputRecordMgr* store);

}  // namespace transfer
