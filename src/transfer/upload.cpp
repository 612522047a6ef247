#include "transfer/upload.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "logging/logext.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "service/client.h"
#include "service/replies.h"
#include "state/locks.h"
#include "transfer/counted_reader.h"
#include "transfer/etag.h"
#include "transfer/mimetype.h"
#include "transfer/multipart.h"
#include "transfer/ratelimit.h"
#include "transfer/reader.h"
#include "util/backoff.h"
#include "util/escape.h"
#include "util/format.h"

namespace transfer {

namespace {

constexpr int kMaxPutAttempts = 3;

std::string Esc(std::string_view s) { return util::EscapeControl(s); }

}  // namespace

util::Error ReadStamp(const std::string& path, FileStamp& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p = platform::FsPath(path);
  const uintmax_t size = fs::file_size(p, ec);
  if (!ec) {
    const fs::file_time_type t = fs::last_write_time(p, ec);
    if (!ec) {
      out.size = static_cast<int64_t>(size);
      out.mtime = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
      return {};
    }
  }
  return util::Error("stat " + path + ": " + ec.message());
}

util::Error RequestError(const service::ProxyReply& reply) {
  // The text may hold the reply's X-SessionId or a URL with the archive name.
  const std::string text = Esc(reply.err.message());
  switch (reply.failed) {
    case service::ProxyStep::None:
      return {};
    case service::ProxyStep::Status:
      return util::Error::Http(reply.status, text);
    case service::ProxyStep::Send:
      return util::Error::Transport(text);
    default:
      return util::Error::Local(text);
  }
}

void CopyBodyToStdout(const std::string& body) {
  if (body.empty()) return;
  const bool line_end = body.back() == '\n';
  std::string out = util::EscapeControl(std::string_view(body).substr(0, body.size() - (line_end ? 1 : 0)));
  if (line_end) out.push_back('\n');
  platform::WriteAll(platform::StdoutFd(), out);
}

uploadRet put(const putParam& param) {
  uploadRet ret;
  ret.Vault = param.Vault;
  ret.Archive = param.Archive;
  ret.FilePath = param.FilePath;

  state::LockGuard lock;
  if (util::Error err = state::LockGuard::Archive(param.Vault, param.Archive, lock)) {
    ret.Err = err;
    if (err.kind() == util::ErrorKind::kBusy) {
      logging::Error("another process is uploading this archive, we have to exit");
    } else {
      logging::Error("cannot lock this archive:", Esc(err.message()));
    }
    return ret;
  }

  const std::string mime = MimeType(param.FilePath);

  // Taken before the first byte is read: a change from here on means the
  // bytes sent may belong to no single state of the file.
  FileStamp before;
  if (util::Error err = ReadStamp(param.FilePath, before)) {
    // The open below gives the usual text for a missing file.
    before.size = -1;
  }
  platform::File file;
  if (util::Error err = platform::File::Open(param.FilePath, file)) {
    ret.Err = err;
    return ret;
  }
  int64_t size = 0;
  if (util::Error err = file.Size(size)) {
    ret.Err = err;
    return ret;
  }

  FileReader file_reader(file);
  // The ETag is worked out from the bytes as they go out: no second read.
  EtagReader hashed(file_reader);
  CountedReader counted(hashed, size, param.ShowProcessBar);
  Reader* body_reader = &counted;
  std::unique_ptr<TokenBucket> bucket;
  std::unique_ptr<RateLimitedReader> limited;
  if (param.LimitSpeed > 0) {
    bucket = std::make_unique<TokenBucket>(param.LimitSpeed, param.LimitSpeed);
    limited = std::make_unique<RateLimitedReader>(counted, *bucket);
    body_reader = limited.get();
  }

  const cli::Config& cfg = *param.Cfg;
  service::ProxyEndpoint endpoint;
  util::Error resolve_err;
  const service::ProxyStep step = service::ResolveProxyEndpoint(param.Vault, cfg, endpoint, resolve_err);
  if (step != service::ProxyStep::None) {
    // A host name that cannot be derived is a configuration mistake worth
    // showing at once; a resolver failure travels in the outcome alone.
    if (step == service::ProxyStep::HostName) logging::Error(resolve_err);
    ret.Err = resolve_err;
    return ret;
  }

  service::ProxyRequest req;
  req.method = "PUT";
  req.vault = param.Vault;
  req.archive = param.Archive;
  req.sign_content_type = mime;
  req.user_agent = false;
  if (!mime.empty()) req.headers.push_back({"Content-Type", mime});
  req.body = service::Body::Stream(size, [body_reader](char* buf, size_t cap, size_t& n) -> util::Error {
    ReadResult r = body_reader->Read(buf, cap);
    n = r.n;
    return r.err;
  });
  req.accept = {200};
  // The body may take as long as the upload needs: only stalls count, the
  // wait for the reply included, so that a service that takes the file and
  // never answers fails the attempt (and is tried again) instead of holding
  // the upload for ever.
  req.dial_timeout = service::DIAL_TIMEOUT;
  req.read_timeout = param.StallTimeout;
  req.write_timeout = param.StallTimeout;

  service::ProxyReply reply = service::SendProxyRequest(endpoint, req, cfg);
  switch (reply.failed) {
    case service::ProxyStep::None: {
      FileStamp after;
      if (before.size < 0 || ReadStamp(param.FilePath, after) || !(after == before)) {
        ret.Err = util::Error(kFileChanged);
        return ret;
      }
      const std::string service_etag = TrimQuotes(reply.response.header("Etag"));
      if (!service_etag.empty()) {
        const std::string local = EtagFromDigests(size, hashed.digester().Finish());
        if (service_etag != local) {
          ret.Err = util::Error::InvalidReply(
              util::Sprintf("etag mismatch: the service stored [%s], the local file is [%s]", Esc(service_etag), local));
          return ret;
        }
      }
      logging::Info("Put [", Esc(param.FilePath), "] success");
      return ret;
    }
    case service::ProxyStep::Status: {
      ret.SessionId = Esc(reply.session_id);
      service::PutArchiveRetMessage msg;
      if (util::Error err = service::DecodeReply(reply.response.body, msg)) {
        ret.Err = util::Error::Http(reply.status, err.message());
      } else {
        ret.Err = util::Error::Http(reply.status, Esc(msg.ErrMsg));
      }
      return ret;
    }
    default:
      ret.Err = RequestError(reply);
      return ret;
  }
}

util::Error putWithRetry(const putParam& param, util::Chan<uploadRet>* results, util::Chan<int>* tokens) {
  uploadRet ret;
  util::Backoff pause;
  for (int attempt = 0; attempt < kMaxPutAttempts; ++attempt) {
    ret = put(param);
    // A busy lock is asked again at once; a service or network hiccup gets
    // a moment to pass.
    if (ret.Err.kind() == util::ErrorKind::kBusy) continue;
    if (!ret.Err.transient()) break;
    if (attempt + 1 < kMaxPutAttempts) pause.Wait();
  }
  if (results != nullptr) {
    results->send(ret);
  } else if (ret.Err) {
    logging::Errorf("put [%s] failed err=%s sessionid=%s", Esc(ret.FilePath), Esc(ret.Err.message()),
                    Esc(ret.SessionId));
  }
  if (tokens != nullptr) tokens->send(1);
  return ret.Err;
}

}  // namespace transfer
