#include "service/proxy_request.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "service/endpoints.h"
#include "http/url.h"
#include "util/escape.h"
#include "util/format.h"

namespace service {

ProxyReply ResolveProxyEndpoint(std::string_view vault, const config::Config& config, ProxyEndpoint& out) {
  ProxyReply failed;
  ProxyEndpoint ep;
  if (util::Error e = VaultHostName(vault, config, ep.host)) {
    failed.err = util::Error::Local(e.Message());
    failed.step = ProxyStep::kHostName;
    return failed;
  }
  if (util::Error e = QueryIPWithCache(config.proxy_host, ep.address, ep.port)) {
    failed.err = util::Error::Local(e.Message());
    failed.step = ProxyStep::kResolve;
    return failed;
  }
  if (ep.port < 1) ep.port = DefaultProxyPort(config);
  ep.tls = ProxyUsesTls(config);
  out = std::move(ep);
  return failed;
}

bool ProxyUsesTls(const config::Config& config) { return config.proxy_host.starts_with("https://"); }

int32_t DefaultProxyPort(const config::Config& config) {
  return ProxyUsesTls(config) && !config.port_given ? 443 : config.port;
}

std::string ProxyEndpoint::ServerName() const {
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || colon + 1 == host.size()) return host;
  for (size_t i = colon + 1; i < host.size(); ++i) {
    if (host[i] < '0' || host[i] > '9') return host;
  }
  return host.substr(0, colon);
}

std::string ProxyURL(const ProxyEndpoint& endpoint, std::string_view archive, const QueryMap& query) {
  std::string path(1, '/');
  path.append(archive);
  // Over TLS the URL names the vault's host, so that the server name sent and
  // the certificate checked are the vault's; the connection still goes to
  // the resolved address (HttpRequest::connect_to).
  std::string url = endpoint.tls ? "https://" + endpoint.ServerName() + ":" + std::to_string(endpoint.port)
                                 : "http://" + endpoint.HostPort();
  url += http::EscapePath(path);
  std::string q = http::EncodeQuery(query);
  if (!q.empty()) url += "?" + q;
  return url;
}

ProxyReply SendProxyRequest(const ProxyEndpoint& endpoint, const ProxyRequest& req, const config::Config& config,
                            std::source_location where) {
  ProxyReply reply;

  http::HttpRequest http;
  http.method = req.method;
  // The Host header carries the vault's name while the connection goes to
  // the resolved address: the proxy finds the vault by it.
  http.headers.push_back({"Host", endpoint.host});
  if (req.authorization) {
    std::string signature;
    const std::string resource = "/" + req.vault + "/" + req.archive;
    if (util::Error err = SignatureProxy(req.method, "", "", req.sign_content_type, resource, config.private_key,
                                         HeaderMap{}, signature)) {
      reply.err = util::Error::Local(err.Message());
      reply.step = ProxyStep::kSign;
      return reply;
    }
    http.headers.push_back({"Authorization", "Quorix " + config.public_key + ":" + signature});
  }
  if (req.user_agent) http.headers.push_back({"User-Agent", kUserAgent});
  http.headers.insert(http.headers.end(), req.headers.begin(), req.headers.end());

  reply.url = ProxyURL(endpoint, req.archive, req.query);
  http.url = reply.url;
  if (req.report != nullptr && req.report->Wants(util::Severity::kDebug)) {
    req.report->Line(util::Severity::kDebug, where, reply.url);
  }
  http.body = req.body;
  http.sink = req.sink;
  http.cancel = req.cancel;
  if (endpoint.tls) {
    const bool v6 = endpoint.address.find(':') != std::string::npos;
    http.connect_to = (v6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" + std::to_string(endpoint.port);
  }

  // A time-out client carries this request's time-outs; its connection
  // comes from the run's pool like every other request's.
  std::unique_ptr<http::Client> own;
  const http::Transport* client = req.client;
  if (client == nullptr) {
    own = http::NewTimeoutClient(req.dial_timeout, req.read_timeout, req.write_timeout);
    client = own.get();
  }

  if (http::TransportError terr = client->Do(http, reply.response)) {
    // The transport's error has the kind: kLocal when nothing was sent,
    // kInvalidReply for a reply too large to keep, kTransport otherwise.
    reply.err = terr.err;
    if (terr.kind == http::TransportFailure::kInvalid) {
      // Rejected before a byte went out (a name or value that cannot be
      // sent, such as a vault name holding a line break).
      reply.step = ProxyStep::kCreate;
      reply.status = 0;
    } else if (terr.kind == http::TransportFailure::kUntrusted) {
      // The service's certificate was refused: the request never left, and
      // every attempt would meet the same certificate.
      reply.step = ProxyStep::kSend;
      reply.status = 0;
    } else if (terr.kind == http::TransportFailure::kTooLarge) {
      // The service answered, but with a body too large to keep: no usable
      // reply. Its status stays, so that a 200 is not retried as if the
      // connection had failed.
      reply.step = ProxyStep::kSend;
      reply.status = reply.response.status;
      reply.session_id = util::EscapeControl(reply.response.Header("X-SessionId"));
    } else {
      reply.step = ProxyStep::kSend;
      reply.status = util::kStatusTransport;
    }
    return reply;
  }

  reply.status = reply.response.status;
  reply.session_id = util::EscapeControl(reply.response.Header("X-SessionId"));
  if (!req.accept.empty() && std::find(req.accept.begin(), req.accept.end(), reply.status) == req.accept.end()) {
    reply.err = util::Error::Http(reply.status, util::Sprintf("%d X-SessionId: %s", reply.status, reply.session_id));
  }
  return reply;
}

ProxyReply DoProxyRequest(const ProxyRequest& req, const config::Config& config, std::source_location where) {
  ProxyEndpoint endpoint;
  if (ProxyReply failed = ResolveProxyEndpoint(req.vault, config, endpoint); !failed.Ok()) return failed;
  return SendProxyRequest(endpoint, req, config, where);
}

std::string BodyStart(std::string_view body) {
  if (body.size() <= kBodyStartBytes) return util::EscapeControl(body);
  // body[n] is the first byte left out; when it continues a character, cut
  // before that character's lead byte instead.
  size_t n = kBodyStartBytes;
  while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  return util::EscapeControl(body.substr(0, n)) + "...";
}

bool CarriesRetCode(const util::json::Value& v) {
  if (v.kind != util::json::Value::Kind::kObject) return false;
  for (const auto& [key, member] : v.members) {
    if (member.kind != util::json::Value::Kind::kNull && util::json::FoldKey(key) == "RETCODE") return true;
  }
  return false;
}

bool RepeatsRetCode(const util::json::Value& v) {
  if (v.kind != util::json::Value::Kind::kObject) return false;
  int seen = 0;
  for (const auto& member : v.members) {
    if (util::json::FoldKey(member.first) == "RETCODE" && ++seen > 1) return true;
  }
  return false;
}

util::Error EnvelopeStatusError(int status, std::string_view body) {
  if (status >= 200 && status <= 299) return {};
  return util::Error::Http(status, "reply with status " + std::to_string(status) + " (body: " + BodyStart(body) + ")");
}

}  // namespace service
