// Skill documents: a markdown body headed by a YAML front matter that names the skill and says
// which tools it may use.
//
//   ---
//   name: code-search
//   description: Search codebase for patterns, functions, or types
//   allowed-tools: "read(*), grep(*), glob(*)"
//   ---
//   # Code Search
//   ...
//
// The front matter keys are "name", "description", "allowed-tools", "disable-model-invocation",
// "kind", "tags" and "version"; any other key is skipped. "allowed-tools" is one text of
// comma-separated items, each a tool name with an argument pattern in parentheses.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/result.hpp"

namespace kelvra::core::skills {

// What a skill is for. Persona skills stay out of the prompt listing; only instruction skills
// restrict the tools a run may call.
enum class SkillKind { kInstruction, kPersona, kTool };

// "instruction", "persona", "tool".
std::string_view skill_kind_name(SkillKind kind);
// The kind a front-matter value names (exact, case-sensitive); none for any other text.
std::optional<SkillKind> parse_skill_kind(std::string_view text);

// One item of an allowed-tools list: a tool and the argument pattern it is allowed with.
struct ToolPermission {
  std::string tool;
  std::string pattern;

  // Reads one item such as "bash(git status:*)". The tool is the trimmed text before the first
  // "(", the pattern the trimmed text between it and the last ")"; anything after the last ")" is
  // ignored. An item without parentheses ("Read") names the whole tool: pattern "*". An item
  // with only one of them, or with them out of order, is not a permission; nor is an empty one.
  static std::optional<ToolPermission> parse(std::string_view item);

  friend auto operator<=>(const ToolPermission&, const ToolPermission&) = default;
};

struct Skill {
  std::string name;
  std::string description;
  std::optional<std::string> allowed_tools;  // absent: no restriction
  bool disable_model_invocation = false;
  SkillKind kind = SkillKind::kInstruction;
  std::vector<std::string> tags;
  std::optional<std::string> version;
  std::string content;  // the trimmed markdown body

  // Reads a whole skill document. The text is split at its first two "---" (wherever they stand;
  // later ones stay in the body); text before the first is ignored. Gives none when there are
  // fewer than two separators, the front matter is not a YAML mapping, a known key repeats, a
  // value has the wrong type, or the kind is unknown.
  static std::optional<Skill> parse(std::string_view text);

  // Reads and parses a skill file, through `read` when given (else platform::read_file), under
  // the bound of a definition file. A skill without a name is named after the file's stem
  // ("SKILL" for SKILL.md). Errors: the read failure; for front matter past its bounds (an
  // alias, too many nodes or bytes: platform::check_yaml_bounds) or YAML that does not parse,
  // "Failed to parse skill file {path} line {l}, column {c}: {what}", the line and column the
  // file's own; else "Failed to parse skill file".
  static platform::Result<Skill> from_file(const std::filesystem::path& path,
                                           const platform::FileReader& read = {});

  // The permissions of allowed_tools; items that do not parse are dropped, repeats collapse.
  std::set<ToolPermission> parse_allowed_tools() const;
  // The trimmed items of allowed_tools that are not permissions (such as "bash(a" when a comma
  // cut "bash(a, b)"), in order; they allow nothing.
  std::vector<std::string> unreadable_allowed_tools() const;

  // True when the skill leaves `tool_name` free: it has no allowed_tools, or one of its
  // permissions names the tool, ignoring ASCII case, with the pattern "*". A list from which
  // nothing parses allows nothing. Narrower patterns take effect only as permission rules of a
  // skill's own run.
  bool is_tool_allowed(std::string_view tool_name) const;

  friend bool operator==(const Skill&, const Skill&) = default;
};

}  // namespace kelvra::core::skills
