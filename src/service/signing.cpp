/*
 * Turns request fields into signatures and, for the gateway, into a finished URL. The storage path
 * flattens the headers into sorted lines, sets them between the date and the resource, and hands
 * back the MAC as text. The gateway path must put the public key into the query before hashing it,
 * and escapes names and values only afterwards, while building the URL.
 */
#include "service/signing.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "http/url.h"
#include "platform/digest.h"
#include "util/base64.h"
#include "util/strings.h"

namespace service {
namespace {}  // namespace

std::string CanonicalizedQuorixHeaders(const HeaderMap& headers) {
  std::vector<std::pair<std::string, std::string_view>> lines;
  lines.reserve(headers.size());
  // The map orders names by their original case, so "X-B" comes before "x-a"; lower-casing first
  // and sorting again puts "x-a" ahead.
  for (const auto& [name, value] : headers)
    lines.emplace_back(util::LowerAscii(name), util::Trim(value, util::kSpaces));
  // Stable: two names equal apart from case keep the map's order.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : lines) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }
  return out;
}

util::Error SignatureProxy(std::string_view method, std::string_view md5, std::string_view date,
                           std::string_view mime_type, std::string_view resource, std::string_view private_key,
                           const HeaderMap& headers, std::string& signature) {
  std::string text;
  text.reserve(method.size() + md5.size() + mime_type.size() + date.size() + resource.size() + 4);
  text.append(method).append("\n");
  text.append(md5).append("\n");
  text.append(mime_type).append("\n");
  text.append(date).append("\n");
  text.append(CanonicalizedQuorixHeaders(headers));
  text.append(resource);

  const std::string mac = platform::HmacSha1(private_key, text);
  if (mac.empty()) return util::Error("HMAC-SHA1 failed");
  signature = util::Base64Std(mac);
  return {};
}

std::string SignatureApiGateway(const config::Config& config, const QueryMap& query) {
  std::string text;
  for (const auto& [name, value] : query) {
    // Nothing separates the pairs: {a=1, b=2} is hashed as "a1b2" followed by the private key.
    text += name;
    text += value;
  }
  text += config.private_key;
  const std::string digest = platform::Sha1Sum(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (char c : digest) {
    // Through unsigned char, byte 0xAB gives 10 and 11, hence "ab"; a signed char could be
    // negative and index before the table.
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

util::Error GenApiUrl(const config::Config& config, QueryMap& query, std::string& url) {
  query["PublicKey"] = config.public_key;

  // A base that already names its scheme is used as it is; "https://" is
  // honoured too, so that a TLS gateway does not become "http://https://...".
  std::string base = config.api_host;
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "http://" + base;
  http::ParsedUrl parsed;
  if (util::Error err = http::ParseUrl(base, parsed)) return err;
  parsed.path += '/';

  // Signed over the map as it stands, Signature itself excluded.
  QueryMap full = query;
  // Signature goes into the copy, so the caller can reuse `query` for another call without an old
  // signature being hashed in.
  full["Signature"] = SignatureApiGateway(config, query);

  url = parsed.scheme + "://" + parsed.host + http::EscapePath(parsed.path) + "?" + http::EncodeQuery(full);
  return {};
}

}  // namespace service
