/*
 * Turns agent definitions, from YAML files or Markdown files with YAML front matter, into
 * AgentDefinition values, supplies the built-in ones and keeps both in a registry. Text goes from
 * YAML to JSON, and the JSON is then checked field by field, so both formats share one set of
 * rules. Loading a directory passes over files that fail and keeps the reason, which the registry
 * gives to whoever asks for the missing agent. One lock guards the registry's agents and failures;
 * it is taken for each access and not held while files are read.
 */
#include "core/subagent/agent_definition.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/permissions/yaml.hpp"
#include "platform/files.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/yaml_bounds.hpp"

namespace kelvra::core::subagent {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Error;
using platform::Result;

// The target given to the log calls here; it is a fixed text and does not follow the C++
// namespace.
constexpr const char* kTarget = "kelvra_code_core::subagent";
constexpr std::string_view kSeparator = "---";
// Shared by both formats, so an empty name gives the same error in YAML and in Markdown.
constexpr const char* kNameRequired = "Agent name is required";

// The prompt only tells the model about its limits; what the agent may call is decided by its
// rules in builtin_agents, so a change to one usually needs the other.
constexpr const char* kExplorePrompt =
    "You are an exploration agent focused on understanding codebases.\n"
    "\n"
    "Your task is to explore and understand the codebase structure, find relevant files,\n"
    "and gather information. You have read-only access to the filesystem.\n"
    "\n"
    "Guidelines:\n"
    "- Use glob to find files by pattern\n"
    "- Use grep to search for code patterns\n"
    "- Use read to examine file contents\n"
    "- Use ls to list directory contents\n"
    "- Be thorough but efficient in your exploration\n"
    "- Report your findings clearly and concisely\n"
    "\n"
    "You cannot modify any files. Focus on gathering information and understanding.\n";

constexpr const char* kPlanPrompt =
    "You are a planning agent focused on designing implementation approaches.\n"
    "\n"
    "Your task is to analyze requirements, explore the codebase, and create a detailed\n"
    "implementation plan. You have read-only access to the filesystem.\n"
    "\n"
    "Guidelines:\n"
    "- Understand the existing codebase structure first\n"
    "- Identify files that need to be modified\n"
    "- Consider edge cases and potential issues\n"
    "- Create a step-by-step implementation plan\n"
    "- Be specific about what changes are needed\n"
    "\n"
    "You cannot modify any files. Focus on creating a clear, actionable plan.\n";

// Goes with a limit of one step in builtin_agents, so the answer has to be the title itself.
constexpr const char* kTitlePrompt =
    "Generate a concise title (5-10 words) for this conversation.\n"
    "The title should capture the main topic or task being discussed.\n"
    "Return only the title, no explanation.\n";

constexpr const char* kSummaryPrompt =
    "Summarize the key points of this conversation.\n"
    "Focus on:\n"
    "- Main topics discussed\n"
    "- Decisions made\n"
    "- Important information shared\n"
    "- Outstanding questions or tasks\n"
    "\n"
    "Keep the summary concise but comprehensive.\n";

// Builds one built-in agent from make's defaults and marks it native. A null prompt leaves the
// definition without one, as "general" does.
AgentDefinition builtin(std::string name, std::string description, AgentMode mode, bool hidden,
                        uint64_t max_steps, const std::vector<std::string>& allow,
                        const std::vector<std::string>& deny, const char* prompt) {
  AgentDefinition def = AgentDefinition::make(std::move(name), std::move(description));
  def.mode = mode;
  def.native = true;
  def.hidden = hidden;
  def.max_steps = max_steps;
  def.permissions.allow_all(allow);
  def.permissions.deny_all(deny);
  if (prompt != nullptr) def.prompt = prompt;
  return def;
}

// ----- reading the definition format from its JSON form -----

Result<std::string> required_text(const json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) return Error(std::string("missing field `") + key + "`");
  // A key that is present but null fails here too, unlike in optional_text. An empty text passes;
  // the check for an empty name comes later, in the callers of parse_yaml.
  if (!it->is_string())
    return Error(std::string("invalid type for `") + key + "`: expected a text");
  return it->get<std::string>();
}

