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

using json = nlohmann::json;

std::string not_owner_message(const std::string& name) {
  return "vault [" + name + "] belongs to another account";
}

std::string check_vault_name(const std::string& name) {
  if (name.empty()) return "vault name must not be empty";
  if (name.size() > 63) return "vault name must be at most 63 characters long";
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return "vault name [" + name +
             "] may hold only lower-case letters, digits and \"-\" (it becomes a host name label)";
  }
  if (name.front() == '-' || name.back() == '-')
    return "vault name [" + name + "] must not begin or end with \"-\"";
  return "";
}

namespace {

json vault_json(const VaultRecord& v) {
  return {{"VaultName", v.name}, {"VaultId", v.id}, {"CreateTime", v.created}, {"ModifyTime", v.modified}};
}

void reply(Exchange& ex, json body) {
  body["SessionId"] = ex.session_id();
  ex.send(200, json_text(body));
}

void reply_error(Exchange& ex, int retcode, const std::string& message) {
  ex.send(200, gateway_envelope(retcode, message, ex.session_id()));
}

void refuse_not_owner(Exchange& ex, const std::string& vault) {
  ex.send(403, gateway_envelope(kRetNotOwner, not_owner_message(vault), ex.session_id()));
}


void create_vault(Context& ctx, Exchange& ex, const QueryParams& query, const std::string& owner,
                  const std::string* vault) {
  if (!vault || vault->empty()) return reply_error(ex, kRetBadRequest, "parameter VaultName is required");
  if (auto why = check_vault_name(*vault); !why.empty()) return reply_error(ex, kRetBadRequest, why);
  const std::string* type = query_get(query, "Type");
  VaultRecord v;
  auto r = ctx.store.create_vault(owner, *vault, type ? *type : "", v);
  if (!r.ok()) return reply_error(ex, r.code == StoreCode::kExists ? kRetExists : kRetInternal, r.message);
  json body = vault_json(v);
  body["RetCode"] = 0;
  body["Message"] = "";
  reply(ex, body);
}

void delete_vault(Context& ctx, Exchange& ex, const std::string& owner, const std::string* vault) {
  if (!vault || vault->empty()) return reply_error(ex, kRetBadRequest, "parameter VaultName is required");
  VaultRecord v;
  auto r = ctx.store.get_vault(*vault, v);
  if (!r.ok()) return reply_error(ex, kRetNoVault, r.message);
  if (!v.usable_by(owner)) return refuse_not_owner(ex, *vault);
  r = ctx.store.delete_vault(*vault);
  if (!r.ok()) {
    int code = r.code == StoreCode::kNotFound   ? kRetNoVault
               : r.code == StoreCode::kNotEmpty ? kRetNotEmpty
               : r.code == StoreCode::kConflict ? kRetConflict
                                                : kRetInternal;
    return reply_error(ex, code, r.message);
  }
  reply(ex, {{"RetCode", 0}, {"Message", ""}});
}

// One vault by name, or a page of the caller's vaults (Offset, Limit).
void describe_vault(Context& ctx, Exchange& ex, const QueryParams& query, const std::string& owner,
                    const std::string* vault) {
  json set = json::array();
  if (vault && !vault->empty()) {
    VaultRecord v;
    auto r = ctx.store.get_vault(*vault, v);
    if (!r.ok()) return reply_error(ex, kRetNoVault, "vault [" + *vault + "] not found");
    if (!v.usable_by(owner)) return refuse_not_owner(ex, *vault);
    set.push_back(vault_json(v));
  } else {
    int64_t offset = 0, limit = 20;
    if (const std::string* s = query_get(query, "Offset")) {
      auto n = parse_int64(*s);
      if (!n || *n < 0) return reply_error(ex, kRetBadRequest, "Offset must be a whole number of 0 or more, got [" + *s + "]");
      offset = *n;
    }
    if (const std::string* s = query_get(query, "Limit")) {
      auto n = parse_int64(*s);
      if (!n || *n < 0) return reply_error(ex, kRetBadRequest, "Limit must be a whole number of 0 or more, got [" + *s + "]");
      if (*n > 0) limit = *n;  // 0 asks for the default page size
    }
    for (const auto& v : ctx.store.list_vaults(owner, offset, limit)) set.push_back(vault_json(v));
  }
  reply(ex, {{"RetCode", 0}, {"Message", ""}, {"DataSet", set}});
}

}  // namespace

void handle_gateway(Context& ctx, Exchange& ex) {
  const Request& req = ex.req();
  if (req.method != "GET") {
    ex.send(405, gateway_envelope(kRetMethod, "the API gateway accepts only GET requests", ex.session_id()),
            {{"Allow", "GET"}});
    return;
  }
  auto query = parse_query(req.query);
  if (!query) {
    reply_error(ex, kRetBadRequest, "malformed query: an escape is not \"%\" followed by two hex digits");
    return;
  }
  std::set<std::string> names;
  for (const auto& p : *query) {
    if (!names.insert(p.first).second) {
      reply_error(ex, kRetBadRequest, "parameter [" + p.first + "] is given more than once");
      return;
    }
  }
  AuthResult auth = verify_gateway(ctx.accounts, *query);
  if (!auth.ok) {
    ex.send(403, gateway_envelope(kRetAuth, auth.message, ex.session_id()));
    return;
  }
  const std::string* action = query_get(*query, "Action");
  const std::string* vault = query_get(*query, "VaultName");
  if (!action) {
    reply_error(ex, kRetBadRequest, "parameter Action is required (CreateVault, DeleteVault or DescribeVault)");
    return;
  }
  if (*action == "CreateVault") return create_vault(ctx, ex, *query, auth.public_key, vault);
  if (*action == "DeleteVault") return delete_vault(ctx, ex, auth.public_key, vault);
  if (*action == "DescribeVault") return describe_vault(ctx, ex, *query, auth.public_key, vault);
  reply_error(ex, kRetBadRequest, "unknown Action [" + *action + "]: expected CreateVault, DeleteVault or DescribeVault");
}

}  // namespace emu
