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
// reported or printed. Lines go to the util::Reporter the caller passes in.
//
// Thread safety: the three requests keep no shared state of their own; many
// part uploads run at once, each on its own thread with its own file handle,
// readers and token bucket (or the run's shared one). They share the DNS
// cache, the part transport and the reporter, which must be safe for that.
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
#include "util/error.h"
#include "util/report.h"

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
  bool show_progress = false;                        // a progress bar per part
  const config::Config* cfg = nullptr;               // must outlive the upload
  http::Duration stall_timeout = kPartStallTimeout;  // see kPartStallTimeout
  // The transport of the part requests; must outlive the upload. nullptr:
  // the upload makes its own (PartClientOptions(stall_timeout)).
  const http::Transport* part_transport = nullptr;
};

// A part that was sent.
struct ETagInfo {
  int64_t partnumber = 0;
  std::string etag;
  // The SHA-1 digest of the part's bytes as they were sent, when the part
  // size is kBlockSize (the part is then one ETag block) and the file's ETag
  // (MputParam::etag) is not known yet; empty otherwise.
  std::string digest;
};

// What became of one part: sent (its ETag in `sent`), failed (the reason in
// `failed`, a service::PartOutcome), or given up while it was sent because
// its upload had failed already (nothing to tell).
struct PartResult {
  enum class State { kSent, kFailed, kGivenUp };
  State state = State::kGivenUp;
  ETagInfo sent;
  service::PartOutcome failed;
};

// The options of a part transport: pooled, up to 10 redirects, and `stall`
// as the connect time-out and as the longest a part may make no progress.
// The shared client has no time-outs at all, so a part whose peer stopped
// reading or answering would hang the upload for good; this one fails such
// a part after `stall`, which the engine retries like any transport failure.
http::ClientOptions PartClientOptions(http::Duration stall);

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

// Opens a multipart upload of param.archive through a fresh time-out client
// (5 s to connect, 300 s per stall) and fills `out` with the reply (upload
// id, part size, vault); `out` is left empty on failure. Reports
// "Multiupload Init..." and, on success, the reply's fields at info level.
// Errors: kHttp "<status> X-SessionId: <id>" for a reply other than 200
// (reported, the reply body copied to standard output); kInvalidReply for a
// 200 whose body does not decode (reported); kTransport (not reported here);
// kLocal for a host name that cannot be derived or a name that does not
// resolve (reported, the latter after "DNS resolve error:").
util::Error InitMultiUpload(const MputParam& param, util::Reporter& report, service::MinitRetMessage& out);

// Sends part `part` of the file (size `file_size`) under param.upload_id,
// streamed from its own file handle through param.run_limit when set, else at
// most `rate` bytes per second when param.limit_speed > 0 and `rate` >= 1 (no
// limit otherwise), through `transport`. `thread` names the sender in debug
// lines. The part is:
//   - sent: the reply's "Etag" header unchanged, and the part's digest when
//     param.blk_size is kBlockSize and param.etag is empty;
//   - failed, reported at error level: kLocal (file, host name, resolution),
//     kTransport, kInvalidReply for a 200 without "Etag", kHttp "<status>
//     X-SessionId: <id>" (the body copied to standard output);
//   - given up: `cancel` is given and became true while the part was sent,
//     and the service did not answer; nothing is reported.
PartResult MultiUploadSingleBlock(const MputParam& param, const http::Transport& transport, int64_t part,
                                  int64_t file_size, int64_t rate, int thread, util::Reporter& report,
                                  const std::atomic<bool>* cancel = nullptr);

// Closes the upload param.upload_id with the part list FinishBody(param.etags)
// through a fresh time-out client as for init, and fills `out` with the
// reply; `out` is left empty on failure. On success out.etag is the reply's
// "Etag" header without quotes (the body's when the header is missing), the
// reply's fields are reported at info level, and with param.resume and a
// store the deletion of the resume record (param.vault, param.archive,
// param.etag) is queued. Errors as for init, except that a refused status is
// reported after "mfinish status code " and a resolver failure is not.
util::Error FinishMultiUpload(const MputParam& param, state::MputRecordMgr* store, util::Reporter& report,
                              service::FinishRetMessage& out);

}  // namespace transfer
