// Request signing for the two kinds of service endpoint.
//
// Storage-proxy requests carry an HMAC-SHA1 signature over a canonical text
// of the request (SignatureProxy); API-gateway requests carry all their
// parameters in the query plus a SHA-1 digest of the sorted parameters and
// the private key (SignatureApiGateway, GenApiUrl). Every text is hashed as
// the bytes given: nothing is normalised or escaped before hashing.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace service {

// Header name -> value, as handed to SignatureProxy.
using HeaderMap = std::map<std::string, std::string>;
// Query parameter name -> value; std::map keeps names in byte order.
using QueryMap = std::map<std::string, std::string>;

// The canonical header text: for every header its lower-case name, ":",
// its value with leading and trailing blanks (ASCII white space) removed,
// and "\n", sorted by lower-case name in byte order. "" for an empty map.
std::string CanonicalizedQuorixHeaders(const HeaderMap& headers);

// Signs a storage-proxy request. The signed text is
//   method "\n" md5 "\n" mime_type "\n" date "\n" CanonicalizedQuorixHeaders(headers) resource
// (the content type stands before the date); the signature is the standard
// base64 of its HMAC-SHA1 under the bytes of private_key: 28 characters,
// ending in one "=", stored in `signature`. Fails (kLocal) only when the
// digest cannot be computed; `signature` is then unchanged.
util::Error SignatureProxy(std::string_view method, std::string_view md5, std::string_view date,
                           std::string_view mime_type, std::string_view resource, std::string_view private_key,
                           const HeaderMap& headers, std::string& signature);

// The API-gateway digest: SHA-1, as 40 lower-case hex digits, of every
// name immediately followed by its value, names in byte order, then
// config.PrivateKey.
std::string SignatureApiGateway(const config::Config& config, const QueryMap& query);

// Builds a signed API-gateway request URL into `url`. Sets query["PublicKey"]
// to config.PublicKey (the caller's map is changed), then signs. The base is
// config.api_host as it is when it begins with "http://" or "https://", else
// "http://" + api_host; a "/" is appended to its path. The result is
// scheme "://" host escaped-path "?" EncodeQuery(query + Signature).
// Fails (kLocal, http::ParseUrl's message) only when the base does not parse
// as a URL; `query` has been changed even then.
util::Error GenApiUrl(const config::Config& config, QueryMap& query, std::string& url);

}  // namespace service
