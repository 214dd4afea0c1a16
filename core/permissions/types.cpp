/*
 * Converts permission decisions to and from their names by scanning one small table, which also
 * feeds the JSON definition, so both forms share the same spellings.
 */
#include "core/permissions/types.hpp"

#include <utility>

#include "platform/json/json.hpp"

namespace kelvra::core::permissions {

namespace json = platform::json;

namespace {
// A new enumerator needs its own row here, since neither lookup knows any other names.
constexpr std::pair<std::string_view, PermissionDecision> kDecisions[] = {
    {"allow", PermissionDecision::Allow},
    {"deny", PermissionDecision::Deny},
    {"ask", PermissionDecision::Ask},
};
}  // namespace

std::string_view permission_decision_name(PermissionDecision decision) {
  for (const auto& [name, d] : kDecisions) {
    if (d == decision) return name;
  }
  return kDecisions[0].first;
}

std::optional<PermissionDecision> parse_permission_decision(std::string_view name) {
  for (const auto& [n, d] : kDecisions) {
    if (n == name) return d;
  }
  // "Deny" or an empty name matches no row, so the caller must handle having no decision.
  return std::nullopt;
}

KELVRA_JSON_DEFINE(PermissionDecision,
                   json::string_enum<PermissionDecision>("PermissionDecision", kDecisions))

}  // namespace kelvra::core::permissions
