#include "upload/multipart.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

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

// The body of one part: the file's section, digested (when `digest` is
// set), counted (for the bar) and, with a rate, throttled. Rebuilt from the
// start when the transport has to send the body again on another connection.
class PartBody {
 public:
  PartBody(const platform::File& file, int64_t offset, int64_t length, bool show, TokenBucket* bucket,
           const std::atomic<bool>* cancel, bool digest)
      : file_(file), offset_(offset), length_(length), show_(show), bucket_(bucket), cancel_(cancel), digest_(digest) {
    Build();
  }

  // The SHA-1 of the bytes sent, once all of them went out ("" without
  // digesting or before).
  std::string Digest() {
    if (!hashed_ || hashed_->Digester().Size() != length_) return "";
    std::vector<transfer::Digest> d = hashed_->Digester().Finish();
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

http::ClientOptions PartClientOptions(http::Duration stall) {
  http::ClientOptions o;
  o.pooled = true;
  o.max_redirects = 10;
  o.connect_timeout = stall;
  o.read_timeout = stall;
  o.write_timeout = stall;
  return o;
}

int64_t PartCount(int64_t size, int64_t blk_size) {
  if (size <= 0 || blk_size <= 0) return 0;
  return size / blk_size + (size % blk_size != 0 ? 1 : 0);
}

util::Error CheckPartSize(const service::MinitRetMessage& init, int64_t file_size) {
  if (init.blk_size <= 0) {
    return util::Error::InvalidReply(util::Sprintf("the service gave part size %d for upload %s", init.blk_size,
                                                   util::EscapeControl(init.upload_id)));
  }
  const int64_t parts = PartCount(file_size, init.blk_size);
  if (parts > kMaxParts) {
    return util::Error::InvalidReply(util::Sprintf(
        "the service gave part size %d for upload %s: the file of %d bytes would be cut into %d parts, more than %d",
        init.blk_size, util::EscapeControl(init.upload_id), file_size, parts, kMaxParts));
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

// One control request of a multipart upload (init or finish): sends `req`
// (a vault host name that cannot be derived is reported, a resolver failure
// after `resolve_text` when one is given) and decodes a good reply
// into `msg`. A refused reply is reported (after `status_prefix` when one is
// given) and its body is copied to standard output.
template <class Msg>
util::Error ControlRequest(const MputParam& param, const service::ProxyRequest& req, const char* resolve_text,
                           const char* status_prefix, util::Reporter& report, Msg& msg, service::ProxyReply& reply) {
  reply = service::DoProxyRequest(req, *param.cfg);
  if (reply.step == service::ProxyStep::kHostName) {
    report.Error(reply.err);
  } else if (reply.step == service::ProxyStep::kResolve && resolve_text != nullptr) {
    report.Error(resolve_text, reply.err);
  }
  if (reply.err.Kind() == util::ErrorKind::kHttp) {
    if (status_prefix != nullptr) {
      report.Error(status_prefix, util::EscapeControl(reply.err.Message()));
    } else {
      report.Error(util::EscapeControl(reply.err.Message()));
    }
    service::CopyBodyToStdout(reply.response.body);
  }
  if (util::Error rerr = RequestError(reply)) return rerr;

  if (util::Error derr = service::DecodeReply(reply.response.body, msg)) {
    report.Error(util::EscapeControl(derr.Message()));
    return util::Error::InvalidReply(derr.Message());
  }
  return {};
}

}  // namespace

// POST "/" + archive with the query "uploads=": no body, no Content-Type and
// no User-Agent of ours, signed with an empty content type.
util::Error InitMultiUpload(const MputParam& param, util::Reporter& report, service::MinitRetMessage& out) {
  out = service::MinitRetMessage{};
  report.Info("");
  report.Infof("Multiupload Init...\n");

  service::ProxyRequest req;
  req.method = "POST";
  req.vault = param.vault;
  req.archive = param.archive;
  req.query = {{"uploads", ""}};
  req.user_agent = false;
  req.accept = {200};
  req.report = &report;

  // Only a host name or address that cannot be found is reported here: every
  // other failure before a reply travels in the outcome alone.
  service::MinitRetMessage msg;
  service::ProxyReply reply;
  if (util::Error err = ControlRequest(param, req, "DNS resolve error:", nullptr, report, msg, reply)) {
    out.session_id = reply.session_id;
    return err;
  }
  report.Infof("UploadId: %s\n", util::EscapeControl(msg.upload_id));
  report.Infof("BlkSize: %d\n", msg.blk_size);
  report.Infof("Vault: %s\n", util::EscapeControl(msg.vault));
  out = std::move(msg);
  return {};
}

// PUT "/" + archive with the query "partNumber=<p>&uploadId=<id>", our
// User-Agent and "Content-Type: application/octet-stream" (signed with it).
PartResult MultiUploadSingleBlock(const MputParam& param, const http::Transport& transport, int64_t part,
                                  int64_t file_size, int64_t rate, int thread, util::Reporter& report,
                                  const std::atomic<bool>* cancel) {
  PartResult result;
  auto fail = [&](const util::Error& err, const std::string& session) {
    report.Error(util::EscapeControl(err.Message()));
    result.state = PartResult::State::kFailed;
    result.failed = service::PartOutcome{err, part, session};
    return result;
  };

  platform::File file;
  if (util::Error err = platform::File::Open(param.file_path, file)) return fail(err, "");
  const int64_t offset = part * param.blk_size;
  const int64_t length = std::max<int64_t>(0, std::min(param.blk_size, file_size - offset));

  std::unique_ptr<TokenBucket> bucket;
  if (!param.run_limit && param.limit_speed > 0 && rate >= 1) bucket = std::make_unique<TokenBucket>(rate, rate);
  // The part digests make up the file's ETag for the check after the finish;
  // once that ETag is known (the resume look-up computed it) they are not
  // needed, and hashing the file a second time would only cost CPU.
  const bool digest = param.blk_size == kBlockSize && param.etag.empty();
  PartBody body(file, offset, length, param.show_progress, param.run_limit ? param.run_limit.get() : bucket.get(),
                cancel, digest);

  report.Debugf("thread %d req start seek file: %d", thread, part);

  const config::Config& cfg = *param.cfg;
  service::ProxyEndpoint endpoint;
  if (service::ProxyReply failed = service::ResolveProxyEndpoint(param.vault, cfg, endpoint); !failed.Ok()) {
    return fail(failed.err, "");
  }

  service::ProxyRequest req;
  req.method = "PUT";
  req.vault = param.vault;
  req.archive = param.archive;
  req.query = {{"partNumber", std::to_string(part)}, {"uploadId", param.upload_id}};
  req.sign_content_type = kPartContentType;
  req.user_agent = true;
  req.headers = {{"Content-Type", kPartContentType}};
  req.body = http::Body::Stream(
      length, [&body](char* buf, size_t cap, size_t& n) { return body.Read(buf, cap, n); },
      [&body] { return body.Rewind(); });
  req.accept = {200};
  req.client = &transport;
  req.report = &report;

  service::ProxyReply reply = service::SendProxyRequest(endpoint, req, cfg);
  // A part given up by its upload reports nothing: the upload has already
  // failed for another reason, and its outcome is that failure.
  if (cancel != nullptr && cancel->load() && !reply.Answered()) return result;

  if (reply.Ok()) {
    const std::string etag = reply.response.Header("Etag");
    if (etag.empty()) {
      return fail(util::Error::InvalidReply("Etag is empty, something must be wrong"),
                  util::EscapeControl(reply.session_id));
    }
    report.Debugf("thread %d req start put into rsp chan: %d", thread, part);
    result.state = PartResult::State::kSent;
    result.sent = ETagInfo{part, etag, body.Digest()};
    report.Debugf("thread %d req finish put into rsp chan: %d", thread, part);
    return result;
  }
  if (reply.err.Kind() == util::ErrorKind::kHttp) {
    report.Error(util::EscapeControl(reply.err.Message()));
    service::CopyBodyToStdout(reply.response.body);
    result.state = PartResult::State::kFailed;
    result.failed = service::PartOutcome{RequestError(reply), part, util::EscapeControl(reply.session_id)};
    return result;
  }
  // A reply too large to keep carries the reply's session id; a request
  // that got no reply has none.
  return fail(RequestError(reply), util::EscapeControl(reply.session_id));
}

// POST "/" + archive with the query "uploadId=<id>", the part list as body,
// "Content-Type" the file's MIME type and no User-Agent of ours.
util::Error FinishMultiUpload(const MputParam& param, state::MputRecordMgr* store, util::Reporter& report,
                              service::FinishRetMessage& out) {
  out = service::FinishRetMessage{};
  report.Info("");
  report.Infof("MultiUpload Finish...\n");

  const std::string mime = MimeType(param.file_path);
  service::ProxyRequest req;
  req.method = "POST";
  req.vault = param.vault;
  req.archive = param.archive;
  req.query = {{"uploadId", param.upload_id}};
  req.sign_content_type = mime;
  req.user_agent = false;
  // Always sent, empty when the file has no type: the content type is part
  // of the signed text either way.
  req.headers = {{"Content-Type", mime}};
  req.body = http::Body::Bytes(FinishBody(param.etags));
  req.accept = {200};
  req.report = &report;

  // Only a vault host name that cannot be derived is reported here: every
  // other failure before a reply travels in the outcome alone.
  service::FinishRetMessage msg;
  service::ProxyReply reply;
  if (util::Error err = ControlRequest(param, req, nullptr, "mfinish status code ", report, msg, reply)) {
    out.session_id = reply.session_id;
    return err;
  }
  // The header is the service's word on the archive's ETag; the body's
  // copy stands only when the header is missing.
  const std::string header = reply.response.Header("Etag");
  if (!header.empty()) msg.etag = TrimQuotes(header);
  report.Infof("Finish ETag: %s\n", util::EscapeControl(msg.etag));
  report.Infof("Vault %s:\n", util::EscapeControl(msg.vault));
  report.Infof("Archive %s:\n", util::EscapeControl(msg.archive));
  report.Infof("ArchiveSize %d:\n", msg.archive_size);
  if (param.resume && store != nullptr) {
    // The upload is closed, whatever the engine makes of its ETag: the
    // record under the key it was written under is of no further use.
    (void)store->DeleteMputRecord(param.vault, param.archive, param.etag);
  }
  out = std::move(msg);
  return {};
}

}  // namespace transfer
