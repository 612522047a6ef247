// The API-gateway request of the vault commands.
//
// Thread safety: safe from any thread.
#pragma once

#include <string>

#include "config/config.h"
#include "http/client.h"
#include "service/proxy_request.h"
#include "service/signing.h"
#include "util/error.h"

namespace service {

// Signs `query` with GenApiUrl (which adds PublicKey and Signature to it)
// and sends it as a GET with our User-Agent, redirects followed (at most
// 10), into `resp` whatever the reply's status. The request fails as a
// transport failure when connecting takes longer than kDialTimeout or when
// nothing moves for `stall` (nothing sent, no reply headers after the
// request, no body bytes). Returns the URL-building or transport error, to
// be logged after the command's prefix.
util::Error GatewayGet(const config::Config& config, service::QueryMap& query, http::HttpResponse& resp,
                       http::Duration stall = http::kReadTimeout);

// GatewayGet, then the reply into `record`. Returns an error, to be logged
// after the command's prefix, when the request failed, when the body does not
// decode or carries no "RetCode", or when RetCode is 0 but the HTTP status is
// not 2xx (service::DecodeEnvelope, service::EnvelopeStatusError). With no
// error, a RetCode other than 0 is the service's refusal, which the caller
// reports with the record's ErrMsg.
template <class R>
util::Error GatewayRequest(const config::Config& config, service::QueryMap& query, R& record,
                           http::Duration stall = http::kReadTimeout) {
  http::HttpResponse resp;
  if (util::Error err = GatewayGet(config, query, resp, stall)) return err;
  if (util::Error err = service::DecodeEnvelope(resp.status, resp.body, record)) return err;
  if (record.ret_code == 0) return service::EnvelopeStatusError(resp.status, resp.body);
  return {};
}

}  // namespace service
