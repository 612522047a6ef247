#include "upload/multipart.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "logging/logger.h"
#include "platform/fs.h"
#include "service/proxy_request.h"
#include "stream/counted_reader.h"
#include "etag/etag.h"
#include "upload/mimetype.h"
#include "stream/ratelimit.h"
#include "stream/reader.h"
#include "upload/upload.h"
#include "util/escape.h"
#include "util/format.h"

namespace transfer {

namespace {

constexpr const char* kPartContentType = "application/octet-stream";

// The pooled client of the part requests. The shared client has no time-outs
// at all, so a part whose peer stopped reading or answering would hang the
// upload for good; this one fails such a part after `stall` without
// progress, which the engine retries like any transport failure. One client
// per stall value, kept until exit (workers may still run when main returns).
const http::Client& PartClient(http::Duration stall) {
  static std::mutex mu;
  static std::map<int64_t, http::Client*>* clients = new std::map<int64_t, http::Client*>();
  std::lock_guard<std::mutex> lock(mu);
  http::Client*& c = (*clients)[stall.count()];
  if (c == nullptr) {
    http::ClientOptions o;
    o.pooled = true;
    o.max_redirects = 10;
    o.connect_timeout = stall;
    o.read_timeout = stall;
    o.write_timeout = stall;
    c = new http::Client(o);
  }
  return *c;
}

// The body of one part: the file's section, digested (when `digest` is
// set), counted (for the bar) and, with a rate, throttled. Rebuilt from the
// start when the transport has to send the body again on another connection.
class PartBody {
 public:
  PartBody(const platform::File& file, int64_t offset, int64_t length, bool show, TokenBucket* bucket,
           const std::atomic<bool>* cancel, bool digest)
      : file_(file),
        offset_(offset),
        length_(length),
        show_(show),
        bucket_(bucket),
        cancel_(cancel),
        digest_(digest) {
    Build();
  }

  // The SHA-1 of the bytes sent, once all of them went out ("" without
  // digesting or before).
  std::string Digest() {
    if (!hashed_ || hashed_->digester().size() != length_) return "";
    std::vector<transfer::Digest> d = hashed_->digester().Finish();
    return d.size() == 1 ? d.front() : "";
  }

  util::Error Read(char* buf, size_t cap, size_t& n) {
    n = 0;
    if (cancel_ != nullptr && cancel_->load()) return util::Error("part upload cancelled");
    ReadResult r = top_->Read(buf, cap);
    n = r.n;
    return r.err;
  }

  bool Rewind() {
    Build();
    return true;
  }

 private:
  void Build() {
    limited_.reset();
    counted_.reset();
    hashed_.reset();
    section_.emplace(file_, offset_, length_);
    Reader* source = &*section_;
    if (digest_) {
      hashed_.emplace(*section_);
      source = &*hashed_;
    }
    counted_.emplace(*source, length_, show_);
    top_ = &*counted_;
    if (bucket_ != nullptr) {
      limited_.emplace(*counted_, *bucket_);
      top_ = &*limited_;
    }
  }

