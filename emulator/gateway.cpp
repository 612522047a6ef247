// API gateway: CreateVault, DeleteVault and DescribeVault.
//
// The gateway answers every decodable request with status 200 and puts the
// outcome in RetCode/Message (clients go by RetCode); only a request whose
// signature fails, or that names another account's vault, gets 403. A vault
// belongs to the account that created it: DescribeVault lists only the
// caller's vaults.
#include <algorithm>
#include <set>

#include "service.h"

namespace emu {

using Json = nlohmann::json;

std::string NotOwnerMessage(const std::string& name) { return "vault [" + name + "] belongs to another account"; }

// Returns an empty string for a usable name, otherwise the reason for refusal. "a-1" passes; "A1",
// "-a" and a name of 64 characters do not.
std::string CheckVaultName(const std::string& name) {
  if (name.empty()) return "vault name must not be empty";
  if (name.size() > 63) return "vault name must be at most 63 characters long";
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return "vault name [" + name +
             "] may hold only lower-case letters, digits and \"-\" (it becomes a host name label)";
  }
  // front() and back() need a non-empty string, which the first test guarantees.
  if (name.front() == '-' || name.back() == '-') return "vault name [" + name + "] must not begin or end with \"-\"";
  return "";
}

namespace {

Json VaultJson(const VaultRecord& v) {
  return {{"VaultName", v.name}, {"VaultId", v.id}, {"CreateTime", v.created}, {"ModifyTime", v.modified}};
}

// Takes the body by value so that the session id can be added without changing the caller's
// object.
void Reply(Exchange& ex, Json body) {
  body["SessionId"] = ex.SessionId();
  ex.Send(200, JsonText(body));
}

void ReplyError(Exchange& ex, int retcode, const std::string& message) {
  ex.Send(200, GatewayEnvelope(retcode, message, ex.SessionId()));
}

void RefuseNotOwner(Exchange& ex, const std::string& vault) {
  ex.Send(403, GatewayEnvelope(kRetNotOwner, NotOwnerMessage(vault), ex.SessionId()));
}

void CreateVault(Context& ctx, Exchange& ex, const QueryParams& query, const std::string& owner,
                 const std::string* vault) {
  if (!vault || vault->empty()) return ReplyError(ex, kRetBadRequest, "parameter VaultName is required");
  if (auto why = CheckVaultName(*vault); !why.empty()) return ReplyError(ex, kRetBadRequest, why);
  const std::string* type = QueryGet(query, "Type");
  VaultRecord v;
  auto r = ctx.store.CreateVault(owner, *vault, type ? *type : "", v);
  // Only a name already taken has its own code; every other store failure is reported as internal.
  if (!r.Ok()) return ReplyError(ex, r.code == StoreCode::kExists ? kRetExists : kRetInternal, r.message);
  Json body = VaultJson(v);
  body["RetCode"] = 0;
  body["Message"] = "";
  Reply(ex, body);
}

// Looks the vault up first to learn its owner, so another account's request is refused before
// anything is deleted. Any failure of that lookup is reported as kRetNoVault.
void DeleteVault(Context& ctx, Exchange& ex, const std::string& owner, const std::string* vault) {
  if (!vault || vault->empty()) return ReplyError(ex, kRetBadRequest, "parameter VaultName is required");
  VaultRecord v;
  auto r = ctx.store.GetVault(*vault, v);
  if (!r.Ok()) return ReplyError(ex, kRetNoVault, r.message);
  if (!v.UsableBy(owner)) return RefuseNotOwner(ex, *vault);
  r = ctx.store.DeleteVault(*vault);
  if (!r.Ok()) {
    // The lookup and the deletion are separate store calls, so kNotFound is mapped here as well.
    int code = r.code == StoreCode::kNotFound   ? kRetNoVault
               : r.code == StoreCode::kNotEmpty ? kRetNotEmpty
               : r.code == StoreCode::kConflict ? kRetConflict
                                                : kRetInternal;
    return ReplyError(ex, code, r.message);
  }
  // nlohmann reads a braced list as an object when each element is a two-element list starting
  // with a string.
  Reply(ex, {{"RetCode", 0}, {"Message", ""}});
}

// One vault by name, or a page of the caller's vaults (Offset, Limit).
void DescribeVault(Context& ctx, Exchange& ex, const QueryParams& query, const std::string& owner,
                   const std::string* vault) {
  // Starts as an explicit array so that a page without vaults is sent as [] rather than null.
  Json set = Json::array();
  // An empty VaultName counts as absent and lists vaults, whereas CreateVault and DeleteVault
  // refuse it.
  if (vault && !vault->empty()) {
    VaultRecord v;
    auto r = ctx.store.GetVault(*vault, v);
    if (!r.Ok()) return ReplyError(ex, kRetNoVault, "vault [" + *vault + "] not found");
    if (!v.UsableBy(owner)) return RefuseNotOwner(ex, *vault);
    set.push_back(VaultJson(v));
  } else {
    int64_t offset = 0, limit = 20;
    if (const std::string* s = QueryGet(query, "Offset")) {
      auto n = ParseInt64(*s);
      // ParseInt64 gives nullopt for an empty text, "+5" or an overflow, so these are refused like
      // a negative number.
      if (!n || *n < 0)
        return ReplyError(ex, kRetBadRequest, "Offset must be a whole number of 0 or more, got [" + *s + "]");
      offset = *n;
    }
    if (const std::string* s = QueryGet(query, "Limit")) {
      auto n = ParseInt64(*s);
      if (!n || *n < 0)
        return ReplyError(ex, kRetBadRequest, "Limit must be a whole number of 0 or more, got [" + *s + "]");
      // Limit=0 keeps 20, Limit=50 gives 50 and Limit=-1 was refused above; no upper bound is
      // applied here.
      if (*n > 0) limit = *n;  // 0 asks for the default page size
    }
    for (const auto& v : ctx.store.ListVaults(owner, offset, limit)) set.push_back(VaultJson(v));
  }
  Reply(ex, {{"RetCode", 0}, {"Message", ""}, {"DataSet", set}});
}

}  // namespace