// An absent key means false, but null or a quoted "true" is an error.
Result<bool> flag(const json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  if (!it->is_boolean()) {
    return Error(std::string("invalid type for `") + key + "`: expected a boolean");
  }
  return it->get<bool>();
}

// A text or null; absent is none.
Result<std::optional<std::string>> optional_text(const json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return Error(std::string("invalid type for `") + key + "`: expected a text");
  return std::optional<std::string>(it->get<std::string>());
}

// Checks the fields in a fixed order and returns at the first error, so a file with several
// mistakes reports one at a time. Keys that are not looked up here are ignored without a message.
Result<AgentDefinition> definition_from_json(const json& map) {
  if (!map.is_object()) return Error("invalid type: expected a mapping of agent settings");
  KELVRA_ASSIGN_OR_RETURN(std::string name, required_text(map, "name"));
  KELVRA_ASSIGN_OR_RETURN(std::string description, required_text(map, "description"));
  AgentDefinition def = AgentDefinition::make(std::move(name), std::move(description));
  def.mode = AgentMode::kPrimary;  // files default to primary, unlike make()

  if (auto it = map.find("mode"); it != map.end()) {
    // A mode that is not a text equals neither word and ends in the error branch, where dump
    // spells it: `mode: 3` gives "unknown variant `3`". Null fails in the same way, although null
    // permissions, model, prompt or max_steps count as absent.
    if (*it == "primary") {
      def.mode = AgentMode::kPrimary;
    } else if (*it == "subagent") {
      def.mode = AgentMode::kSubagent;
    } else {
      return Error("unknown variant `" + (it->is_string() ? it->get<std::string>() : it->dump()) +
                   "` for `mode`, expected `primary` or `subagent`");
    }
  }
  // An absent flag sets the field to false, whatever make left in it. Since a file can set native
  // as well, the field alone does not show that an agent came from builtin.
  KELVRA_ASSIGN_OR_RETURN(def.native, flag(map, "native"));
  KELVRA_ASSIGN_OR_RETURN(def.hidden, flag(map, "hidden"));
  KELVRA_ASSIGN_OR_RETURN(def.can_spawn_subagents, flag(map, "can_spawn_subagents"));

  // Absent or null permissions leave the policy that make gave the definition.
  if (auto it = map.find("permissions"); it != map.end() && !it->is_null()) {
    if (!it->is_object()) return Error("invalid type for `permissions`: expected a mapping");
    auto policy = platform::json::from_value<permissions::PermissionPolicy>(*it);
    if (!policy.ok()) return std::move(policy).error().context("invalid `permissions`");
    def.permissions = std::move(*policy);
  }

  if (auto it = map.find("model"); it != map.end() && !it->is_null()) {
    if (!it->is_object()) return Error("invalid type for `model`: expected a mapping");
    // Filled completely before it is moved into def. The context added to each error is needed
    // because the inner "missing field `model`" would not tell which level it means.
    AgentModelOverride model;
    auto text = required_text(*it, "model");
    if (!text.ok()) return std::move(text).error().context("invalid `model`");
    model.model = std::move(*text);
    auto provider = optional_text(*it, "provider");
    if (!provider.ok()) return std::move(provider).error().context("invalid `model`");
    model.provider = std::move(*provider);
    def.model = std::move(model);
  }

  // Stays empty when the file has no prompt; markdown_definition relies on that to decide whether
  // the body is used.
  KELVRA_ASSIGN_OR_RETURN(def.prompt, optional_text(map, "prompt"));

  if (auto it = map.find("max_steps"); it != map.end() && !it->is_null()) {
    // Refuses negative numbers, fractions and quoted digits, so the value fits uint64_t without
    // conversion. Zero is accepted.
    if (!it->is_number_unsigned()) {
      return Error("invalid type for `max_steps`: expected an unsigned integer");
    }
    def.max_steps = it->get<uint64_t>();
  }
  return def;
}

// Only the YAML step receives `fault`; an error from definition_from_json, such as a missing
// field, leaves it as it was. load_agents_from_dir uses this to tell the two kinds of error apart.
Result<AgentDefinition> parse_yaml(std::string_view text, permissions::YamlFault* fault) {
  auto value = permissions::yaml_to_json(text, fault);
  if (!value.ok()) return value.error();
  return definition_from_json(**value);
}

