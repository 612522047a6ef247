#include "service/vault_request.h"

namespace service {

util::Error GatewayGet(const config::Config& config, service::QueryMap& query, http::HttpResponse& resp,
                       http::Duration stall) {
  http::HttpRequest req;
  if (util::Error err = service::GenApiUrl(config, query, req.url)) return err;
  req.method = "GET";
  req.headers.push_back({"User-Agent", service::kUserAgent});
  // One request per run: a client of its own, with the stall time-outs of
  // every other request, so that a gateway that accepts the connection and
  // never answers cannot hold the command for ever.
  http::ClientOptions o;
  o.connect_timeout = http::kDialTimeout;
  o.read_timeout = stall;
  o.write_timeout = stall;
  o.max_redirects = 10;
  http::Client client(o);
  if (http::TransportError terr = client.Do(req, resp)) return terr.err;
  return {};
}

}  // namespace service
