// The YAML form of a permission policy, as agent definition files write it: the keys of the JSON
// form ("deny", "allow", "ask", "default_decision", "enabled"), rules as plain texts or as
// mappings with a "rule" text, the decision as a plain scalar "allow", "deny" or "ask".
#pragma once

#include <string>
#include <string_view>

#include "core/permissions/policy.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace kelvra::core::permissions {

// One YAML document as JSON, read by the YAML 1.2 core schema: plain scalars become null, booleans,
// integers, floats or texts, quoted ones are always texts; an empty document is null. Fails with
// the YAML parser's message (with line and column), or with "duplicate field `...`" for a mapping
// key given twice. Agent definition files are read through the same conversion.
platform::Result<platform::json::Value> yaml_to_json(std::string_view text);

// Where a YAML text failed to parse: the 1-based line and column, and the parser's message
// without them ("illegal map value").
struct YamlFault {
  size_t line = 0;
  size_t column = 0;
  std::string message;
};
// yaml_to_json, also telling where the text failed to parse; `fault` is left alone for the other
// failures (a key given twice), which have no place of their own.
platform::Result<platform::json::Value> yaml_to_json(std::string_view text, YamlFault* fault);

// Reads a policy from YAML text. An empty document or a null is the default policy. Fails with
// the YAML parser's message (with line and column), with "duplicate field `...`" for a key given
// twice, or with the policy reader's message for values of the wrong kind.
platform::Result<PermissionPolicy> policy_from_yaml(std::string_view text);

// Writes a policy as a YAML block mapping with the keys in the order of the JSON form; every rule
// is written as a mapping with its "rule" text, quoted, so it reads back unchanged.
std::string policy_to_yaml(const PermissionPolicy& policy);

}  // namespace kelvra::core::permissions
