// The storage-proxy request pattern shared by every archive operation:
// vault host name, address of the proxy, signature, URL, headers, send through
// a client, and judge the reply by its status.
//
// Nothing here writes to the log: a request returns a ProxyReply whose error
// has the kind of the failure (kHttp with the status for a reply whose status
// is not accepted, kTransport when no reply came, kInvalidReply for a reply
// too large to keep, kLocal when nothing could be sent), with the reply's
// "X-SessionId" and the step where it stopped (ProxyStep), so that the caller
// reports the failure once, in its own words. The one line a request reports
// itself is its URL at debug level, through the reporter the caller hands it,
// attributed to the caller's source line. JudgeReply, for the usual handling
// of a reply body, reports the texts the caller hands it.
//
//   service::ProxyRequest req;
//   req.method = "DELETE";
//   req.vault = vault;
//   req.archive = archive;
//   req.accept = {204};
//   req.report = &report;
//   service::ProxyReply r = service::DoProxyRequest(req, cfg);
//   if (r.err.Kind() == util::ErrorKind::kHttp) {
//     service::DeleteArchiveRetMessage msg;
//     service::JudgeReply(report, r, {"decode error message error: ", "delete error reason: ",
//                                     "sessionid:"}, msg);
//   } else if (r.step == service::ProxyStep::kResolve) {
//     report.Error("DNS resolve error:", r.err);
//   }
//
// Thread safety: every function may be called from many threads at once;
// a ProxyRequest or ProxyReply belongs to one caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/jsondecode.h"
#include "http/client.h"
#include "service/signing.h"
#include "util/error.h"
#include "util/escape.h"
#include "util/report.h"

namespace service {

// The agent version and the User-Agent text of our requests.
inline constexpr const char* kVersion = "0.0.5";
inline constexpr const char* kUserAgent = "Zephlore Manager:0.0.5";

// Where a request stopped before a usable reply. A reply whose status is
// not accepted is not a step: every caller reads its body in its own way.
enum class ProxyStep {
  kNone,      // a reply came (accepted or not)
  kHostName,  // the vault host name could not be derived
  kResolve,   // proxy_host could not be resolved
  kSign,      // signing failed
  kCreate,    // the request could not be made (bad method, URL or header)
  kSend,      // no reply, or one too large to keep
};

// Where the requests for one vault go.
struct ProxyEndpoint {
  std::string host;     // the vault host name, sent as Host
  std::string address;  // the address the connection goes to
  int32_t port = 0;     // its port (see ResolveProxyEndpoint)
  bool tls = false;     // proxy_host begins with "https://": TLS to the proxy

