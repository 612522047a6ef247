#include "transfer/upload.h"

#include <memory>
#include <utility>

#include "logging/logext.h"
#include "platform/fs.h"
#include "service/client.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "state/locks.h"
#include "transfer/counted_reader.h"
#include "transfer/mimetype.h"
#include "transfer/ratelimit.h"
#include "transfer/reader.h"

namespace transfer {

namespace {

constexpr int kMaxPutAttempts = 3;

bool Retryable(int status) { return (status >= 500 && status <= 599) || status == kStatusTransport; }

}  // namespace

uploadRet put(const putParam& param, int& status) {
  uploadRet ret;
  ret.Vault = param.Vault;
  ret.Archive = param.Archive;
  ret.FilePath = param.FilePath;
  status = 0;

  state::LockGuard lock;
  if (util::Error err = state::LockGuard::Archive(param.Vault, param.Archive, lock)) {
    status = kStatusTransport;
    ret.Err = err;
    logging::Error("another process is uploading this archive, we have to exit");
    return ret;
  }

  const std::string mime = MimeType(param.FilePath);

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
  CountedReader counted(file_reader, size, param.ShowProcessBar);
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
  status = reply.status;
  switch (reply.failed) {
    case service::ProxyStep::None:
      logging::Info("Put [", param.FilePath, "] success");
      return ret;
    case service::ProxyStep::Status: {
      ret.SessionId = reply.session_id;
      service::PutArchiveRetMessage msg;
      if (util::Error err = service::DecodeReply(reply.response.body, msg)) {
        ret.Err = err;
      } else {
        ret.Err = util::Error(msg.ErrMsg);
      }
      return ret;
    }
    default:
      // Send (status 600) or a request that could not be made (status 0).
      ret.Err = reply.err;
      return ret;
  }
}

util::Error putWithRetry(const putParam& param, util::Chan<uploadRet>* results, util::Chan<int>* tokens) {
  uploadRet ret;
  for (int attempt = 0; attempt < kMaxPutAttempts; ++attempt) {
    int status = 0;
    ret = put(param, status);
    if (!Retryable(status)) break;
  }
  if (results != nullptr) {
    results->send(ret);
  } else if (ret.Err) {
    logging::Errorf("put [%s] failed err=%s sessionid=%s", ret.FilePath, ret.Err, ret.SessionId);
  }
  if (tokens != nullptr) tokens->send(1);
  return {};
}

}  // namespace transfer
