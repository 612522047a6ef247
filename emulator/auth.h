// Signature checks of both endpoints.
//
// Storage proxy: the client signs, with its private key as the HMAC-SHA1 key,
//   method "\n" content-md5 "\n" content-type "\n" date "\n"
//   canonical-headers resource
// where the resource is "/" + vault + "/" + archive (names unescaped) and the
// canonical headers are the request's "x-quorix-" headers, lower-cased,
// trimmed, sorted, each written "name:value\n". The 28-character base64 result
// travels in "Authorization: Quorix PUBKEY:SIGNATURE" or, for GET and HEAD, in
// the query as QuorixPublicKey / Signature, optionally with an unsigned
// Expires (Unix seconds).
//
// API gateway: SHA-1 of every query parameter but Signature, sorted by name,
// written name directly followed by value, then the private key; 40 lower-case
// hex digits in the Signature parameter, with the account's PublicKey.
//
// All functions are pure and thread safe; comparisons take constant time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codec.h"
#include "options.h"

namespace emu {

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // lower-case names

class Accounts {
 public:
  explicit Accounts(const std::vector<Account>& accounts);
  // The private key of `public_key`, or nullptr when no such account exists.
  const std::string* PrivateKey(const std::string& public_key) const;

 private:
  std::map<std::string, std::string> keys_;
};

struct AuthResult {
  bool ok = false;
  std::string public_key;  // the account that signed, when ok
  std::string message;     // why the request was refused, when not ok
};

// The text a storage-proxy request signs.
std::string ProxyStringToSign(const std::string& method, const std::string& md5, const std::string& content_type,
                              const std::string& date, const HeaderList& headers, const std::string& resource);

// The storage-proxy signature of `text` under `private_key`.
std::string ProxySignature(const std::string& private_key, const std::string& text);

// Checks a storage-proxy request. `query_form_allowed` admits the query form
// (downloads); `now` is the current Unix time for the Expires check.
AuthResult VerifyProxy(const Accounts& accounts, const std::string& method, const HeaderList& headers,
                       const QueryParams& query, const std::string& resource, bool query_form_allowed, int64_t now);

// The gateway digest of `params` (Signature excluded) under `private_key`.
std::string GatewaySignature(const QueryParams& params, const std::string& private_key);

// Checks a gateway request's PublicKey and Signature parameters.
AuthResult VerifyGateway(const Accounts& accounts, const QueryParams& query);

// First value of header `name` (lower case) or "" when absent.
std::string HeaderValue(const HeaderList& headers, const std::string& name);
bool HasHeader(const HeaderList& headers, const std::string& name);

}  // namespace emu