// Keeps the kind of the inner error and puts a prefix before its text. The empty name is checked
// afterwards, so that message goes out without the prefix.
Result<AgentDefinition> yaml_definition(std::string_view text, permissions::YamlFault* fault) {
  auto def = parse_yaml(text, fault);
  if (!def.ok())
    return Error(def.error().kind(), "Failed to parse agent YAML: " + def.error().display());
  if (def->name.empty()) return Error(kNameRequired);
  return def;
}

// `front_out` receives the front matter, as a view into `text`.
Result<AgentDefinition> markdown_definition(std::string_view text, permissions::YamlFault* fault,
                                            std::string_view* front_out) {
  const size_t first = text.find(kSeparator);
  // When the first separator is missing, npos is passed on as the second, so the single test below
  // covers both cases.
  const size_t second =
      first == std::string_view::npos ? first : text.find(kSeparator, first + kSeparator.size());
  if (second == std::string_view::npos) {
    return Error("Invalid markdown format: missing YAML frontmatter");
  }
  // In "---\nname: a\n---\nBody" the separators are at 0 and 12, so the front matter is the 9
  // characters from 3, trimmed to "name: a", and the body starts at 15 and is trimmed to "Body".
  const std::string_view front = platform::trim_unicode(
      text.substr(first + kSeparator.size(), second - first - kSeparator.size()));
  const std::string_view body = platform::trim_unicode(text.substr(second + kSeparator.size()));
  // Set before parsing, because the caller needs the view when parsing fails. It points into
  // `text`, which must stay alive and unchanged as long as the view is used.
  if (front_out) *front_out = front;
  auto def = parse_yaml(front, fault);
  if (!def.ok())
    return Error(def.error().kind(), "Failed to parse agent frontmatter: " + def.error().display());
  if (def->name.empty()) return Error(kNameRequired);
  // A prompt in the front matter wins over the body, even an empty one; the body is used only when
  // the key is absent or null.
  if (!def->prompt && !body.empty()) def->prompt = std::string(body);
  return def;
}

}  // namespace

// Gives the same two words that definition_from_json accepts for `mode`, so a name written out can
// be read back.
std::string_view agent_mode_name(AgentMode mode) {
  return mode == AgentMode::kPrimary ? "primary" : "subagent";
}

// Without a provider the text starts with "anthropic": a model "m" gives "anthropic/m".
std::string AgentModelOverride::model_text() const {
  return provider.value_or("anthropic") + "/" + model;
}

AgentDefinition AgentDefinition::make(std::string name, std::string description) {
  AgentDefinition def;
  def.name = std::move(name);
  def.description = std::move(description);
  return def;
}

// No fault is asked for, so a caller learns where the YAML broke only as far as the error text
// says; load_agents_from_dir works out the place in the file itself.
Result<AgentDefinition> AgentDefinition::from_yaml(std::string_view text) {
  return yaml_definition(text, nullptr);
}

Result<AgentDefinition> AgentDefinition::from_markdown(std::string_view text) {
  return markdown_definition(text, nullptr, nullptr);
}

