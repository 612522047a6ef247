/*
 * Turns JSON fault rules into FaultRule values, renders them back to JSON, and hands them out one
 * use at a time to matching requests. Parsing works only on the caller's objects; the shared state
 * is FaultSet's vector, kept in insertion order under one mutex. Take scans it from the front, so
 * of two matching rules the one added first is used up before the other gets a turn. Parse
 * failures come back as util::Error values, which test true in the `if (auto e = ...)` checks.
 */
#include "faults.h"

#include <algorithm>

namespace emu {

using Json = nlohmann::json;

namespace {

// These spellings must equal the ones ParseFaultRule accepts, so that ToJson's output parses
// again. A new enumerator needs an entry here, in that if-chain and in kActions.
const char* ActionName(FaultAction a) {
  switch (a) {
    case FaultAction::kStatus: return "status";
    case FaultAction::kHang: return "hang";
    case FaultAction::kDelay: return "delay";
    case FaultAction::kClose: return "close";
    case FaultAction::kIgnoreRange: return "ignore_range";
    case FaultAction::kCorrupt: return "corrupt";
    case FaultAction::kShortBody: return "short_body";
    case FaultAction::kLongBody: return "long_body";
    case FaultAction::kWrongRange: return "wrong_range";
  }
  return "";
}

constexpr const char* kActions =
    "status, hang, delay, close, ignore_range, corrupt, short_body, long_body or wrong_range";

// An absent or null field succeeds and leaves `out` untouched. The contains test has to come
// first: `j` is const, and nlohmann's const operator[] must not be given a missing key.
util::Error OptionalString(const Json& j, const char* key, std::optional<std::string>& out) {
  if (!j.contains(key) || j[key].is_null()) return {};
  if (!j[key].is_string()) return util::Error(std::string("fault rule: \"") + key + "\" must be a string");
  out = j[key].get<std::string>();
  return {};
}

}  // namespace

Json FaultRule::ToJson() const {
  Json j = {{"listener", listener}, {"count", count}, {"action", ActionName(action)}};
  if (method) j["method"] = *method;
  if (path) j["path"] = *path;
  if (query_key) j["query_key"] = *query_key;
  if (query_value) j["query_value"] = *query_value;
  // ParseFaultRule keeps a body or headers given with another action, but they are left out of the
  // JSON here.
  if (action == FaultAction::kStatus) {
    j["status"] = status;
    if (body) j["body"] = *body;
    if (!headers.empty()) j["headers"] = headers;
  }
  // -1 stands for "not given", while 0 is a real value and is written.
  if (delay_ms >= 0) j["delay_ms"] = delay_ms;
  return j;
}

util::Error ParseFaultRule(const Json& j, FaultRule& out) {
  if (!j.is_object()) return util::Error("fault rule: expected a JSON object");
  // Drops whatever the caller's object held, so omitted fields get their defaults. After a later
  // error `out` stays partly filled and should not be used.
  out = FaultRule{};
  static const char* known[] = {"listener", "method", "path", "query_key", "query_value", "count",
                                "action",   "status", "body", "headers",   "delay_ms"};
  // Refusing unknown keys keeps a misspelt "path" from silently producing a rule that matches
  // every path.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find(std::begin(known), std::end(known), it.key()) == std::end(known))
      return util::Error("fault rule: unknown field \"" + it.key() + "\"");
  }
  std::optional<std::string> listener;
  if (auto e = OptionalString(j, "listener", listener)) return e;
  if (listener) {
    if (*listener != "proxy" && *listener != "api")
      return util::Error("fault rule: \"listener\" must be \"proxy\" or \"api\"");
    out.listener = *listener;
  }
  // Each pair carries a pointer to the member to fill, so one loop reads all four matchers.
  for (auto [key, field] : {std::pair{"method", &out.method}, std::pair{"path", &out.path},
                            std::pair{"query_key", &out.query_key}, std::pair{"query_value", &out.query_value}}) {
    if (auto e = OptionalString(j, key, *field)) return e;
  }
  // Take compares query_value only inside its query_key branch, so a value alone would have no
  // effect.
  if (out.query_value && !out.query_key) return util::Error("fault rule: \"query_value\" needs \"query_key\"");
  if (j.contains("count")) {
    // Zero must be refused because Take decrements before it tests: a count of 0 would still
    // answer one request. 1.5 fails the integer test.
    if (!j["count"].is_number_integer() || j["count"].get<int64_t>() < 1)
      return util::Error("fault rule: \"count\" must be a positive integer");
    out.count = j["count"].get<int64_t>();
  }
  if (!j.contains("action") || !j["action"].is_string())
    return util::Error("fault rule: \"action\" is required (" + std::string(kActions) + ")");
  std::string action = j["action"].get<std::string>();
  if (action == "status") out.action = FaultAction::kStatus;
  else if (action == "hang") out.action = FaultAction::kHang;
  else if (action == "delay") out.action = FaultAction::kDelay;
  else if (action == "close") out.action = FaultAction::kClose;
  else if (action == "ignore_range") out.action = FaultAction::kIgnoreRange;
  else if (action == "corrupt") out.action = FaultAction::kCorrupt;
  else if (action == "short_body") out.action = FaultAction::kShortBody;
  else if (action == "long_body") out.action = FaultAction::kLongBody;
  else if (action == "wrong_range") out.action = FaultAction::kWrongRange;
  else return util::Error("fault rule: unknown action \"" + action + "\" (" + std::string(kActions) + ")");
  if (out.action == FaultAction::kStatus) {
    if (!j.contains("status") || !j["status"].is_number_integer() || j["status"].get<int>() < 100 ||
        j["status"].get<int>() > 999)
      return util::Error("fault rule: action \"status\" needs a \"status\" between 100 and 999");
    out.status = j["status"].get<int>();
  }
  if (j.contains("body")) {
    if (!j["body"].is_string()) return util::Error("fault rule: \"body\" must be a string");
    out.body = j["body"].get<std::string>();
  }
  if (j.contains("headers")) {
    if (!j["headers"].is_object()) return util::Error("fault rule: \"headers\" must be an object of strings");
    for (auto it = j["headers"].begin(); it != j["headers"].end(); ++it) {
      if (!it.value().is_string()) return util::Error("fault rule: \"headers\" must be an object of strings");
      out.headers[it.key()] = it.value().get<std::string>();
    }
  }
  if (j.contains("delay_ms")) {
    if (!j["delay_ms"].is_number_integer() || j["delay_ms"].get<int64_t>() < 0)
      return util::Error("fault rule: \"delay_ms\" must be a non-negative integer");
    out.delay_ms = j["delay_ms"].get<int64_t>();
  }
  // An omitted delay_ms is still -1 here, so this action has no default delay; an explicit 0
  // passes.
  if (out.action == FaultAction::kDelay && out.delay_ms < 0)
    return util::Error("fault rule: action \"delay\" needs \"delay_ms\"");
  return {};
}