// Checks run in a fixed order: method, query decoding, repeated names, signature, then Action. A
// request with both a bad signature and an unknown action therefore gets the 403. The account the
// signature check yields is passed to the handlers as the owner.
void HandleGateway(Context& ctx, Exchange& ex) {
  const Request& req = ex.Req();
  if (req.method != "GET") {
    ex.Send(405, GatewayEnvelope(kRetMethod, "the API gateway accepts only GET requests", ex.SessionId()),
            {{"Allow", "GET"}});
    return;
  }
  auto query = ParseQuery(req.query);
  if (!query) {
    ReplyError(ex, kRetBadRequest, "malformed query: an escape is not \"%\" followed by two hex digits");
    return;
  }
  // QueryGet returns only the first match, so a repeated name would leave a later value ignored.
  // Names are compared after decoding: "%41ction" and "Action" count as the same parameter.
  std::set<std::string> names;
  for (const auto& p : *query) {
    if (!names.insert(p.first).second) {
      ReplyError(ex, kRetBadRequest, "parameter [" + p.first + "] is given more than once");
      return;
    }
  }
  AuthResult auth = VerifyGateway(ctx.accounts, *query);
  if (!auth.ok) {
    ex.Send(403, GatewayEnvelope(kRetAuth, auth.message, ex.SessionId()));
    return;
  }
  // Both pointers refer to strings inside `query`, which has to stay alive and unchanged until the
  // handler returns.
  const std::string* action = QueryGet(*query, "Action");
  const std::string* vault = QueryGet(*query, "VaultName");
  if (!action) {
    ReplyError(ex, kRetBadRequest, "parameter Action is required (CreateVault, DeleteVault or DescribeVault)");
    return;
  }
  if (*action == "CreateVault") return CreateVault(ctx, ex, *query, auth.public_key, vault);
  if (*action == "DeleteVault") return DeleteVault(ctx, ex, auth.public_key, vault);
  if (*action == "DescribeVault") return DescribeVault(ctx, ex, *query, auth.public_key, vault);
  ReplyError(ex, kRetBadRequest,
             "unknown Action [" + *action + "]: expected CreateVault, DeleteVault or DescribeVault");
}

}  // namespace emu
