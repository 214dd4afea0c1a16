// Agent types: named recipes for delegated agents, and the registry the delegation tools, team
// members and sub-agents look them up in.
//
//   auto registry = AgentRegistry::create();             // the five built-in agents
//   for (auto& def : load_agents_from_dir(dir)) registry->register_agent(std::move(def));
//   std::optional<AgentDefinition> explore = registry->get("explore");
//
// Definition files are markdown with a YAML front matter ("*.md", the body being the prompt) or
// plain YAML ("*.yaml", "*.yml"). A file that cannot be read is logged and left out; it never
// fails the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/policy.hpp"
#include "platform/files.hpp"
#include "platform/result.hpp"

namespace kelvra::core::subagent {

enum class AgentMode {
  kPrimary,   // "primary"
  kSubagent,  // "subagent"
};

std::string_view agent_mode_name(AgentMode mode);

// The model an agent type asks for.
struct AgentModelOverride {
  std::string model;
  std::optional<std::string> provider;  // absent: "anthropic"

  // "provider/model", with "anthropic" for an absent provider.
  std::string model_text() const;

  friend bool operator==(const AgentModelOverride&, const AgentModelOverride&) = default;
};

struct AgentDefinition {
  std::string name;  // the registry key; case-sensitive
  std::string description;
  AgentMode mode = AgentMode::kSubagent;
  bool native = false;  // one of the built-in agents
  bool hidden = false;
  permissions::PermissionPolicy permissions;
  std::optional<AgentModelOverride> model;
  std::optional<std::string> prompt;  // the agent's system prompt
  std::optional<uint64_t> max_steps;  // its tool-round limit
  bool can_spawn_subagents = false;

  // A definition with the given name and description, mode subagent, no flags, the default
  // policy (no rules, enabled, ask) and no model, prompt or step limit.
  static AgentDefinition make(std::string name, std::string description);

  // Reads the YAML mapping of a definition file: keys "name" and "description" (required texts),
  // "mode" ("primary", the default, or "subagent"), "native", "hidden", "can_spawn_subagents"
  // (booleans), "permissions" (a policy mapping; empty for the default policy), "model" (a
  // mapping with a required "model" and an optional "provider" text; null for none), "prompt"
  // (text or null) and "max_steps" (unsigned or null). Unknown keys are ignored; a key given
  // twice, a value of the wrong kind or an empty name fails.
  static platform::Result<AgentDefinition> from_yaml(std::string_view text);

  // A markdown definition: the text between the first two "---" is the YAML mapping, the rest
  // (trimmed) the prompt unless the mapping gives one. Fails with "Invalid markdown format:
  // missing YAML frontmatter" without two "---", or "Failed to parse agent frontmatter: ...".
  static platform::Result<AgentDefinition> from_markdown(std::string_view text);

  friend bool operator==(const AgentDefinition&, const AgentDefinition&) = default;
};

// The built-in agents, in their order: explore, general, plan, title, summary.
std::vector<AgentDefinition> builtin_agents();

// Agent types by exact name, behind a reader-writer lock; shared between a session and the tools
// that delegate. Safe to use from several threads at once.
// A definition file that was left out: the name of its agent as far as it is known (the file's
// name without its extension) and why, with the file and, for YAML that does not parse, the
// line and column ("/agents/webuser.md line 3, column 7: illegal map value").
struct AgentLoadFailure {
  std::string name;
  std::string reason;
};

class AgentRegistry {
 public:
  // A registry holding the built-in agents.
  static std::shared_ptr<AgentRegistry> create();

  // Stores `definition` under its name, replacing an earlier one of that name.
  void register_agent(AgentDefinition definition);
  // A copy of the definition of exactly that name.
  std::optional<AgentDefinition> get(std::string_view name) const;

  // Registers the definitions of the files in `dir` (load_agents_from_dir, through `read` when
  // given) and remembers the files left out; the number of definitions registered.
  size_t load_dir(const std::filesystem::path& dir, const platform::FileReader& read = {});
  void record_failure(AgentLoadFailure failure);
  // For a name without a definition whose file was left out, what the caller that names it is
  // told: "agent 'webuser' could not be loaded: /agents/webuser.md line 3, column 7: illegal map
  // value". None when the name has a definition or no file of that name failed.
  std::optional<std::string> load_failure(std::string_view name) const;

 private:
  AgentRegistry() = default;
  mutable std::shared_mutex mu_;
  std::map<std::string, AgentDefinition, std::less<>> agents_;
  std::map<std::string, std::string, std::less<>> failures_;
};

// The definitions of the definition files directly in `dir`, in the order the directory lists
// them, each read through `read` when given (else platform::read_file) under the bound of a
// definition file. Never fails: a directory that cannot be listed gives nothing and a warning, a
// file that cannot be read or parsed is left out with a warning, and entries that are not regular
// files with the extension "md", "yaml" or "yml" (exact case) are passed over. No more than
// platform::kMaxDefinitionFolderEntries entries are looked at, with a warning naming the folder
// when it holds more. The files left out are added to `failures` when given, each with the same
// text as its warning: for YAML that does not parse or breaks its bounds, the file, its line and
// column ("/agents/webuser.md line 3, column 7: illegal map value").
std::vector<AgentDefinition> load_agents_from_dir(const std::filesystem::path& dir,
                                                  std::vector<AgentLoadFailure>* failures = nullptr,
                                                  const platform::FileReader& read = {});

}  // namespace kelvra::core::subagent