  const platform::File& file_;
  const int64_t offset_;
  const int64_t length_;
  const bool show_;
  TokenBucket* const bucket_;
  const std::atomic<bool>* const cancel_;
  const bool digest_;
  std::optional<SectionReader> section_;
  std::optional<EtagReader> hashed_;
  std::optional<CountedReader> counted_;
  std::optional<RateLimitedReader> limited_;
  Reader* top_ = nullptr;
};

}  // namespace

int64_t PartCount(int64_t size, int64_t blkSize) {
  if (size <= 0 || blkSize <= 0) return 0;
  return size / blkSize + (size % blkSize != 0 ? 1 : 0);
}

util::Error CheckPartSize(const service::MinitRetMessage& init, int64_t fileSize) {
  if (init.BlkSize <= 0) {
    return util::Error::InvalidReply(
        util::Sprintf("the service gave part size %d for upload %s", init.BlkSize, util::EscapeControl(init.UploadId)));
  }
  const int64_t parts = PartCount(fileSize, init.BlkSize);
  if (parts > kMaxParts) {
    return util::Error::InvalidReply(util::Sprintf(
        "the service gave part size %d for upload %s: the file of %d bytes would be cut into %d parts, more than %d",
        init.BlkSize, util::EscapeControl(init.UploadId), fileSize, parts, kMaxParts));
  }
  return {};
}

std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string FinishBody(const std::vector<std::string>& etags) {
  std::string body;
  for (size_t i = 0; i < etags.size(); ++i) {
    if (i > 0) body.push_back(',');
    body += TrimQuotes(etags[i]);
  }
  return body;
}

namespace {

// One control request of a multipart upload (init or finish): resolves the
// vault's proxy, sends `req` and decodes a good reply into `msg`. A refused
// reply is logged (after `status_prefix` when one is given) and its body is
// copied to standard output; a resolver failure is logged with "DNS resolve
// error:" only when `log_dns`, a host name that cannot be derived always.
template <class Msg>
util::Error ControlRequest(const mputParam& param, const service::ProxyRequest& req, bool log_dns,
                           const char* status_prefix, Msg& msg, service::ProxyReply& reply) {
  const config::Config& cfg = *param.Cfg;
  service::ProxyEndpoint endpoint;
  util::Error err;
  switch (service::ResolveProxyEndpoint(param.Vault, cfg, endpoint, err)) {
    case service::ProxyStep::None:
      break;
    case service::ProxyStep::HostName:
      logging::Error(err);
      return err;
    default:
      if (log_dns) logging::Error("DNS resolve error:", err);
      return err;
  }

  reply = service::SendProxyRequest(endpoint, req, cfg);
  if (reply.failed == service::ProxyStep::Status) {
    if (status_prefix != nullptr) {
      logging::Error(status_prefix, util::EscapeControl(reply.err.message()));
    } else {
      logging::Error(util::EscapeControl(reply.err.message()));
    }
    service::CopyBodyToStdout(reply.response.body);
  }
  if (util::Error rerr = RequestError(reply)) return rerr;

  if (util::Error derr = service::DecodeReply(reply.response.body, msg)) {
    logging::Error(util::EscapeControl(derr.message()));
    return util::Error::InvalidReply(derr.message());
  }
  return {};
}

}  // namespace

// POST "/" + Archive with the query "uploads=": no body, no Content-Type and
// no User-Agent of ours, signed with an empty content type.
util::Error initMultiUpload(const mputParam& param, service::MinitRetMessage& out) {
  out = service::MinitRetMessage{};
  logging::Info("");
  logging::Infof("Multiupload Init...\n");

  service::ProxyRequest req;
  req.method = "POST";
  req.vault = param.Vault;
  req.archive = param.Archive;
  req.query = {{"uploads", ""}};
  req.user_agent = false;
  req.accept = {200};

  service::MinitRetMessage msg;
  service::ProxyReply reply;
  if (util::Error err = ControlRequest(param, req, true, nullptr, msg, reply)) {
    out.SessionId = reply.session_id;
    return err;
  }
  logging::Infof("UploadId: %s\n", util::EscapeControl(msg.UploadId));
  logging::Infof("BlkSize: %d\n", msg.BlkSize);
  logging::Infof("Vault: %s\n", util::EscapeControl(msg.Vault));
  out = std::move(msg);
  return {};
}

// PUT "/" + Archive with the query "partNumber=<p>&uploadId=<id>", our
// User-Agent and "Content-Type: application/octet-stream" (signed with it).
void multiUploadSingleBlock(const mputParam& param, state::mputRecordMgr* /*store*/, int64_t part,
                            int64_t fileSize, int64_t rate, util::Chan<ETagInfo>& chRsp,
                            util::Chan<service::PartOutcome>& chErr, int thread, const std::atomic<bool>* cancel) {
  auto fail = [&](const util::Error& err, const std::string& session) {
    logging::Error(util::EscapeControl(err.message()));
    chErr.send(service::PartOutcome{err, part, session});
  };

  platform::File file;
  if (util::Error err = platform::File::Open(param.FilePath, file)) return fail(err, "");
  const int64_t offset = part * param.BlkSize;
  const int64_t length = std::max<int64_t>(0, std::min(param.BlkSize, fileSize - offset));

  std::unique_ptr<TokenBucket> bucket;
  if (param.LimitSpeed > 0 && rate >= 1) bucket = std::make_unique<TokenBucket>(rate, rate);
  // The part digests make up the file's ETag for the check after the finish;
  // once that ETag is known (the resume look-up computed it) they are not
  // needed, and hashing the file a second time would only cost CPU.
  const bool digest = param.BlkSize == BLKSIZE && param.Etag.empty();
  PartBody body(file, offset, length, param.ShowProcess, bucket.get(), cancel, digest);

  logging::Debugf("thread %d req start seek file: %d", thread, part);

  const config::Config& cfg = *param.Cfg;
  service::ProxyEndpoint endpoint;
  util::Error err;
  if (service::ResolveProxyEndpoint(param.Vault, cfg, endpoint, err) != service::ProxyStep::None) {
    return fail(err, "");
  }

  service::ProxyRequest req;
  req.method = "PUT";
  req.vault = param.Vault;
  req.archive = param.Archive;
  req.query = {{"partNumber", std::to_string(part)}, {"uploadId", param.UploadId}};
  req.sign_content_type = kPartContentType;
  req.user_agent = true;
  req.headers = {{"Content-Type", kPartContentType}};
  req.body = http::Body::Stream(
      length, [&body](char* buf, size_t cap, size_t& n) { return body.Read(buf, cap, n); },
      [&body] { return body.Rewind(); });
  req.accept = {200};
  req.client = &PartClient(param.StallTimeout);

  service::ProxyReply reply = service::SendProxyRequest(endpoint, req, cfg);
  // A part given up by its upload reports nothing: the upload has already
  // failed for another reason, and its outcome is that failure.
  if (cancel != nullptr && cancel->load() && !reply.answered()) return;

  switch (reply.failed) {
    case service::ProxyStep::None: {
      const std::string etag = reply.response.header("Etag");
      if (etag.empty()) {
        return fail(util::Error::InvalidReply("Etag is empty, something must be wrong"), util::EscapeControl(reply.session_id));
      }
      logging::Debugf("thread %d req start put into rsp chan: %d", thread, part);
      chRsp.send(ETagInfo{part, etag, body.Digest()});
      logging::Debugf("thread %d req finish put into rsp chan: %d", thread, part);
      return;
    }
    case service::ProxyStep::Status:
      logging::Error(util::EscapeControl(reply.err.message()));
      service::CopyBodyToStdout(reply.response.body);
      chErr.send(service::PartOutcome{RequestError(reply), part, util::EscapeControl(reply.session_id)});
      return;
    case service::ProxyStep::Send:
      // A reply too large to keep carries the reply's session id.
      return fail(RequestError(reply), util::EscapeControl(reply.session_id));
    default:
      return fail(RequestError(reply), "");
  }
}

// POST "/" + Archive with the query "uploadId=<id>", the part list as body,
// "Content-Type" the file's MIME type and no User-Agent of ours.
util::Error finishMultiUpload(const mputParam& param, state::mputRecordMgr* store,
                              service::FinishRetMessage& out) {
  out = service::FinishRetMessage{};
  logging::Info("");
  logging::Infof("MultiUpload Finish...\n");

  const std::string mime = MimeType(param.FilePath);
  service::ProxyRequest req;
  req.method = "POST";
  req.vault = param.Vault;
  req.archive = param.Archive;
  req.query = {{"uploadId", param.UploadId}};
  req.sign_content_type = mime;
  req.user_agent = false;
  // Always sent, empty when the file has no type: the content type is part
  // of the signed text either way.
  req.headers = {{"Content-Type", mime}};
  req.body = http::Body::Bytes(FinishBody(param.Etags));
  req.accept = {200};

  service::FinishRetMessage msg;
  service::ProxyReply reply;
  if (util::Error err = ControlRequest(param, req, false, "mfinish status code ", msg, reply)) {
    out.SessionId = reply.session_id;
    return err;
  }
  // The header is the service's word on the archive's ETag; the body's
  // copy stands only when the header is missing.
  const std::string header = reply.response.header("Etag");
  if (!header.empty()) msg.Etag = TrimQuotes(header);
  logging::Infof("Finish ETag: %s\n", util::EscapeControl(msg.Etag));
  logging::Infof("Vault %s:\n", util::EscapeControl(msg.Vault));
  logging::Infof("Archive %s:\n", util::EscapeControl(msg.Archive));
  logging::Infof("ArchiveSize %d:\n", msg.ArchiveSize);
  if (param.Resume && store != nullptr) {
    // The upload is closed, whatever the engine makes of its ETag: the
    // record under the key it was written under is of no further use.
    (void)store->DeleteMputRecord(param.Vault, param.Archive, param.Etag);
  }
  out = std::move(msg);
  return {};
}

}  // namespace transfer
