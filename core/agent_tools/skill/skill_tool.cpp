/*
 * Runs a skill as a nested agent run and hands its final text back as the tool's output. The
 * arguments are first reduced to a name and an optional prompt, then the name is looked up, and a
 * missing or host-only skill ends the call before any run is set up. The skill's allowed-tools
 * become allow rules in a policy built for that call, and its text becomes the role prompt of the
 * child loop. Both go into a copy of the stored config, so one call's grants don't carry over into
 * the next.
 */
#include "core/agent_tools/skill/skill_tool.hpp"

#include <nlohmann/json.hpp>

#include "core/agent/agent_loop.hpp"
#include "core/permissions/policy.hpp"
#include "core/skills/registry.hpp"
#include "core/tools/executor.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace kelvra::core::tools::skill {

namespace {

constexpr const char* kMissingName = "missing field 'skill_name'";
constexpr const char* kTarget = "kelvra_code_core::tools::skill";

// Reads one level of the argument shapes; the wrappers recurse, so their depth is bounded by the
// depth of the JSON value, which the JSON reader already limits.
std::optional<SkillArgs> read_args(const nlohmann::json& v) {
  if (v.is_string()) return SkillArgs{v.get<std::string>(), std::nullopt};
  if (!v.is_object()) return std::nullopt;
  // The list order is the precedence: {"name":"b","skillName":"a"} reads as "a", whatever order
  // the keys have in the JSON.
  for (const char* key : {"skill_name", "skillName", "name"}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (!it->is_string()) break;  // the first present name key decides
    SkillArgs out{it->get<std::string>(), std::nullopt};
    auto prompt = v.find("prompt");
    // "query" counts only when "prompt" is absent. With {"prompt":null,"query":"q"} the null is
    // found first, is not a string, and the call has no prompt.
    if (prompt == v.end()) prompt = v.find("query");
    if (prompt != v.end() && prompt->is_string()) out.prompt = prompt->get<std::string>();
    return out;
  }
  // Also reached when the deciding name key held a non-string, so {"skill_name":5,"input":"x"}
  // still reads as skill "x". If "input" is present its result is final, even when it is
  // empty-handed and "arguments" would have been readable.
  for (const char* wrapper : {"input", "arguments"}) {
    auto it = v.find(wrapper);
    if (it != v.end()) return read_args(*it);
  }
  return std::nullopt;
}

}  // namespace

platform::Result<SkillArgs> SkillArgs::from_tool_args(const platform::json::Value& args) {
  auto out = read_args(*args);
  if (!out) return platform::Error(kMissingName);
  return std::move(*out);
}

std::vector<std::string> skill_grant_rules(const skills::Skill& skill) {
  std::vector<std::string> rules;
  for (const auto& p : skill.parse_allowed_tools()) {
    // Tool "bash" with pattern "git *" becomes "bash(git *)", while tool "read" with pattern "*"
    // becomes plain "read".
    rules.push_back(p.pattern == "*" ? p.tool : p.tool + "(" + p.pattern + ")");
  }
  return rules;
}

void warn_unknown_allowed_tools(const skills::Skill& skill, const ToolRegistry& tools) {
  // The two loops cover different failures: this one the items that could not be parsed, the next
  // one those that parsed but name a tool the registry lacks.
  for (const std::string& item : skill.unreadable_allowed_tools()) {
    KLOG_WARN(kTarget).field("skill", skill.name)
        << "Skill '" << skill.name << "' allowed-tools entry '" << item
        << "' cannot be read; it allows nothing";
  }
  for (const auto& p : skill.parse_allowed_tools()) {
    if (p.tool.find_first_of("*?") != std::string::npos) continue;
    std::string lower = p.tool;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The name is looked up as written and in lower case, so an entry "Bash" matches a tool
    // registered as "bash" without a warning.
    if (tools.get(p.tool) || tools.get(lower)) continue;
    KLOG_WARN(kTarget).field("skill", skill.name)
        << "Skill '" << skill.name << "' allowed-tools entry '" << p.tool
        << "' names no known tool; it allows nothing";
  }
}

SkillTool::SkillTool(std::shared_ptr<skills::SkillRegistry> registry,
                     std::shared_ptr<llm::LlmClient> llm_client,
                     std::shared_ptr<ToolExecutor> tool_executor, agent::AgentConfig config)
    : registry_(std::move(registry)),
      llm_client_(std::move(llm_client)),
      tool_executor_(std::move(tool_executor)),
      config_(std::move(config)) {}

