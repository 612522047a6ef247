// The storage-proxy request pattern shared by every archive operation:
// vault host name, address of the proxy, signature, URL, headers, send through
// a client, and judge the reply by its status.
//
// The pattern logs nothing at error level: it returns a ProxyReply that says
// where a request stopped (ProxyStep), with the error, the status number and
// the reply's "X-SessionId", so each caller logs its own texts. The one line
// it writes itself is the request URL at debug level, attributed to the
// caller's source line.
//
//   service::ProxyRequest req;
//   req.method = "DELETE";
//   req.vault = vault;
//   req.archive = archive;
//   req.accept = {204};
//   service::ProxyReply r = service::DoProxyRequest(req, cfg);
//   if (r.failed == service::ProxyStep::Status) {
//     service::DeleteArchiveRetMessage msg;
//     service::JudgeReply(r, {"decode error message error: ", "delete error reason: ",
//                             "sessionid:"}, msg);
//   }
//
// Thread safety: every function may be called from many threads at once;
// a ProxyRequest or ProxyReply belongs to one caller.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config.h"
#include "cli/jsondecode.h"
#include "logging/logext.h"
#include "service/client.h"
#include "service/signing.h"
#include "util/error.h"

namespace service {

// The agent version and the User-Agent text of our requests.
inline constexpr const char* VERSION = "0.0.5";
inline constexpr const char* UserAgent = "Zephlore Manager:0.0.5";

// Where a request stopped.
enum class ProxyStep {
  None,      // a reply arrived with an accepted status
  HostName,  // the vault host name could not be derived; nothing sent
  Resolve,   // proxy_host could not be resolved; nothing sent
  Sign,      // signing failed; nothing sent
  Create,    // the request could not be made (malformed URL, method or header text); nothing sent
  Send,      // connecting, sending or receiving failed or timed out
  Status,    // a reply arrived with a status that is not accepted
};

// Where the requests for one vault go.
struct ProxyEndpoint {
  std::string host;     // the vault host name, sent as Host
  std::string address;  // the address the connection goes to
  int32_t port = 0;     // its port; the configured port when proxy_host names none

  // address ":" port, the host part of the request URL.
  std::string HostPort() const { return address + ":" + std::to_string(port); }
};

// Derives the vault host name (PeltoHostByVault) and resolves proxy_host
// through the DNS cache (QueryIPWithCache); a port below 1 becomes
// config.Port. Returns ProxyStep::None and fills `out`, or the failed step
// (HostName or Resolve) with its error in `err`.
ProxyStep ResolveProxyEndpoint(std::string_view vault, const cli::Config& config, ProxyEndpoint& out,
                               util::Error& err);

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
  // Sends "User-Agent: " UserAgent; otherwise no User-Agent of ours.
  bool user_agent = true;
  // Further headers, sent after Host, Authorization and User-Agent, in this
  // order ("Content-Type", "Range", ...). An empty value is sent empty.
  Headers headers;
  // The request body (none, bytes, or a stream of known length); a POST or
  // PUT without one declares a content length of 0.
  Body body;
  // Where the reply body goes (default: kept whole in the reply).
  ResponseSink sink;
  // Statuses that count as success; empty accepts every status (the caller
  // judges the body itself).
  std::vector<int> accept = {200};
  // The client. nullptr: a new time-out client with the three durations
  // below (defaults: 5 s to connect, 300 s per read or write stall).
  const Transport* client = nullptr;
  Duration dial_timeout = DIAL_TIMEOUT;
  Duration read_timeout = READ_TIMEOUT;
  Duration write_timeout = WRITE_TIMEOUT;
  // Log the URL at debug level before sending.
  bool log_url = true;
};

// The outcome of one request.
struct ProxyReply {
  ProxyStep failed = ProxyStep::None;
  // The failure's error: the host-name, resolver, signing or transport text
  // ("Post \"http://...\": reason" for the last), or for ProxyStep::Status
  // "<status> X-SessionId: <id>". Empty on success.
  util::Error err;
  // The HTTP status when a reply arrived; 600 for a transport failure; 0
  // when nothing was sent.
  int status = 0;
  // The reply's "X-SessionId" header ("" without a reply).
  std::string session_id;
  // The request URL ("" when the request stopped before it was built).
  std::string url;
  // The reply: status, headers ("Etag", "Content-Length", ...) and the body
  // unless the request's sink took it.
  HttpResponse response;

  bool ok() const { return failed == ProxyStep::None; }
  // True when the service answered (ProxyStep::None or Status).
  bool answered() const { return failed == ProxyStep::None || failed == ProxyStep::Status; }
};

// The request URL: "http://" host:port, the escaped path, and "?" with the
// encoded query when there is one.
std::string ProxyURL(const ProxyEndpoint& endpoint, std::string_view archive, const QueryMap& query);

// Signs, builds, sends and judges `req` against an endpoint resolved before
// (ResolveProxyEndpoint). The URL is logged at debug level with the caller's
// source line. Never logs at any other level.
ProxyReply SendProxyRequest(const ProxyEndpoint& endpoint, const ProxyRequest& req, const cli::Config& config,
                            std::source_location where = std::source_location::current());

// ResolveProxyEndpoint for req.vault, then SendProxyRequest.
ProxyReply DoProxyRequest(const ProxyRequest& req, const cli::Config& config,
                          std::source_location where = std::source_location::current());

// Decodes a reply body as one JSON value (the first value of the body;
// what follows it is not read) into a reply record.
template <class R>
util::Error DecodeReply(std::string_view body, R& record) {
  return cli::json::DecodeFirst(body, record);
}

// The texts of the usual failure handling of a reply. Each is logged at
// error level as the first of two items (the logger joins items with one
// blank, so a text ending in a blank shows two).
struct ReplyTexts {
  std::string_view decode;   // before the decoder's error text
  std::string_view reason;   // before ErrMsg when RetCode is not 0
  std::string_view session;  // before the reply's X-SessionId, after the reason
};

// The usual handling of a reply body: decodes it into `record`; on a
// decoding failure logs texts.decode and the error; when it decodes with a
// RetCode other than 0 logs texts.reason with ErrMsg, then texts.session with
// the reply's X-SessionId. Returns true only when the body decoded with
// RetCode 0 (nothing logged then).
template <class R>
bool JudgeReply(const ProxyReply& reply, const ReplyTexts& texts, R& record) {
  if (util::Error err = DecodeReply(reply.response.body, record)) {
    logging::Error(texts.decode, err);
    return false;
  }
  if (record.RetCode != 0) {
    logging::Error(texts.reason, record.ErrMsg);
    logging::Error(texts.session, reply.session_id);
    return false;
  }
  return true;
}

}  // namespace service
