/*
 * Decides whether a request was signed by a known account, for the storage proxy and for the API
 * gateway. Both checks follow the same path: take the public key and signature out of the request,
 * look up the private key, recompute the signature from the request's own contents and compare the
 * two. Each refusal returns at once with ok still false and a message, and only the last step sets
 * ok and public_key. The signing helpers sort their input, so the order in which headers or
 * parameters arrive does not change the result.
 */
#include "auth.h"
#include "util/strings.h"
#include "util/base64.h"

#include <algorithm>

namespace emu {

Accounts::Accounts(const std::vector<Account>& accounts) {
  // When a public key is listed twice, the later account's private key replaces the earlier one.
  for (const auto& a : accounts) keys_[a.public_key] = a.private_key;
}

const std::string* Accounts::PrivateKey(const std::string& public_key) const {
  auto it = keys_.find(public_key);
  // The pointer refers into keys_, so it must not outlive this object.
  return it == keys_.end() ? nullptr : &it->second;
}

std::string HeaderValue(const HeaderList& headers, const std::string& name) {
  for (const auto& h : headers)
    if (h.first == name) return h.second;
  return "";
}

// Tells an empty header from an absent one, which HeaderValue cannot. VerifyProxy relies on this:
// an empty Authorization header is refused as malformed instead of falling through to the query
// form.
bool HasHeader(const HeaderList& headers, const std::string& name) {
  for (const auto& h : headers)
    if (h.first == name) return true;
  return false;
}

namespace {

// Shows a signed text on one line in an error message.
std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

std::string ProxyStringToSign(const std::string& method, const std::string& md5, const std::string& content_type,
                              const std::string& date, const HeaderList& headers, const std::string& resource) {
  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& h : headers)
    if (h.first.rfind("x-quorix-", 0) == 0) canon.emplace_back(h.first, std::string(util::Trim(h.second)));
  // Pairs sort by name, then value, so repeated headers also get a fixed order.
  std::sort(canon.begin(), canon.end());
  // An empty field keeps its newline: a GET without the three optional values starts
  // "GET\n\n\n\n".
  std::string text = method + "\n" + md5 + "\n" + content_type + "\n" + date + "\n";
  for (const auto& c : canon) text += c.first + ":" + c.second + "\n";
  return text + resource;
}

std::string ProxySignature(const std::string& private_key, const std::string& text) {
  std::string mac = HmacSha1Raw(private_key, text);
  return util::Base64Std(mac);
}

AuthResult VerifyProxy(const Accounts& accounts, const std::string& method, const HeaderList& headers,
                       const QueryParams& query, const std::string& resource, bool query_form_allowed, int64_t now) {
  AuthResult r;
  std::string public_key, signature;
  if (HasHeader(headers, "authorization")) {
    std::string auth(util::Trim(HeaderValue(headers, "authorization")));
    const std::string scheme = "Quorix ";
    // Base64 contains no colon, so the last one ends the key. In "Quorix AB:xyz=" it is at index 9
    // and the scheme takes 7 characters, leaving a key of length 2.
    auto colon = auth.rfind(':');
    if (auth.rfind(scheme, 0) != 0 || colon == std::string::npos || colon < scheme.size()) {
      r.message = "malformed Authorization header: expected \"Quorix PUBLICKEY:SIGNATURE\"";
      return r;
    }
    public_key = auth.substr(scheme.size(), colon - scheme.size());
    signature = auth.substr(colon + 1);
  } else if (QueryGet(query, "Signature") || QueryGet(query, "QuorixPublicKey")) {
    if (!query_form_allowed) {
      r.message = "a signature in the query is accepted only for downloads; send an Authorization header";
      return r;
    }
    const std::string* pk = QueryGet(query, "QuorixPublicKey");
    const std::string* sig = QueryGet(query, "Signature");
    // Either parameter alone leads into this branch, so a half-signed query gets this message
    // rather than "not signed".
    if (!pk || !sig) {
      r.message = "the signed query needs both QuorixPublicKey and Signature";
      return r;
    }
    public_key = *pk;
    signature = *sig;
    if (const std::string* exp = QueryGet(query, "Expires")) {
      auto when = ParseInt64(*exp);
      if (!when) {
        r.message = "invalid Expires value [" + *exp + "]: expected Unix seconds";
        return r;
      }
      // The limit is inclusive: with now at 1000, Expires 1000 passes and 999 is refused.
      if (*when < now) {
        r.message =
            "the signed URL has expired: Expires " + *exp + " is before the current time " + std::to_string(now);
        return r;
      }
    }
  } else {
    r.message = "the request is not signed: send \"Authorization: Quorix PUBLICKEY:SIGNATURE\"";
    return r;
  }
  const std::string* key = accounts.PrivateKey(public_key);
  if (!key) {
    r.message = "unknown public key [" + public_key + "]";
    return r;
  }
  std::string text =
      ProxyStringToSign(method, HeaderValue(headers, "content-md5"), HeaderValue(headers, "content-type"),
                        HeaderValue(headers, "date"), headers, resource);
  if (!EqualConstantTime(ProxySignature(*key, text), signature)) {
    r.message = "signature does not match; the text to sign was \"" + Printable(text) + "\"";
    return r;
  }
  r.ok = true;
  r.public_key = public_key;
  return r;
}

std::string GatewaySignature(const QueryParams& params, const std::string& private_key) {
  std::vector<std::pair<std::string, std::string>> sorted;
  // The signature cannot cover itself; PublicKey stays in the digest.
  for (const auto& p : params)
    if (p.first != "Signature") sorted.push_back(p);
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  // With b=2, a=1 and private key K, the hashed text is "a1b2K".
  for (const auto& p : sorted) text += p.first + p.second;
  text += private_key;
  std::string md = Sha1Raw(text);
  return util::HexLower(md);
}

AuthResult VerifyGateway(const Accounts& accounts, const QueryParams& query) {
  AuthResult r;
  const std::string* pk = QueryGet(query, "PublicKey");
  const std::string* sig = QueryGet(query, "Signature");
  if (!pk || !sig) {
    r.message = "the request is not signed: PublicKey and Signature are required";
    return r;
  }
  const std::string* key = accounts.PrivateKey(*pk);
  if (!key) {
    r.message = "unknown public key [" + *pk + "]";
    return r;
  }
  // GatewaySignature yields lower-case hex, so lowering the sent value lets upper-case digits
  // match too.
  if (!EqualConstantTime(GatewaySignature(query, *key), util::LowerAscii(*sig))) {
    r.message = "signature does not match the request's parameters";
    return r;
  }
  r.ok = true;
  r.public_key = *pk;
  return r;
}

}  // namespace emu