std::string SkillTool::description() const {
  return "Invoke a skill with temporary permission grants. Use a JSON object with the canonical "
         "shape {\"skill_name\":\"<skill-name>\",\"prompt\":\"<optional prompt>\"}. Always send "
         "the skill name in the 'skill_name' field. Do not use aliases such as 'name' or "
         "'skillName', and do not wrap the payload in 'input' or 'arguments'. The skill's "
         "allowed-tools are granted during execution and revoked after completion.";
}

platform::json::Value SkillTool::parameters() const {
  nlohmann::json skill_name = nlohmann::json::object();
  skill_name["type"] = "string";
  skill_name["description"] =
      "Required. Canonical skill identifier to invoke. Always provide this exact field name: "
      "'skill_name'.";
  nlohmann::json prompt = nlohmann::json::object();
  prompt["type"] = "string";
  prompt["description"] = "Optional prompt or query to pass to the skill after it is loaded.";

  nlohmann::json first = nlohmann::json::object();
  first["skill_name"] = "code-review";
  // Copied before the first example is moved into the schema below, so the two differ only by the
  // prompt.
  nlohmann::json second = first;
  second["prompt"] = "Review this patch for correctness and regressions.";

  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  // The schema is deliberately narrower than the reader: it bars the aliases and wrappers that
  // from_tool_args still accepts.
  schema["additionalProperties"] = false;
  schema["properties"] = nlohmann::json::object();
  schema["properties"]["skill_name"] = std::move(skill_name);
  schema["properties"]["prompt"] = std::move(prompt);
  schema["required"] = nlohmann::json::array({"skill_name"});
  schema["examples"] = nlohmann::json::array({std::move(first), std::move(second)});
  return schema;
}

platform::Result<ToolOutput> SkillTool::execute(const platform::json::Value& args,
                                                const ToolContext& ctx,
                                                const platform::CancellationToken& cancel) {
  KELVRA_ASSIGN_OR_RETURN(SkillArgs parsed, SkillArgs::from_tool_args(args));
  // A tool built without a registry answers like one that lacks the skill: both end in "not
  // found".
  auto skill = registry_ ? registry_->get(parsed.skill_name) : nullptr;
  if (!skill) return platform::Error("Skill '" + parsed.skill_name + "' not found");
  if (skill->disable_model_invocation) {
    return platform::Error("Skill '" + parsed.skill_name +
                           "' cannot be invoked by the model: it is marked "
                           "disable-model-invocation and only the host may run it");
  }

  // The warnings don't stop the call; a skill with a bad entry runs with its remaining grants.
  // Without an executor there is no registry to check against, so the check is skipped.
  if (tool_executor_) warn_unknown_allowed_tools(*skill, *tool_executor_->registry());
  // Everything the skill does not grant is refused in the child run.
  auto policy = std::make_shared<permissions::PermissionPolicy>();
  policy->allow_all(skill_grant_rules(*skill));
  policy->default_decision = permissions::PermissionDecision::Deny;
  policy->enabled = true;

  // The child gets a registry of its own with this skill registered in it. If registration fails,
  // the call ends before the child loop exists.
  auto child_registry = skills::SkillRegistry::create();
  if (auto error = child_registry->register_skill(skill)) {
    return platform::Error(error->display());
  }

  // This has to be a copy: config_ serves later calls too, and the policy, registry and role set
  // below belong to this call alone.
  agent::AgentConfig child = config_;
  child.permission_checker = std::move(policy);
  child.skill_registry = std::move(child_registry);
  child.prompt_slots.role = "You are executing the '" + skill->name + "' skill.\n\n" +
                            skill->description + "\n\n" + skill->content;

  // The default sentence replaces only an absent prompt; an empty string sent by the model is
  // passed on as it is.
  const std::string prompt = parsed.prompt.value_or("Execute the '" + skill->name + "' skill");
  agent::AgentLoop loop(
      std::move(child),
      child_context(ctx, ChildPlace::kCallersSession, ctx.workspace, ctx.session_id), llm_client_,
      tool_executor_);
  KELVRA_ASSIGN_OR_RETURN(
      agent::AgentResult result,
      loop.execute_with_session({}, prompt, ctx.session_id, std::nullopt, cancel));
  // Built before result.text is moved out below. A failed child run has already returned its error
  // above, so metadata exists only for completed runs.
  nlohmann::json metadata = {
      {"skill_name", skill->name},
      {"tool_calls", result.tool_calls_count},
      {"usage", *platform::json::to_value(result.usage)},
  };
  return ToolOutput::ok(std::move(result.text)).with_metadata(std::move(metadata));
}

}  // namespace kelvra::core::tools::skill
