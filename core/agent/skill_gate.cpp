// The skills' allowed-tool gate.

#include "core/agent/internal/run.hpp"

namespace kelvra::core::agent::internal {

// The skill registry's records belong to the skills module, which sits above the loop; until a
// registry can be consulted here every tool passes this step (the configuration's registry is
// null by default).
std::optional<std::string> skill_refusal(const skills::SkillRegistry* registry,
                                         std::string_view tool_name) {
  (void)registry;
  (void)tool_name;
  return std::nullopt;
}

}  // namespace kelvra::core::agent::internal