// Makes a new set on each call, so callers may move from or change the definitions, as
// AgentRegistry::create does.
std::vector<AgentDefinition> builtin_agents() {
  std::vector<AgentDefinition> agents;
  // The read-only agents deny every tool that changes files, patch and git_worktree among them;
  // explore refuses what its rules do not name rather than leaving it to a confirmation.
  AgentDefinition explore = builtin(
      "explore",
      "Fast codebase exploration agent. Use for searching files, reading code, and understanding "
      "codebase structure. Read-only operations only.",
      AgentMode::kSubagent, false, 20,
      {"read", "grep", "glob", "ls", "Bash(ls:*)", "Bash(cat:*)", "Bash(head:*)", "Bash(tail:*)",
       "Bash(find:*)", "Bash(wc:*)"},
      {"write", "edit", "task", "Bash(rm:*)", "Bash(mv:*)", "Bash(cp:*)", "patch", "git_worktree"},
      kExplorePrompt);
  // Set after builtin has returned, since builtin takes rules but no default decision.
  explore.permissions.default_decision = permissions::PermissionDecision::Deny;
  agents.push_back(std::move(explore));
  // Denying "task" is the rule behind "Cannot spawn subagents" in the description.
  agents.push_back(builtin("general",
                           "General-purpose agent for multi-step task execution. Can read, write, "
                           "and execute commands. Cannot spawn subagents.",
                           AgentMode::kSubagent, false, 50,
                           {"read", "write", "edit", "grep", "glob", "ls", "bash"}, {"task"},
                           nullptr));
  // Denies bash as a whole, where explore allows a few named commands. As this agent keeps the
  // policy's usual default decision, a new tool that changes files has to be added to its deny
  // list.
  agents.push_back(builtin("plan",
                           "Planning agent for designing implementation approaches. Read-only "
                           "access to explore codebase and create plans.",
                           AgentMode::kPrimary, false, 30, {"read", "grep", "glob", "ls"},
                           {"write", "edit", "bash", "task", "patch", "git_worktree"},
                           kPlanPrompt));
  // Hidden, and without rules of its own, so the policy's default decision covers any tool call.
  agents.push_back(builtin("title",
                           "Generate a concise title for the session based on conversation "
                           "content.",
                           AgentMode::kPrimary, true, 1, {}, {}, kTitlePrompt));
  agents.push_back(
      builtin("summary", "Summarize the session conversation for context compaction.",
              AgentMode::kPrimary, true, 5, {"read"},
              {"write", "edit", "bash", "grep", "glob", "ls", "task", "patch", "git_worktree"},
              kSummaryPrompt));
  return agents;
}

std::shared_ptr<AgentRegistry> AgentRegistry::create() {
  std::shared_ptr<AgentRegistry> registry(new AgentRegistry());
  // The built-ins go in first, so a definition loaded later under the same name, say "plan", takes
  // the place of the built-in one.
  for (AgentDefinition& def : builtin_agents()) registry->register_agent(std::move(def));
  return registry;
}

void AgentRegistry::register_agent(AgentDefinition definition) {
  KLOG_DEBUG(kTarget) << "Registering agent: " << definition.name;
  // The name is copied before the definition is moved into the map; taking both from `definition`
  // in a single call could read a name that has already been moved away.
  std::string name = definition.name;
  std::unique_lock lock(mu_);
  // The last registration under a name wins. An older failure under that name is left in
  // failures_, where load_failure no longer reports it.
  agents_.insert_or_assign(std::move(name), std::move(definition));
}

// Returns a copy made under the lock, so the caller can go on using it while another thread
// replaces the agent.
std::optional<AgentDefinition> AgentRegistry::get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = agents_.find(name);
  if (it == agents_.end()) return std::nullopt;
  return it->second;
}

// Keeps one reason per name: a later failure replaces the earlier one.
void AgentRegistry::record_failure(AgentLoadFailure failure) {
  std::string name = failure.name;
  std::unique_lock lock(mu_);
  failures_.insert_or_assign(std::move(name), std::move(failure.reason));
}

std::optional<std::string> AgentRegistry::load_failure(std::string_view name) const {
  std::shared_lock lock(mu_);
  // A registered agent hides a failure of the same name. With the built-ins registered, a broken
  // explore.md leaves the built-in "explore" in use and this gives none; the reason then appears
  // only in the log.
  if (agents_.find(name) != agents_.end()) return std::nullopt;
  auto it = failures_.find(name);
  if (it == failures_.end()) return std::nullopt;
  return "agent '" + std::string(name) + "' could not be loaded: " + it->second;
}

// Reads the whole directory before touching the registry, then takes the lock anew for each entry,
// so another thread may see part of the directory's agents for a moment.
size_t AgentRegistry::load_dir(const fs::path& dir, const platform::FileReader& read) {
  std::vector<AgentLoadFailure> failures;
  std::vector<AgentDefinition> definitions = load_agents_from_dir(dir, &failures, read);
  for (AgentLoadFailure& failure : failures) record_failure(std::move(failure));
  for (AgentDefinition& def : definitions) register_agent(std::move(def));
  // Moving the elements out does not shorten the vector, so this is still the number of
  // definitions read. Two files that give the same name count as 2 but leave one agent.
  return definitions.size();
}

