// The Skill tool: the model runs a registered skill through it.
//
// A call loads the skill's instructions into a fresh agent loop whose permission policy allows
// exactly the tools the skill names (everything else is denied), runs that loop on the prompt,
// and returns its final answer. The grants live only in the child run's configuration: the
// session's own policy and registry never change, so there is nothing to revoke afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/agent/config.hpp"
#include "core/tools/types.hpp"
#include "platform/result.hpp"

namespace kelvra::core::skills {
class SkillRegistry;
struct Skill;
}  // namespace kelvra::core::skills

namespace kelvra::core::tools {
class ToolExecutor;
class ToolRegistry;
}  // namespace kelvra::core::tools

namespace kelvra::core::tools::skill {

inline constexpr const char* kSkillToolName = "Skill";

struct SkillArgs {
  std::string skill_name;
  std::optional<std::string> prompt;

  // Reads the shapes models send: a bare skill-name string; an object with the name under
  // "skill_name", "skillName" or "name" (the first present decides) and the prompt under
  // "prompt" or "query"; or such arguments wrapped in "input" or "arguments". Anything else fails
  // with "missing field 'skill_name'".
  static platform::Result<SkillArgs> from_tool_args(const platform::json::Value& args);

  friend bool operator==(const SkillArgs&, const SkillArgs&) = default;
};

// The permission rules that grant a skill's allowed tools: the bare tool name for the pattern
// "*", else "tool(pattern)".
std::vector<std::string> skill_grant_rules(const skills::Skill& skill);

// Logs at WARN each item of the skill's allowed-tools that names no tool of `tools` (compared
// ignoring ASCII case; a name with "*" or "?" is a pattern and not looked up) or that cannot be
// read at all: such an item allows nothing, which the skill's author should hear about.
void warn_unknown_allowed_tools(const skills::Skill& skill, const ToolRegistry& tools);

class SkillTool : public Tool {
 public:
  SkillTool(std::shared_ptr<skills::SkillRegistry> registry,
            std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<ToolExecutor> tool_executor,
            agent::AgentConfig config);

  std::string name() const override { return kSkillToolName; }
  std::string description() const override;
  platform::json::Value parameters() const override;

  // Fails with "missing field 'skill_name'", "Skill '<name>' not found", the refusal of a skill
  // that only the host may run, or the child run's error.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;

 private:
  std::shared_ptr<skills::SkillRegistry> registry_;
  std::shared_ptr<llm::LlmClient> llm_client_;
  std::shared_ptr<ToolExecutor> tool_executor_;
  agent::AgentConfig config_;
};

}  // namespace kelvra::core::tools::skill
