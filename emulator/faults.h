// Fault rules that make the emulator misbehave on purpose, for tests.
//
// A rule matches a request by listener, method, decoded path and a query key
// (and value); the earliest armed rule that matches answers the next `count`
// matching requests, then disarms. Thread safe: every member locks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec.h"
#include "util/error.h"

namespace emu {

// kCorrupt, kShortBody, kLongBody and kWrongRange change the body of an
// archive's GET reply in flight (see Exchange::body_fault).
enum class FaultAction { kStatus, kHang, kDelay, kClose, kIgnoreRange, kCorrupt, kShortBody, kLongBody, kWrongRange };

struct FaultRule {
  std::string listener = "proxy";  // "proxy" or "api"
  std::optional<std::string> method;
  std::optional<std::string> path;  // matched against the percent-decoded path
  std::optional<std::string> query_key;
  std::optional<std::string> query_value;
  int64_t count = 1;  // requests still to answer
  FaultAction action = FaultAction::kStatus;
  int status = 500;
  std::optional<std::string> body;  // default: the JSON envelope
  std::map<std::string, std::string> headers;
  int64_t delay_ms = -1;  // -1: the action's default

  nlohmann::json ToJson() const;
};

// Parses one rule object; fails with a message naming the bad field.
util::Error ParseFaultRule(const nlohmann::json& j, FaultRule& out);

// Parses one rule object or an array of them.
util::Error ParseFaultRules(const nlohmann::json& j, std::vector<FaultRule>& out);

class FaultSet {
 public:
  void Add(const std::vector<FaultRule>& rules);
  void Clear();
  std::vector<FaultRule> Armed() const;

  // Takes one use of the earliest armed rule matching the request, if any.
  std::optional<FaultRule> Take(const std::string& listener, const std::string& method, const std::string& decoded_path,
                                const QueryParams& query);

 private:
  mutable std::mutex mu_;
  std::vector<FaultRule> rules_;  // protected by mu_
};

}  // namespace emu