// Never fails as a whole: what can be read is returned, in directory order, and what cannot is
// logged and, if `failures` is not null, added there. Two files with the same agent name are both
// returned, and the order decides which one the registry keeps.
std::vector<AgentDefinition> load_agents_from_dir(const fs::path& dir,
                                                  std::vector<AgentLoadFailure>* failures,
                                                  const platform::FileReader& read) {
  std::vector<AgentDefinition> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing directory ends here too: it gives a warning and an empty result, but no entry in
  // `failures`.
  if (ec) {
    KLOG_WARN(kTarget) << "Failed to read agent directory: " << dir.string();
    return out;
  }
  std::size_t entries = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error in the middle of the walk ends it without a message; the definitions read so far
    // are still returned.
    if (ec) break;
    // Counts every entry, not just agent files, so a huge folder of unrelated files cannot keep
    // the walk going. The entry that passes the limit is not looked at.
    if (++entries > platform::kMaxDefinitionFolderEntries) {
      KLOG_WARN(kTarget).field("dir", dir.string())
          << "Agent directory " << dir.string() << " holds more than "
          << platform::kMaxDefinitionFolderEntries << " entries — the rest is left out";
      break;
    }
    const fs::path path = it->path();
    std::error_code type_ec;
    // An entry whose type cannot be read, such as a link to nothing, is passed over and the walk
    // goes on.
    if (!fs::is_regular_file(path, type_ec) || type_ec) continue;  // links are followed
    const std::string file_name = path.filename().string();
    // The last dot decides: "a.b.yaml" has the extension "yaml" and the name "a.b".
    const size_t dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;  // ".md" alone has no extension
    const std::string extension = file_name.substr(dot + 1);
    if (!platform::is_valid_utf8(extension)) continue;
    const bool markdown = extension == "md";
    const bool yaml = extension == "yaml" || extension == "yml";
    // The comparison is case-sensitive, so "X.MD" is passed over like any unrelated file, without
    // a warning or a failure.
    if (!markdown && !yaml) continue;

    // A file left out is told to whoever names its agent: the name of the file, without the
    // extension, is the name its author most likely gave it.
    auto left_out = [&](std::string reason) {
      // The failure is filed under the file's name even when the text gives another one, because a
      // file that did not parse has no dependable name inside.
      if (failures) failures->push_back({file_name.substr(0, dot), std::move(reason)});
    };
    // An empty `read` means the platform's own reader; both get the same size bound.
    auto text = read ? read(path, platform::kDefinitionFileBound)
                     : platform::read_file(path, platform::kDefinitionFileBound);
    // The order matters: the text may be looked at only after ok(). The reason below makes the
    // same distinction between a failed read and bytes that are not UTF-8.
    if (!text.ok() || !platform::is_valid_utf8(*text)) {
      KLOG_WARN(kTarget) << "Failed to read agent file: " << path.string();
      left_out(path.string() + ": " + (text.ok() ? "not UTF-8 text" : text.error().display()));
      continue;
    }
    // New for each file, so a line other than 0 below can only come from this file's YAML.
    permissions::YamlFault fault;
    std::string_view front;
    auto def =
        markdown ? markdown_definition(*text, &fault, &front) : yaml_definition(*text, &fault);
    if (!def.ok()) {
      // One text for the log and for whoever names the agent: where the YAML broke is told as a
      // line and column of the file itself, not of its front matter.
      std::string reason = path.string() + ": " + def.error().display();
      if (fault.line != 0) {
        const platform::TextPlace at =
            markdown ? platform::place_in(*text, front, fault.line, fault.column)
                     : platform::TextPlace{fault.line, fault.column};
        reason = fmt::format("{} line {}, column {}: {}", path.string(), at.line, at.column,
                             fault.message);
      }
      KLOG_WARN(kTarget) << "Failed to parse agent file " << reason;
      // Moved only after the log line above has used it.
      left_out(std::move(reason));
      continue;
    }
    KLOG_DEBUG(kTarget) << "Loaded agent '" << def->name << "' from " << path.string();
    out.push_back(std::move(*def));
  }
  return out;
}

}  // namespace kelvra::core::subagent
