#include "upload/upload.h"

#include <chrono>
#include <memory>
#include <utility>

#include "platform/fs.h"
#include "http/client.h"
#include "service/replies.h"
#include "state/locks.h"
#include "stream/counted_reader.h"
#include "etag/etag.h"
#include "upload/mimetype.h"
#include "upload/multipart.h"
#include "stream/ratelimit.h"
#include "stream/reader.h"
#include "util/backoff.h"
#include "util/escape.h"
#include "util/format.h"

namespace transfer {

namespace {

constexpr int kMaxPutAttempts = 3;

}  // namespace

util::Error ReadStamp(const std::string& path, FileStamp& out) {
  platform::FileStatus st;
  if (util::Error err = platform::Stat(path, /*follow=*/true, st)) return err;
  out.size = st.size;
  out.mtime = st.mtime * 1000000000 + st.mtime_nsec;
  return {};
}

util::Error RequestError(const service::ProxyReply& reply) {
  // The text may hold the reply's X-SessionId or a URL with the archive name.
  if (!reply.err) return {};
  return util::Error(reply.err.Kind(), util::EscapeControl(reply.err.Message()), reply.err.HttpStatus());
}

namespace {

// The body of a single upload: the file's bytes, hashed for the ETag as they
// go out (no second read), counted for the progress bar and, with a speed
// limit, paced.
class PutBody {
 public:
  PutBody(platform::File& file, int64_t size, const PutParam& param)
      : file_reader_(file), hashed_(file_reader_), counted_(hashed_, size, param.show_progress_bar) {
    if (param.run_limit) {
      limited_ = std::make_unique<RateLimitedReader>(counted_, *param.run_limit);
    } else if (param.limit_speed > 0) {
      bucket_ = std::make_unique<TokenBucket>(param.limit_speed, param.limit_speed);
      limited_ = std::make_unique<RateLimitedReader>(counted_, *bucket_);
    }
  }
  Reader& ActiveReader() { return limited_ ? static_cast<Reader&>(*limited_) : counted_; }
  BlockDigester& Digester() { return hashed_.Digester(); }