  // address ":" port, the host part of a plain request's URL.
  std::string HostPort() const { return address + ":" + std::to_string(port); }
  // The name a TLS connection presents and verifies the certificate for:
  // the vault host name without a ":port" at its end.
  std::string ServerName() const;
};

// The port of a proxy_host that names none: config.Port, or 443 for an
// "https://" proxy_host when the file gave no port.
int32_t DefaultProxyPort(const config::Config& config);

// True when proxy_host asks for TLS (it begins with "https://").
bool ProxyUsesTls(const config::Config& config);

// One storage-proxy request.
struct ProxyRequest {
  std::string method = "GET";
  std::string vault;
  // The archive's key. The URL path is "/" + archive, percent-encoded
  // (EscapePath: "/" stays a separator, blanks, "?", "#", "%" and non-ASCII
  // bytes are escaped); "" gives "/" (the listing).
  std::string archive;
  // Query parameters, written in the standard form (sorted by name, "+" for
  // a blank); no "?" when empty. A key with an empty value is sent as "key=".
  QueryMap query;
  // Signing: with `authorization`, SignatureProxy over method, empty md5 and
  // date, `sign_content_type`, no extra headers and the resource
  // "/" + vault + "/" + archive (the query is never signed), sent as
  // "Authorization: Quorix <public_key>:<signature>". Without it (signed
  // download links carry their signature in `query`) nothing is signed.
  bool authorization = true;
  std::string sign_content_type;
  // Sends "User-Agent: " kUserAgent; otherwise no User-Agent of ours.
  bool user_agent = true;
  // Further headers, sent after Host, Authorization and User-Agent, in this
  // order ("Content-Type", "Range", ...). An empty value is sent empty.
  http::Headers headers;
  // The request body (none, bytes, or a stream of known length); a POST or
  // PUT without one declares a content length of 0.
  http::Body body;
  // Where the reply body goes (default: kept whole in the reply).
  http::ResponseSink sink;
  // Statuses that count as success; empty accepts every status (the caller
  // judges the body itself).
  std::vector<int> accept = {200};
  // The client. nullptr: a new time-out client with the three durations
  // below (defaults: 5 s to connect, 300 s per read or write stall).
  const http::Transport* client = nullptr;
  http::Duration dial_timeout = http::kDialTimeout;
  http::Duration read_timeout = http::kReadTimeout;
  http::Duration write_timeout = http::kWriteTimeout;
  // Where the URL is reported at debug level before sending; nullptr
  // reports nothing.
  util::Reporter* report = nullptr;
  // Abandons the request once it reads true (HttpRequest::cancel).
  const std::atomic<bool>* cancel = nullptr;
};

// The outcome of one request.
struct ProxyReply {
  // The failure; empty on success. kHttp with the status for a reply whose
  // status is not accepted, its text "<status> X-SessionId: <id>";
  // kTransport when no reply came ("Post \"http://...\": reason");
  // kInvalidReply for a reply too large to keep (it did arrive: asking again
  // would not make it smaller); kLocal when nothing could be sent (the host
  // name, the resolver, signing, a request that cannot be made, a refused TLS
  // certificate), with that step's text.
  util::Error err;
  // Where the request stopped (kNone on success and for a reply whose
  // status is not accepted).
  ProxyStep step = ProxyStep::kNone;
  // The HTTP status when a reply arrived; util::kStatusTransport (600) for a transport failure; 0
  // when nothing was sent. A reply whose body was too large to keep
  // (error kind kInvalidReply) keeps its HTTP status.
  int status = 0;
  // The reply's "X-SessionId" header ("" without a reply), with control
  // characters escaped (util::EscapeControl): it is only ever shown.
  std::string session_id;
  // The request URL ("" when the request stopped before it was built).
  std::string url;
  // The reply: status, headers ("Etag", "Content-Length", ...) and the body
  // unless the request's sink took it.
  http::HttpResponse response;

  bool Ok() const { return !err; }
  // True when the service answered: success, or a status not accepted.
  bool Answered() const { return !err || err.Kind() == util::ErrorKind::kHttp; }
};

// Derives the vault host name (VaultHostName) and resolves proxy_host
// through the DNS cache (QueryIPWithCache). A port below 1 (proxy_host names
// none) becomes config.Port, or for an "https://" proxy_host 443 unless the
// configuration file gave a port. Fills `out` and returns a reply that is
// Ok(), or returns the failure (kLocal) at step kHostName or kResolve.
ProxyReply ResolveProxyEndpoint(std::string_view vault, const config::Config& config, ProxyEndpoint& out);

// The outcome of one part of a multi-request transfer (a multipart upload's
// part, a ranged download's block) or of a whole phase of them. The status
// that log lines print is derived from the error: the HTTP status, 600 for a
// transport failure, -1 for a local failure or a reply that cannot be used;
// 200 for a part done (and for the workers' outcome of a phase), 0 for a
// phase that ended without a failed part (`done`).
struct PartOutcome {
  util::Error err;
  int64_t partnumber = 0;  // the part or block; 0 in a phase's outcome
  std::string sessionid;   // the reply's "X-SessionId" when the service answered (escaped)
  // A phase that ended without a failed part: 0, whatever the error of its
  // last progress recording.
  bool done = false;

