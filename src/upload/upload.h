// Single-request upload: one local file sent as one archive in one PUT
// through the storage proxy, with retries, and the outcome record shared by
// every upload kind.
//
//   transfer::PutParam p;
//   p.vault = "photos"; p.archive = "2019/a.jpg"; p.file_path = "/data/a.jpg";
//   p.cfg = &cfg;
//   const transfer::UploadRet ret = transfer::PutWithRetry(p, report);
//   if (ret.err) report.Error(transfer::PutFailureText(ret));
//
// Lines go to the util::Reporter the caller passes in; a failure is returned
// in the outcome and reported by the caller.
//
// Thread safety: Put and PutWithRetry keep no shared state of their own (the
// console width of the progress bar aside) and may run on many threads at
// once, each with its own parameters. Two uploads of the same archive, in one
// process or in two, exclude each other through the archive lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

#include "config/config.h"
#include "http/client.h"
#include "service/proxy_request.h"
#include "state/locks.h"
#include "stream/ratelimit.h"
#include "util/error.h"
#include "util/report.h"

namespace transfer {

// The outcome of one file's upload (single or multipart).
struct UploadRet {
  std::string vault;
  std::string archive;
  std::string file_path;
  util::Error err;         // empty on success
  std::string session_id;  // "X-SessionId" of the failing reply, when the service answered
};

// What one single-request upload needs.
struct PutParam {
  std::string vault;
  std::string archive;
  std::string file_path;
  int64_t limit_speed = 0;  // bytes per second; 0 or less: no bound
  // A bucket shared with the other uploads of the run, so that their sum
  // keeps one rate; when set, limit_speed is not read.
  std::shared_ptr<TokenBucket> run_limit;
  bool show_progress_bar = false;       // draw the progress bar on standard output
  const config::Config* cfg = nullptr;  // keys, proxy_host, port, indicated_host; must outlive the call
  // How long the request may make no progress (nothing sent while sending,
  // no reply headers once the file is sent, no reply bytes) before it fails
  // as a transport failure, which is retried.
  http::Duration stall_timeout = http::kReadTimeout;
};

// The text of a file whose size or modification time changed while it was
// sent: what reached the service is no snapshot of any one state of it.
inline constexpr const char* kFileChanged = "file changed during upload";

// What tells that a local file changed: its size and modification time
// (nanoseconds since the epoch where the file system keeps them).
struct FileStamp {
  int64_t size = -1;
  int64_t mtime = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (links followed). Errors read
// "stat <path>: <reason>".
util::Error ReadStamp(const std::string& path, FileStamp& out);

// The error of a storage-proxy request (its kind as ProxyReply::err has it;
// none on success) with its text escaped (util::EscapeControl).
util::Error RequestError(const service::ProxyReply& reply);

// Takes the archive lock of one upload into `lock`. A lock held by another
// process reports "another process is uploading this archive, we have to
// exit" and returns the lock's error (kind util::ErrorKind::kBusy); any other
// failure reports "cannot lock this archive: " and its reason (which names
// the path) and returns it.
util::Error LockArchiveForUpload(const std::string& vault, const std::string& archive, state::LockGuard& lock,
                                 util::Reporter& report);

// The retry loop of one file's upload: runs `attempt` up to `max_attempts`
// times and returns the last outcome. The next attempt follows at once when
// `attempt` sets its flag (a busy lock, a fresh upload in place of a lost
// one), or after a pause (util::Backoff) when `retryable` accepts the error.
using UploadAttempt = std::function<UploadRet(bool& again_at_once)>;
UploadRet RetryUpload(int max_attempts, const UploadAttempt& attempt,
                      const std::function<bool(const util::Error&)>& retryable);

// One attempt: takes the archive lock (LockArchiveForUpload), streams the
// file as one signed PUT through a fresh time-out client (5 s to connect,
// stall_timeout for every stall) and checks what was stored. A 200 is a
// success only when the file's size and modification time did not change
// meanwhile and the reply's "Etag", when there is one, is the ETag of the
// bytes sent; it is reported as "Put [ <path> ] success" at info level.
// vault, archive and file_path of the result are always filled; err on failure:
//   - kBusy: the archive lock is held by another process;
//   - kLocal: nothing could be sent (another lock failure, a file that is not
//     a regular file or cannot be read, host name, resolution, a malformed
//     request), or the file changed while it was sent (kFileChanged);
//   - kTransport: connecting, sending or receiving failed or stalled;
//   - kHttp: a status other than 200, with the reply envelope's ErrMsg (or
//     the decoding error) as text; session_id is the reply's "X-SessionId";
//   - kInvalidReply: the reply's "Etag" names another ETag (both named).
// Lock failures and a host name that cannot be derived are also reported at
// error level. Text from the network is escaped (util::EscapeControl). The
// lock is released on every way out.
UploadRet Put(const PutParam& param, util::Reporter& report);

// Up to three attempts of Put: the next follows a transient failure
// (util::Error::Transient: a 5xx reply or a transport failure) after a pause
// (util::Backoff), or a busy archive lock at once. Returns the last outcome.
UploadRet PutWithRetry(const PutParam& param, util::Reporter& report);

// The line a failed single upload is reported with:
// "put [<path>] failed err=<text> sessionid=<id>", every field escaped.
std::string PutFailureText(const UploadRet& ret);

}  // namespace transfer