 private:
  FileReader file_reader_;
  EtagReader hashed_;
  CountedReader counted_;
  std::unique_ptr<TokenBucket> bucket_;
  std::unique_ptr<RateLimitedReader> limited_;
};

// The signed PUT of `param`'s file with `body` (of `size` bytes, type `mime`):
// PUT /<escaped archive> to the proxy's address with Host = the vault host
// name, "Authorization: Quorix <pub>:<sig>" signed over PUT, the MIME type
// and "/" + vault + "/" + archive, "Content-Type" when a type is known, the
// file size as content length and no User-Agent of ours. The file's ETag is
// computed from the bytes as they are sent (PutBody).
service::ProxyRequest PutRequest(const PutParam& param, const std::string& mime, int64_t size, Reader& body,
                                 util::Reporter& report) {
  service::ProxyRequest req;
  req.method = "PUT";
  req.vault = param.vault;
  req.archive = param.archive;
  req.sign_content_type = mime;
  req.user_agent = false;
  if (!mime.empty()) req.headers.push_back({"Content-Type", mime});
  req.body = http::Body::Stream(size, [&body](char* buf, size_t cap, size_t& n) -> util::Error {
    ReadResult r = body.Read(buf, cap);
    n = r.n;
    return r.err;
  });
  req.accept = {200};
  req.report = &report;
  // The body may take as long as the upload needs: only stalls count, the
  // wait for the reply included, so that a service that takes the file and
  // never answers fails the attempt (and is tried again) instead of holding
  // the upload for ever.
  req.dial_timeout = http::kDialTimeout;
  req.read_timeout = param.stall_timeout;
  req.write_timeout = param.stall_timeout;
  return req;
}

// An accepted upload is a success only when the file did not change since
// `before` and the service's ETag, when it gives one, is the ETag of the
// bytes sent (their block digests in `digester`).
util::Error CheckStored(const PutParam& param, const service::ProxyReply& reply, const FileStamp& before, int64_t size,
                        BlockDigester& digester) {
  FileStamp after;
  if (before.size < 0 || ReadStamp(param.file_path, after) || !(after == before)) return util::Error(kFileChanged);
  const std::string service_etag = TrimQuotes(reply.response.Header("Etag"));
  if (service_etag.empty()) return {};
  const std::string local = EtagFromDigests(size, digester.Finish());
  if (service_etag == local) return {};
  return util::Error::InvalidReply(util::Sprintf("etag mismatch: the service stored [%s], the local file is [%s]",
                                                 util::EscapeControl(service_etag), local));
}

}  // namespace

UploadRet Put(const PutParam& param, util::Reporter& report) {
  UploadRet ret;
  ret.vault = param.vault;
  ret.archive = param.archive;
  ret.file_path = param.file_path;

  state::LockGuard lock;
  if (util::Error err = LockArchiveForUpload(param.vault, param.archive, lock, report)) {
    ret.err = err;
    return ret;
  }

  const std::string mime = MimeType(param.file_path);

  // Taken before the first byte is read: a change from here on means the
  // bytes sent may belong to no single state of the file.
  FileStamp before;
  if (util::Error err = ReadStamp(param.file_path, before)) {
    // The open below gives the usual text for a missing file.
    before.size = -1;
  }
  platform::File file;
  platform::FileStatus opened;
  if (util::Error err = platform::File::Open(param.file_path, file, &opened)) {
    ret.err = err;
    return ret;
  }
  const int64_t size = opened.size;
  PutBody body(file, size, param);

  const config::Config& cfg = *param.cfg;
  service::ProxyEndpoint endpoint;
  // A host name that cannot be derived is a configuration mistake worth
  // showing at once; a resolver failure travels in the outcome alone.
  if (service::ProxyReply failed = service::ResolveProxyEndpoint(param.vault, cfg, endpoint); !failed.Ok()) {
    if (failed.step == service::ProxyStep::kHostName) report.Error(failed.err);
    ret.err = failed.err;
    return ret;
  }

  const service::ProxyReply reply =
      service::SendProxyRequest(endpoint, PutRequest(param, mime, size, body.ActiveReader(), report), cfg);
  if (reply.Ok()) {
    ret.err = CheckStored(param, reply, before, size, body.Digester());
    if (!ret.err) report.Info("Put [", util::EscapeControl(param.file_path), "] success");
    return ret;
  }
  if (reply.err.Kind() == util::ErrorKind::kHttp) {
    ret.session_id = util::EscapeControl(reply.session_id);
    service::PutArchiveRetMessage msg;
    if (util::Error err = service::DecodeReply(reply.response.body, msg)) {
      ret.err = util::Error::Http(reply.status, err.Message());
    } else {
      ret.err = util::Error::Http(reply.status, util::EscapeControl(msg.err_msg));
    }
    return ret;
  }
  // A body that ended early because the file got shorter (or a transfer cut
  // while the file changed) is no network failure: another attempt would
  // upload another file.
  FileStamp after;
  if (before.size < 0 || ReadStamp(param.file_path, after) || !(after == before)) {
    ret.err = util::Error(kFileChanged);
    return ret;
  }
  ret.err = RequestError(reply);
  return ret;
}

util::Error LockArchiveForUpload(const std::string& vault, const std::string& archive, state::LockGuard& lock,
                                 util::Reporter& report) {
  util::Error err = state::LockGuard::Archive(vault, archive, lock, report);
  if (!err) return {};
  if (err.Kind() == util::ErrorKind::kBusy) {
    report.Error("another process is uploading this archive, we have to exit");
  } else {
    report.Error("cannot lock this archive:", util::EscapeControl(err.Message()));
  }
  return err;
}

UploadRet RetryUpload(int max_attempts, const UploadAttempt& attempt,
                      const std::function<bool(const util::Error&)>& retryable) {
  UploadRet ret;
  util::Backoff pause;
  for (int i = 0; i < max_attempts; ++i) {
    bool again_at_once = false;
    ret = attempt(again_at_once);
    if (again_at_once) continue;
    if (!retryable(ret.err)) break;
    if (i + 1 < max_attempts) pause.Wait();
  }
  return ret;
}

UploadRet PutWithRetry(const PutParam& param, util::Reporter& report) {
  // A busy lock is asked again at once; a service or network hiccup gets a
  // moment to pass.
  return RetryUpload(
      kMaxPutAttempts,
      [&param, &report](bool& again_at_once) {
        UploadRet r = Put(param, report);
        again_at_once = r.err.Kind() == util::ErrorKind::kBusy;
        return r;
      },
      [](const util::Error& err) { return err.Transient(); });
}

std::string PutFailureText(const UploadRet& ret) {
  return util::Sprintf("put [%s] failed err=%s sessionid=%s", util::EscapeControl(ret.file_path),
                       util::EscapeControl(ret.err.Message()), util::EscapeControl(ret.session_id));
}

}  // namespace transfer
