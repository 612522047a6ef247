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
// came (a part that stalls for its stall_timeout included), kInvalidReply for
// a reply that cannot be used, kLocal for a failure before a request was
// sent. Text from the network is escaped (util::EscapeControl) before it is
// logged or printed.
//
// Thread safety: the three requests keep no shared state of their own; many
// part uploads run at once, each on its own thread with its own file handle,
// readers and token bucket (or the run's shared one). They share the DNS
// cache, the part client and the logger, all of which are safe for that.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "http/client.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "state/mput_record_ops.h"
#include "stream/ratelimit.h"
#include "util/chan.h"
#include "util/error.h"

namespace transfer {

// A part that makes no progress (nothing sent, or no reply) for this long
// fails as a transport failure, so that the engine retries it.
inline constexpr http::Duration kPartStallTimeout = std::chrono::seconds(300);

// The parameters of one multipart upload.
struct MputParam {
  std::string vault;
  std::string archive;
  std::string file_path;
  int64_t limit_speed = 0;  // bytes per second for the whole upload; 0 or less: none
  // A bucket shared with the other uploads of the run: every part takes its
  // bytes from it, so that their sum keeps one rate; when set, limit_speed is
  // not read.
  std::shared_ptr<TokenBucket> run_limit;
  bool resume = false;    // load, record and delete the resume record
  std::string upload_id;  // the service's id; empty: a new upload is initiated
  int64_t part = -1;      // the part the user asked to resume from; carried, not read
  // One entry per part, in part order: the part's ETag as the service gave
  // it once sent, empty while not. An empty list means no part was sent.
  std::vector<std::string> etags;
  std::string etag;                                  // the local file's upload ETag (resume record key)
  int64_t blk_size = 0;                              // part size in bytes
  int threads = 0;                                   // part workers
  int db_interval = 0;                               // seconds between two writes of the resume record
  bool show_process = false;                         // a progress bar per part
  const config::Config* cfg = nullptr;               // must outlive the upload
  http::Duration stall_timeout = kPartStallTimeout;  // see kPartStallTimeout
};

// A part that was sent.
struct ETagInfo {
  int64_t partnumber = 0;
  std::string etag;
  // The SHA-1 digest of the part's bytes as they were sent, when the part
  // size is kBlockSize (the part is then one ETag block) and the file's ETag
  // (MputParam::Etag) is not known yet; empty otherwise.
  std::string digest;
};

// A part that failed, or the outcome of a whole part phase, is a
// service::PartOutcome (no error on success).

// The number of parts of a file of `size` bytes cut into parts of `blk_size`
// (> 0) bytes: 0 for an empty file.
int64_t PartCount(int64_t size, int64_t blk_size);

// The most parts an upload may be cut into. A part size from the service
// that would need more (one byte per part, say) would make an ETag list and
// a flood of requests without bound.
inline constexpr int64_t kMaxParts = 1000000;

// Checks the part size of an init reply for a file of `file_size` bytes: it
// must be above 0 and cut the file into at most kMaxParts parts. The error
// names the size, the upload id and, for too many parts, their number.
util::Error CheckPartSize(const service::MinitRetMessage& init, int64_t file_size);

// The finish request's body: every entry with its leading and trailing double
// quotes removed, joined by "," in the order given.
std::string FinishBody(const std::vector<std::string>& etags);

// `s` without leading and trailing double-quote characters.
std::string TrimQuotes(std::string_view s);

// Opens a multipart upload of param.Archive through a fresh time-out client
// (5 s to connect, 300 s per stall) and fills `out` with the reply (upload
// id, part size, vault); `out` is left empty on failure. Logs
// "Multiupload Init..." and, on success, the reply's fields at info level.
// Errors: kHttp "<status> X-SessionId: <id>" for a reply other than 200
// (logged, the reply body copied to standard output); kInvalidReply for a 200
// whose body does not decode (logged); kTransport (not logged here); kLocal
// for a host name that cannot be derived or a name that does not resolve
// (logged, the latter after "DNS resolve error:").
util::Error InitMultiUpload(const MputParam& param, service::MinitRetMessage& out);

// Sends part `part` of the file (size `file_size`) under param.UploadId,
// streamed from its own file handle through param.run_limit when set, else at
// most `rate` bytes per second when param.limit_speed > 0 and `rate` >= 1 (no
// limit otherwise), through the pooled part client whose time-outs are
// param.stall_timeout. `store` is not used. Delivers exactly one of:
//   - an ETagInfo into `ch_rsp`: the reply's "Etag" header unchanged, and the
//     part's digest when param.BlkSize is kBlockSize and param.Etag is empty;
//   - an service::PartOutcome into `ch_err`, logged at error level: kLocal (file, host
//     name, resolution), kTransport, kInvalidReply for a 200 without "Etag",
//     kHttp "<status> X-SessionId: <id>" (the body copied to standard
//     output).
// When `cancel` is given and becomes true, a part still sending stops at its
// next read and, unless the service answered anyway, delivers and logs
// nothing: its upload was given up.
void MultiUploadSingleBlock(const MputParam& param, state::MputRecordMgr* store, int64_t part, int64_t file_size,
                            int64_t rate, util::Chan<ETagInfo>& ch_rsp, util::Chan<service::PartOutcome>& ch_err,
                            int thread, const std::atomic<bool>* cancel = nullptr);

// Closes the upload param.UploadId with the part list FinishBody(param.Etags)
// through a fresh time-out client as for init, and fills `out` with the
// reply; `out` is left empty on failure. On success out.Etag is the reply's
// "Etag" header without quotes (the body's when the header is missing), the
// reply's fields are logged at info level, and with param.resume and a store
// the deletion of the resume record (param.Vault, param.Archive,
// param.Etag) is queued. Errors as for init, except that a refused status is
// logged after "mfinish status code " and a resolver failure is not logged.
util::Error FinishMultiUpload(const MputParam& param, state::MputRecordMgr* store, service::FinishRetMessage& out);

}  // namespace transfer
