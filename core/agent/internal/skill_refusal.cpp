// The skills' allowed-tool gate.

#include "core/agent/internal/run.hpp"
#include "core/skills/registry.hpp"

namespace kelvra::core::agent::internal {

// Passes the registry, null included, straight to the skill gate and builds the refusal text only
// when the gate says no.
std::optional<std::string> skill_refusal(const skills::SkillRegistry* registry,
                                         std::string_view tool_name) {
  if (skills::skill_gate_allows(registry, tool_name)) return std::nullopt;
  return skills::skill_gate_refusal(tool_name);
}

}  // namespace kelvra::core::agent::internal