  int Status() const { return done ? 0 : err ? err.Status(-1) : 200; }
};

// The request URL: "http://" address:port (for TLS "https://" the server
// name and port, the connection still going to the address), the escaped
// path, and "?" with the encoded query when there is one.
std::string ProxyURL(const ProxyEndpoint& endpoint, std::string_view archive, const QueryMap& query);

// Signs, builds, sends and judges `req` against an endpoint resolved before
// (ResolveProxyEndpoint): a failure is in the reply, with its step (signing,
// creating or sending), never a thrown error. The URL is reported at debug
// level to req.report with the caller's source line; nothing else is reported.
ProxyReply SendProxyRequest(const ProxyEndpoint& endpoint, const ProxyRequest& req, const config::Config& config,
                            std::source_location where = std::source_location::current());

// ResolveProxyEndpoint for req.vault, then SendProxyRequest.
ProxyReply DoProxyRequest(const ProxyRequest& req, const config::Config& config,
                          std::source_location where = std::source_location::current());

// Decodes a reply body as one JSON value (the first value of the body;
// what follows it is not read) into a reply record. Errors are the decoder's
// (kLocal); callers that treat them as an unusable reply say so.
template <class R>
util::Error DecodeReply(std::string_view body, R& record) {
  return util::json::DecodeFirst(body, record);
}

// The start of a reply body for a log line: at most kBodyStartBytes bytes
// (cut before a UTF-8 character that would not fit whole, "..." added when
// cut), control characters escaped.
inline constexpr size_t kBodyStartBytes = 200;
std::string BodyStart(std::string_view body);

// True when `v` is a JSON object with a non-null member whose key is
// "RetCode" without regard to letter case.
bool CarriesRetCode(const util::json::Value& v);

// True when `v` is a JSON object with more than one member whose key is
// "RetCode" without regard to letter case (null ones included): such a body
// says two things at once.
bool RepeatsRetCode(const util::json::Value& v);

// Decodes a reply whose JSON envelope decides the outcome (the gateway's
// replies, listing pages) into `record`. Fails with kInvalidReply when the
// body is not exactly one JSON value (blanks around it aside: bytes after it
// are refused) that decodes as the record, or when it decodes but carries no
// "RetCode" (an error page, a load balancer's own JSON) or carries it more
// than once: a reply that does not plainly say it succeeded has not. The
// error is the decoder's text, "reply without RetCode" or "reply with more
// than one RetCode", followed by " (status <N>, body: <BodyStart>)". A RetCode other
// than 0 is not judged here: the caller reports the service's message.
template <class R>
util::Error DecodeEnvelope(int status, std::string_view body, R& record) {
  util::json::Value v;
  util::Error err = util::json::Parse(body, v);
  if (!err) err = util::json::Decode(v, record);
  if (!err && !CarriesRetCode(v)) err = util::Error("reply without RetCode");
  if (!err && RepeatsRetCode(v)) err = util::Error("reply with more than one RetCode");
  if (!err) return {};
  return util::Error::InvalidReply(err.Message() + " (status " + std::to_string(status) + ", body: " + BodyStart(body) +
                                   ")");
}

// A reply that decoded with RetCode 0 counts only with a 2xx status: for any
// other status the error (kHttp) reads "reply with status <N> (body:
// <BodyStart>)". None for 2xx.
util::Error EnvelopeStatusError(int status, std::string_view body);

// The texts of the usual failure handling of a reply. Each is reported at
// error level as the first of two items (items are joined with one blank, so
// a text ending in a blank shows two).
struct ReplyTexts {
  std::string_view decode;   // before the decoder's error text
  std::string_view reason;   // before ErrMsg when RetCode is not 0
  std::string_view session;  // before the reply's X-SessionId, after the reason
};

// The usual handling of a reply body: decodes it into `record`; on a
// decoding failure reports texts.decode and the error; when it decodes with a
// RetCode other than 0 reports texts.reason with ErrMsg, then texts.session
// with the reply's X-SessionId. Returns true only when the body decoded with
// RetCode 0 (nothing reported then). ErrMsg is written with its control
// characters escaped.
template <class R>
bool JudgeReply(util::Reporter& report, const ProxyReply& reply, const ReplyTexts& texts, R& record) {
  if (util::Error err = DecodeReply(reply.response.body, record)) {
    report.Error(texts.decode, err);
    return false;
  }
  if (record.ret_code != 0) {
    report.Error(texts.reason, util::EscapeControl(record.err_msg));
    report.Error(texts.session, reply.session_id);
    return false;
  }
  return true;
}

}  // namespace service
