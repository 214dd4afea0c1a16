// The permission policy as data: three lists of textual rules such as "Bash(ls:*)", the answer
// when no rule matches, and a master switch. How a rule is matched against a call, and the
// policy's answer to a call, belong to the checker built on these records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/types.hpp"
#include "platform/json/declare.hpp"

namespace kelvra::core::permissions {

// One rule: a tool part, optionally followed by an argument pattern in parentheses.
struct PermissionRule {
  std::string rule;  // as written; the only part that is stored or written
  std::string tool_name;
  std::optional<std::string> arg_pattern;

  // Splits a rule text. The tool part is the text before the first "(" and the pattern the text
  // between it and the final ")", when the text has a "(" and ends with ")"; otherwise the whole
  // text is the tool part. Nothing is trimmed, and this never fails.
  static PermissionRule parse(std::string_view text);

  friend bool operator==(const PermissionRule&, const PermissionRule&) = default;
};

struct PermissionPolicy {
  std::vector<PermissionRule> deny;   // tried first
  std::vector<PermissionRule> allow;  // tried second
  std::vector<PermissionRule> ask;    // tried third
  PermissionDecision default_decision = PermissionDecision::Ask;
  bool enabled = true;  // when false, every call is allowed

  // Empty lists, default Allow, enabled: what a session's permissive setting installs. A policy
  // built with `PermissionPolicy{}` has empty lists, default Ask and is enabled.
  static PermissionPolicy permissive();

  // Each appends parsed rules, in order, and returns the policy.
  PermissionPolicy& add_deny(std::string_view rule);
  PermissionPolicy& deny_all(const std::vector<std::string>& rules);
  PermissionPolicy& allow_all(const std::vector<std::string>& rules);

  friend bool operator==(const PermissionPolicy&, const PermissionPolicy&) = default;
};

// A rule is written as {"rule": text} and read from that object (other keys ignored) or from the
// plain text; anything else fails with "data did not match any variant of untagged enum RuleRepr".
KELVRA_JSON_DECLARE(PermissionRule);
// Keys "deny", "allow", "ask", "default_decision", "enabled", in that order; each optional on
// reading (empty lists, Ask, enabled), also as an array of up to five values.
KELVRA_JSON_DECLARE(PermissionPolicy);

}  // namespace kelvra::core::permissions
