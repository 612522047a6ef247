// The multipart upload protocol: the init request that opens an upload on the
// storage proxy, the PUT of one part, and the finish request that closes the
// upload with the list of part ETags. The engine that schedules parts over
// threads, retries and keeps resume records is mput_engine.h.
//
// Parts are numbered from 0: a file of size S with part size B has
// PartCount(S, B) parts; part p covers the bytes from p * B, B long, or
// S - p * B for a shorter last part.
//
// Failures carry their kind (util/error.h): kHttp with the status when the
// service answered with another status than 200, kTransport when no reply
// came, kInvalidReply for a reply that cannot be used, kLocal for a failure
// before a request was sent. Log lines print the status number derived from
// it: 0 (init, finish) or -1 (part) for a local failure. Text from the
// network is escaped (util::EscapeControl) before it is logged or printed.
//
// Thread safety: the three requests keep no shared state of their own; many
// part uploads run at once, each on its own thread with its own file handle,
// readers and token bucket. They share the DNS cache, the part client and
// the logger, all of which are safe for that.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "http/client.h"
#include "service/replies.h"
#include "state/mput_record_ops.h"
#include "util/chan.h"
#include "util/error.h"

namespace transfer {

// A part that makes no progress (nothing sent, or no reply) for this long
// fails as a transport failure, so that the engine retries it.
inline constexpr http::Duration PART_STALL_TIMEOUT = std::chrono::seconds(300);

// The parameters of one multipart upload.
struct mputParam {
  std::string Vault;
  std::string Archive;
  std::string FilePath;
  int64_t LimitSpeed = 0;  // bytes per second for the whole upload; 0 or less: none
  bool Resume = false;     // load, record and delete the resume record
  std::string UploadId;    // the service's id; empty: a new upload is initiated
  int64_t Part = -1;       // the part the user asked to resume from; carried, not read
  // One entry per part, in part order: the part's ETag as the service gave
  // it once sent, empty while not. An empty list means no part was sent.
  std::vector<std::string> Etags;
  std::string Etag;        // the local file's upload ETag (resume record key)
  int64_t BlkSize = 0;     // part size in bytes
  int Threads = 0;         // part workers
  int DbInterval = 0;      // seconds between two writes of the resume record
  bool ShowProcess = false;  // a progress bar per part
  const config::Config* Cfg = nullptr;  // must outlive the upload
  http::Duration StallTimeout = PART_STALL_TIMEOUT;  // see PART_STALL_TIMEOUT
};

// A part that was sent.
struct ETagInfo {
  int64_t partnumber = 0;
  std::string etag;
  // The SHA-1 digest of the part's bytes as they were sent, when the part
  // size is BLKSIZE (the part is then one ETag block); empty otherwise.
  std::string digest;
};

// A part that failed, or the outcome of a whole part phase (no error on
// success).
struct ErrInfo {
  util::Error err;
  int64_t parnumber = 0;
  std::string sessionid;  // the reply's "X-SessionId" when the service answered
};

// The number of parts of a file of `size` bytes cut into parts of `blkSize`
// (> 0) bytes: 0 for an empty file.
int64_t PartCount(int64_t size, int64_t blkSize);

// The most parts an upload may be cut into. A part size from the service
// that would need more (one byte per part, say) would make an ETag list and
// a flood of requests without bound.
inline constexpr int64_t kMaxParts = 1000000;

// Checks the part size of an init reply for a file of `fileSize` bytes: it
// must be above 0 and cut the file into at most kMaxParts parts. The error
// names the size, the upload id and, for too many parts, their number.
util::Error CheckPartSize(const service::MinitRetMessage& init, int64_t fileSize);

// The finish request's body: every entry with its leading and trailing double
// quotes removed, joined by "," in the order given.
std::string FinishBody(const std::vector<std::string>& etags);

// `s` without leading and trailing double-quote characters.
std::string TrimQuotes(std::string_view s);

// Opens a multipart upload: POST "/" + Archive with the query "uploads=",
// no body, no Content-Type and no User-Agent of ours, signed with an empty
// content type; through a fresh time-out client (5 s connect, 300 s read and
// write stalls). Logs "Multiupload Init..." and, on success, the upload id,
// part size and vault at info level. On a reply other than 200 the error is
// "<status> X-SessionId: <id>", logged, and the reply body is copied to
// standard output. Texts of the service (the upload id, the vault, a copied
// body) are written with control characters escaped. A 200 whose body does
// not decode returns the decoding error (logged, kind kInvalidReply).
// Host-name and address failures are logged.
util::Error initMultiUpload(const mputParam& param, service::MinitRetMessage& out);

// Sends part `part` of the file (size `fileSize`) under param.UploadId:
// PUT "/" + Archive with the query "partNumber=<p>&uploadId=<id>",
// "User-Agent", "Content-Type: application/octet-stream", the part's bytes
// streamed from the file, at most `rate` bytes per second when
// param.LimitSpeed > 0 and `rate` >= 1 (no limit otherwise), through the
// pooled part client whose stall time-out is param.StallTimeout. Delivers
// exactly one of: an ETagInfo with the reply's "Etag" header unchanged (and
// the part's digest when param.BlkSize is BLKSIZE) into `chRsp`, or an
// ErrInfo into `chErr` (a local failure; kInvalidReply for a 200 without
// "Etag"; kTransport; else kHttp with "<status> X-SessionId: <id>" and the
// body copied to standard output).
// Failures are logged at error level. When `cancel` is given and becomes
// true, a part still sending stops at its next read and delivers nothing
// (nor logs anything): its upload was given up.
void multiUploadSingleBlock(const mputParam& param, state::mputRecordMgr* store, int64_t part,
                            int64_t fileSize, int64_t rate, util::Chan<ETagInfo>& chRsp,
                            util::Chan<ErrInfo>& chErr, int thread,
                            const std::atomic<bool>* cancel = nullptr);

// Closes the upload: POST "/" + Archive with the query "uploadId=<id>", the
// body FinishBody(param.Etags), "Content-Type" set to the file's MIME type
// (sent empty when there is none) and signed with it; through a fresh
// time-out client as for init. On success the record's Etag is the reply's
// "Etag" header without quotes (the body's when the header is missing), the
// result is logged at info level, and with param.Resume and a store the
// deletion of the resume record is queued under the key it was written
// under: param.Vault + "|" + param.Archive + "|" + param.Etag. Failures as
// for init ("mfinish status code " before the error for a reply other than
// 200).
util::Error finishMultiUpload(const mputParam& param, state::mputRecordMgr* store,
                              service::FinishRetMessage& out);

}  // namespace transfer
