// The permission vocabulary: the three answers to "may this tool call run?" and the interface
// that gives them.
//
// Callers (the agent loop, the tool executor's guard) hold a checker as a shared handle and never
// see its rules; the rule-based policy is one implementation.
#pragma once

#include <optional>
#include <string_view>

#include "platform/json/declare.hpp"
#include "platform/json/value.hpp"

namespace kelvra::core::permissions {

// Written and read as the JSON strings "allow", "deny", "ask".
enum class PermissionDecision {
  Allow,
  Deny,
  Ask,  // the user must confirm the call first
};

std::string_view permission_decision_name(PermissionDecision decision);
// The decision with that exact (lower-case) name, if any.
std::optional<PermissionDecision> parse_permission_decision(std::string_view name);

KELVRA_JSON_DECLARE(PermissionDecision);

// Decides whether a tool call may run. Implementations are shared between threads and check
// without side effects, so check() may run anywhere, at the same time.
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;

  // `args` are the call's JSON arguments.
  virtual PermissionDecision check(std::string_view tool_name,
                                   const platform::json::Value& args) const = 0;
};

}  // namespace kelvra::core::permissions