// Appends to `out` without clearing it. If rule 2 of an array is bad, rules 0 and 1 have already
// been appended; an empty array succeeds and adds nothing.
util::Error ParseFaultRules(const Json& j, std::vector<FaultRule>& out) {
  if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) {
      FaultRule r;
      if (auto e = ParseFaultRule(j[i], r)) return util::Error("rule " + std::to_string(i) + ": " + e.Message());
      out.push_back(std::move(r));
    }
    return {};
  }
  FaultRule r;
  if (auto e = ParseFaultRule(j, r)) return e;
  out.push_back(std::move(r));
  return {};
}

// The whole batch goes in under one lock, so a concurrent Take sees all of it or none.
void FaultSet::Add(const std::vector<FaultRule>& rules) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.insert(rules_.end(), rules.begin(), rules.end());
}

void FaultSet::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
}

// Returns a copy, which stays valid after the lock is released; each count is what was left at
// that moment.
std::vector<FaultRule> FaultSet::Armed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_;
}

std::optional<FaultRule> FaultSet::Take(const std::string& listener, const std::string& method,
                                        const std::string& decoded_path, const QueryParams& query) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    const FaultRule& r = *it;
    if (r.listener != listener) continue;
    if (r.method && *r.method != method) continue;
    if (r.path && *r.path != decoded_path) continue;
    // Without query_value, the key's presence is enough. QueryGet yields the first value, so later
    // repeats of the key are not compared.
    if (r.query_key) {
      const std::string* v = QueryGet(query, *r.query_key);
      if (!v || (r.query_value && *r.query_value != *v)) continue;
    }
    // Copied before the erase, which would leave `r` dangling. The copy holds the count before
    // this use: a rule with count 2 is returned with 2, then with 1, and is then removed.
    FaultRule hit = r;
    if (--it->count <= 0) rules_.erase(it);
    return hit;
  }
  return std::nullopt;
}

}  // namespace emu
