#include "service/proxy_request.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "service/endpoints.h"
#include "service/url.h"
#include "util/format.h"

namespace service {

ProxyStep ResolveProxyEndpoint(std::string_view vault, const cli::Config& config, ProxyEndpoint& out,
                               util::Error& err) {
  ProxyEndpoint ep;
  if (util::Error e = PeltoHostByVault(vault, config, ep.host)) {
    err = e;
    return ProxyStep::HostName;
  }
  if (util::Error e = QueryIPWithCache(config.ProxyHost, ep.address, ep.port)) {
    err = e;
    return ProxyStep::Resolve;
  }
  if (ep.port < 1) ep.port = config.Port;
  out = std::move(ep);
  err = util::Error();
  return ProxyStep::None;
}

std::string ProxyURL(const ProxyEndpoint& endpoint, std::string_view archive, const QueryMap& query) {
  std::string path(1, '/');
  path.append(archive);
  std::string url = "http://" + endpoint.HostPort() + EscapePath(path);
  std::string q = EncodeQuery(query);
  if (!q.empty()) url += "?" + q;
  return url;
}

ProxyReply SendProxyRequest(const ProxyEndpoint& endpoint, const ProxyRequest& req, const cli::Config& config,
                            std::source_location where) {
  ProxyReply reply;

  HttpRequest http;
  http.method = req.method;
  // The Host header carries the vault's name while the connection goes to
  // the resolved address: the proxy finds the vault by it.
  http.headers.push_back({"Host", endpoint.host});
  if (req.authorization) {
    std::string signature;
    const std::string resource = "/" + req.vault + "/" + req.archive;
    if (util::Error err = SignatureProxy(req.method, "", "", req.sign_content_type, resource, config.PrivateKey,
                                         HeaderMap{}, signature)) {
      reply.failed = ProxyStep::Sign;
      reply.err = err;
      return reply;
    }
    http.headers.push_back({"Authorization", "Quorix " + config.PublicKey + ":" + signature});
  }
  if (req.user_agent) http.headers.push_back({"User-Agent", UserAgent});
  http.headers.insert(http.headers.end(), req.headers.begin(), req.headers.end());

  reply.url = ProxyURL(endpoint, req.archive, req.query);
  http.url = reply.url;
  if (req.log_url && logging::Std().Level() < logging::LevelInfo) {
    (void)logging::Std().Output("", logging::LevelDebug, where, reply.url);
  }
  http.body = req.body;
  http.sink = req.sink;

  // A time-out client lives for this request only, as a fresh connection
  // per request is part of its contract.
  std::unique_ptr<Client> own;
  const Transport* client = req.client;
  if (client == nullptr) {
    own = NewTimeoutClient(req.dial_timeout, req.read_timeout, req.write_timeout);
    client = own.get();
  }

  if (TransportError terr = client->Do(http, reply.response)) {
    if (terr.kind == TransportFailure::Invalid) {
      // Rejected before a byte went out (a name or value that cannot be
      // sent, such as a vault name holding a line break).
      reply.failed = ProxyStep::Create;
      reply.status = 0;
    } else {
      reply.failed = ProxyStep::Send;
      reply.status = 600;
    }
    reply.err = terr.err;
    return reply;
  }

  reply.status = reply.response.status;
  reply.session_id = reply.response.header("X-SessionId");
  if (!req.accept.empty() && std::find(req.accept.begin(), req.accept.end(), reply.status) == req.accept.end()) {
    reply.failed = ProxyStep::Status;
    reply.err = util::Error(util::Sprintf("%d X-SessionId: %s", reply.status, reply.session_id));
  }
  return reply;
}

ProxyReply DoProxyRequest(const ProxyRequest& req, const cli::Config& config, std::source_location where) {
  ProxyEndpoint endpoint;
  util::Error err;
  if (ProxyStep step = ResolveProxyEndpoint(req.vault, config, endpoint, err); step != ProxyStep::None) {
    ProxyReply reply;
    reply.failed = step;
    reply.err = err;
    return reply;
  }
  return SendProxyRequest(endpoint, req, config, where);
}

}  // namespace service
