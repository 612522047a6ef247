#include "commands/vault_request.h"

#include "service/client.h"
#include "service/proxy_request.h"

namespace commands {

util::Error gatewayGet(const cli::Config& config, service::QueryMap& query, std::string& body) {
  service::HttpRequest req;
  if (util::Error err = service::GenApiUrl(config, query, req.url)) return err;
  req.method = "GET";
  req.headers.push_back({"User-Agent", service::UserAgent});
  service::HttpResponse resp;
  // The gateway's answer is judged by its body alone: the status is not
  // looked at.
  if (service::TransportError terr = service::SharedClient().Do(req, resp)) return terr.err;
  body = std::move(resp.body);
  return {};
}

}  // namespace commands
