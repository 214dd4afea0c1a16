/*
 * Builds one session's parts from the agent's side, the session's options, a workspace path and a
 * model client. `assemble_session_parts` calls the builders below it in a set order and puts what
 * they return into the `SessionParts` it hands back. Settings come from the code config, the
 * agent's loop config and the options, and each builder holds its own rule for which one wins. The
 * tool registry is shared state filled in stages, so what a step sees in it depends on where the
 * step stands. When AGENTS.md, a skill folder, the memory store, the lane queue or the session
 * store fails, the session goes on without it after a warning.
 */
#include "core/agent_api/internal/assembly.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "core/agent_api/internal/text.hpp"
#include "core/agent_tools/skill/skill_tool.hpp"
#include "core/agent_tools/task/task_tool.hpp"
#include "core/docs/default_parser.hpp"
#include "core/events/agent_event.hpp"
#include "core/mcp/tools/tools.hpp"
#include "core/memory/agent_memory.hpp"
#include "core/permissions/policy.hpp"
#include "core/plugin/plugin.hpp"
#include "core/skills/registry.hpp"
#include "core/store/session_store.hpp"
#include "core/subagent/agent_definition.hpp"
#include "core/tools/agentic/register.hpp"
#include "core/tools/own_files.hpp"
#include "core/tools/web/web_search.hpp"
#include "memory/file_store.hpp"
#include "platform/channel.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::agent_api::internal {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "kelvra_code_core::agent_api";
// Capacity of the broadcast channel made in `make_event_sender`. A subscriber can get a lagged
// status in place of a value, as the background task tests allow for, so reading loops must go on
// past it.
constexpr size_t kEventChannelSlots = 256;
// Ends in a blank line, so the file's own first line starts a new paragraph under the heading.
constexpr const char* kProjectHeading = "# Project Instructions (AGENTS.md)\n\n";

// What every session's memory gets, whatever the configuration's own memory section says: no
// prune policy, so a session never starts a pruning task.
kelvra::memory::MemoryConfig session_memory_config() {
  // Both kinds of store in `build_memory`, the host's own and the file one, get these same limits.
  kelvra::memory::MemoryConfig config;
  config.max_short_term = 100;
  config.max_working = 10;
  config.prune_interval_secs = 3600;
  config.prune_policy = std::nullopt;
  config.relevance.decay_days = 30;
  // The two weights add up to 1; change them together to keep that.
  config.relevance.importance_weight = 0.7f;
  config.relevance.recency_weight = 0.3f;
  return config;
}

// Appends `text` to the `extra` slot with a blank line between, or makes it the whole slot.
void append_extra(prompts::SystemPromptSlots& slots, const std::string& text) {
  // An absent slot and an empty one count alike, so the result never opens with blank lines. With
  // "A" in the slot and "B" as the text it becomes "A", a blank line, "B"; with nothing in the
  // slot it is just "B".
  if (!slots.extra || slots.extra->empty()) {
    slots.extra = text;
  } else {
    slots.extra = *slots.extra + "\n\n" + text;
  }
}

// The workspace's AGENTS.md (the root only; no parent is searched), put into the `extra` slot.
// Nobody asked for it in a call, so it is opened as `read` would open it, under the session's
// rules: a link out of the workspace, a pipe, a file a rule keeps from being read (by any name)
// is left out with a warning naming it; more than the bound is cut, also with a warning.
void load_project_instructions(const tools::OwnFiles& files, prompts::SystemPromptSlots& slots) {
  // Used in the log lines only; the read below goes by the bare file name and lets `files` resolve
  // it against the workspace.
  const fs::path path = files.workspace() / "AGENTS.md";
  // The result has three cases: an error, which is warned about and skipped; success with no
  // value, which means no such file and is passed over silently; and a value holding the text and
  // whether it was cut.
  auto file = files.read("AGENTS.md", tools::kInstructionsFileBound, true);
  if (!file.ok()) {
    KLOG_WARN(kTarget).field("path", path.string()).field("error", file.error().display())
        << "Failed to read AGENTS.md — skipping";
    return;
  }
  if (!*file) return;  // absent
  std::string& text = (*file)->text;
  // A cut file is not refused: after the warning its start goes on through the same steps as a
  // whole file.
  if ((*file)->cut) {
    KLOG_WARN(kTarget)
            .field("path", path.string())
            .field("limit", static_cast<uint64_t>(tools::kInstructionsFileBound.max_bytes))
        << "AGENTS.md is larger than the limit of " << tools::kInstructionsFileBound.max_bytes
        << " bytes for an instruction file — only its start is used";
  }
  // Trimming serves this test only. Without it a file of blanks and newlines would put a heading
  // with nothing under it into the prompt.
  if (trim_unicode(text).empty()) {
    KLOG_DEBUG(kTarget).field("path", path.string()) << "AGENTS.md exists but is empty — skipping";
    return;
  }
  KLOG_INFO(kTarget).field("path", path.string()) << "Auto-loaded AGENTS.md from workspace root";
  // The file goes in exactly as read, not trimmed.
  append_extra(slots, kProjectHeading + text);
}

}  // namespace

// The order of the steps is part of the contract, since many read what an earlier one put in the
// registry or in `parts`. `client` is copied into the steps that need it and moved into `parts`
// only near the end, so a new step that uses it must stand before that move.
SessionParts assemble_session_parts(const AgentSide& agent, std::string workspace,
                                    std::shared_ptr<llm::LlmClient> client,
                                    const SessionOptions& options) {
  // `agent.code_config` must not be null; it is read throughout and then shared with the session
  // in the last step.
  const config::CodeConfig& code_config = *agent.code_config;
  SessionParts parts;
  // Comes first because the executor, the permission rules, the reads of the session's own files
  // and the tool context must all work from the same resolved path.
  parts.workspace = resolve_workspace(std::move(workspace));

  // Tools. The steps marked "to come" fill in here, each in its place, as their subsystems land.
  parts.tool_executor = make_tool_executor(parts.workspace);  // web_fetch: a built-in
  // This is the executor's own registry, so whatever is registered through it below is what
  // `parts.tool_executor` offers.
  const std::shared_ptr<tools::ToolRegistry>& registry = parts.tool_executor->registry();
  // Must run before `register_delegation_tools`, which looks up "web_search" by name to pass it on
  // to child tasks. Registered later, it would be missing from the children while the session
  // itself still had it.
  register_web_search_tool(*registry);
  // The agentic settings, then the document parsers (build_document_parsers).
  const ToolSettings settings = make_tool_settings(code_config, options);
  register_agentic_tools(parts.tool_executor, client, settings);
  apply_registry_settings(*registry, settings);
  parts.agent_registry = build_agent_registry(code_config, options, parts.workspace);
  // Not null, whatever the options hold, so it can be dereferenced further down without a check.
  parts.mcp_manager = choose_mcp_manager(agent, options);
  parts.task_executor = register_delegation_tools(parts.tool_executor, parts.agent_registry, client,
                                                  options, parts.workspace, parts.mcp_manager);
  // To come, run_team, over the same agent types.
  register_mcp_tools(*registry, agent, options);
  // A list taken at this moment, which becomes the loop's `tools`. Tools registered above, those
  // of MCP servers included, are in it; anything that plugins or the Skill tool register below is
  // not. Moving this line changes what the loop is told it has.
  std::vector<llm::ToolDefinition> recorded_tools = registry->definitions();  // no Skill tool yet

  // Prompt, skills and plugins.
  prompts::SystemPromptSlots slots = build_prompt_slots(agent.loop, options, parts.workspace);
  parts.skill_registry = build_skills(agent.loop, options, parts.workspace);
  // Plugins get the agent's default client, not the `client` made for this session.
  load_session_plugins(options, registry, agent.default_client, settings, parts.skill_registry);
  // Follows the plugin load because plugins are handed this same skill registry, and the listing
  // should cover what they add. It also puts the skills after the project instructions in the
  // `extra` slot.
  append_skill_listing(slots, *parts.skill_registry);

  // Memory.
  MemoryPart memory = build_memory(options);
  parts.memory = std::move(memory.memory);
  parts.init_warning = std::move(memory.init_warning);
  // A memory warning already there is kept and the servers' text joined to it with "; ", so the
  // host reads one line that names both troubles. With no memory warning the servers' text stands
  // alone.
  if (auto unavailable = unavailable_mcp_servers(*parts.mcp_manager)) {
    parts.init_warning =
        parts.init_warning ? *parts.init_warning + "; " + *unavailable : std::move(unavailable);
  }

  // Loop settings, then the Skill tool that runs skills with them.
  parts.config = build_loop_settings(agent.loop, options, std::move(recorded_tools),
                                     std::move(slots), parts.skill_registry, parts.memory);
  // `build_loop_settings` copies the checker from the options as it is; here it is replaced by one
  // placed in the workspace. This is done before the next line, which hands the config to the
  // Skill tool.
  parts.config.permission_checker =
      place_permissions_in_workspace(std::move(parts.config.permission_checker), parts.workspace);
  register_skill_tool(parts.tool_executor, parts.skill_registry, client, parts.config);

  // Events, then the context of the session's runs.
  tools::AgentEventSender events = make_event_sender();
  // The queue is built before the tool context because the sender is moved into the context on the
  // next line. Both then publish to the same channel.
  parts.lane_queue = build_lane_queue(options, events);
  parts.tool_context = build_tool_context(parts.workspace, settings, std::move(events));
  // The host's direct tool calls start their background processes in the session's scope too.
  registry->set_process_scope(parts.tool_context.process_scope);
  // The registry and the tool context share this one scope, so a single call sets the limit for
  // both. With no option set, the scope keeps its own default.
  if (options.max_background_processes) {
    parts.tool_context.process_scope->set_max_processes(
        static_cast<std::size_t>(*options.max_background_processes));
  }
  // Needs the finished context, since a sandbox is set on the registry and on the context alike.
  apply_sandbox(options, *registry, parts.tool_context);
  // Chosen once and then copied to the context. A second call could return another random id, and
  // the session and its tools would disagree.
  parts.session_id = choose_session_id(options);
  parts.tool_context.session_id = parts.session_id;

  // Store, scheduler, commands and hooks.
  parts.session_store = build_session_store(options, code_config);
  parts.auto_save = options.auto_save;
  SchedulerPart scheduler = build_scheduler_and_commands();
  parts.cron_scheduler = std::move(scheduler.scheduler);
  parts.fire_receiver = std::move(scheduler.fires);
  parts.command_registry = std::move(scheduler.commands);
  HooksPart hooks = build_hooks(options);  // supervision arrives as the outside executor
  parts.hook_engine = std::move(hooks.engine);
  parts.hook_executor = std::move(hooks.outside);

  // The model.
  parts.model_name = choose_model_name(options, code_config);
  parts.llm_client = std::move(client);
  parts.code_config = agent.code_config;
  return parts;
}

// Returns null both when no queue was asked for and when creating it failed, so callers must
// handle a session without one; only the failure is logged. The queue carries a fresh id of its
// own, not the session's, and is already started when it is returned.
std::shared_ptr<session_lane_queue::SessionLaneQueue> build_lane_queue(
    const SessionOptions& options, const tools::AgentEventSender& events) {
  if (!options.queue_config) return nullptr;
  auto made = session_lane_queue::SessionLaneQueue::create(platform::uuid_v4(),
                                                           *options.queue_config, events);
  if (!made.ok()) {
    KLOG_WARN(kTarget) << "Failed to create session lane queue: " << made.error().message();
    return nullptr;
  }
  (*made)->start();
  return std::move(made).value();
}

// Registers tools only for a manager set in the session's options. Without one it does nothing,
// even if `choose_mcp_manager` falls back to the agent's.
void register_mcp_tools(tools::ToolRegistry& registry, const AgentSide& agent,
                        const SessionOptions& options) {
  if (!options.mcp_manager) return;
  // The managers are compared by pointer. When the session was given the agent's own, the tools
  // the agent has already listed are used again; a different manager is asked for its list.
  const std::vector<std::pair<std::string, mcp::McpTool>> listed =
      options.mcp_manager == agent.mcp_manager ? agent.mcp_tools
                                               : options.mcp_manager->get_all_tools();
  for (auto& tool : mcp::tools::create_all_mcp_tools(listed, options.mcp_manager)) {
    registry.register_tool(std::move(tool));
  }
}

// Gives no value when no server qualifies, so the caller can test the result directly. Two failed
// servers "a" and "b" give "MCP server 'a' is not available: ...; MCP server 'b' is not available:
// ...".
std::optional<std::string> unavailable_mcp_servers(const mcp::McpManager& manager) {
  std::optional<std::string> out;
  for (const auto& [name, status] : manager.get_status()) {
    // A server with a client is started again by its next call; one without never comes back.
    if (status.state != mcp::McpServerState::kFailed || !status.error || manager.client(name)) {
      continue;
    }
    std::string line = "MCP server '" + name + "' is not available: " + *status.error;
    out = out ? *out + "; " + line : std::move(line);
  }
  return out;
}

// The session's manager wins over the agent's, and a new one stands in when neither is set. That
// last case keeps the result non-null, which the status check and the children's tool listing both
// rely on.
std::shared_ptr<mcp::McpManager> choose_mcp_manager(const AgentSide& agent,
                                                    const SessionOptions& options) {
  if (options.mcp_manager) return options.mcp_manager;
  if (agent.mcp_manager) return agent.mcp_manager;
  return std::make_shared<mcp::McpManager>();
}

// `canonical` makes the path absolute and resolves links, but fails if the path does not exist.
// The path is then returned just as given, so it may still be relative or lead through a link. The
// `error_code` form keeps that failure from throwing.
fs::path resolve_workspace(std::string workspace) {
  fs::path path(std::move(workspace));
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  return path;
}

// A section missing from the configuration is replaced by its defaults, so those pointers are set
// in every case. `search` is the exception: it stays null when not configured, and readers must
// check it. The parsers are built last because they are made from `default_parser`.
ToolSettings make_tool_settings(const config::CodeConfig& config, const SessionOptions& options) {
  ToolSettings settings;
  settings.agentic_search = std::make_shared<const config::AgenticSearchConfig>(
      config.agentic_search.value_or(config::AgenticSearchConfig{}));
  settings.agentic_parse = std::make_shared<const config::AgenticParseConfig>(
      config.agentic_parse.value_or(config::AgenticParseConfig{}));
  settings.default_parser = std::make_shared<const config::DefaultParserConfig>(
      config.default_parser.value_or(config::DefaultParserConfig{}));
  if (config.search) settings.search = std::make_shared<const config::SearchConfig>(*config.search);
  settings.web_fetch = std::make_shared<const config::WebFetchConfig>(
      config.web_fetch.value_or(config::WebFetchConfig{}));
  settings.document_parsers = build_document_parsers(*settings.default_parser, options);
  return settings;
}

// A registry given by the host is used as it is; `config` and the options' OCR provider then play
// no part.
std::shared_ptr<docs::DocumentParserRegistry> build_document_parsers(
    const config::DefaultParserConfig& config, const SessionOptions& options) {
  if (options.document_parser_registry) return options.document_parser_registry;
  return docs::DocumentParserRegistry::new_with_default_parser(config, options.ocr_provider);
}

std::shared_ptr<tools::ToolExecutor> make_tool_executor(const fs::path& workspace) {
  return std::make_shared<tools::ToolExecutor>(workspace);
}

// Each tool needs its section's `enabled` flag, and parsing needs a model client as well. With
// both enabled but a null client, a warning is logged and the registration gets search true and
// parse false.
void register_agentic_tools(const std::shared_ptr<tools::ToolExecutor>& executor,
                            std::shared_ptr<llm::LlmClient> client, const ToolSettings& settings) {
  const bool search = settings.agentic_search && settings.agentic_search->enabled;
  bool parse = settings.agentic_parse && settings.agentic_parse->enabled;
  if (parse && !client) {
    KLOG_WARN(kTarget) << "No LLM client for agentic_parse — the tool is left out";
    parse = false;
  }
  tools::agentic::register_agentic_tools(*executor->registry(), std::move(client), search, parse);
}

void register_web_search_tool(tools::ToolRegistry& registry) {
  tools::web::register_web_search(registry);
}

// Parsers and search settings are set only when present, leaving the registry's own values
// otherwise. `build_tool_context` puts these same settings into the context, so a new setting
// usually belongs in both places. Private addresses stay off when there is no web_fetch section.
void apply_registry_settings(tools::ToolRegistry& registry, const ToolSettings& settings) {
  if (settings.document_parsers) registry.set_document_parsers(settings.document_parsers);
  if (settings.search) registry.set_search_config(settings.search);
  registry.set_agentic_search_config(settings.agentic_search);
  registry.set_agentic_parse_config(settings.agentic_parse);
  registry.set_default_parser_config(settings.default_parser);
  registry.set_allow_private_addresses(settings.web_fetch &&
                                       settings.web_fetch->allow_private_addresses);
}

std::shared_ptr<subagent::AgentRegistry> build_agent_registry(const config::CodeConfig& config,
                                                              const SessionOptions& options,
                                                              const fs::path& workspace) {
  std::shared_ptr<subagent::AgentRegistry> registry = subagent::AgentRegistry::create();
  // The configuration's folders go first and the session's are added after them.
  std::vector<fs::path> dirs = config.agent_dirs;
  dirs.insert(dirs.end(), options.agent_dirs.begin(), options.agent_dirs.end());
  // A folder in the workspace is one a peer may fill: its files are read as `read` would.
  const tools::OwnFiles files(workspace, options.permission_checker);
  for (const fs::path& dir : platform::distinct_folders(dirs))
    registry->load_dir(dir, files.reader());
  return registry;
}

// Builds the task executor, registers the task tools over it and returns the same object, so the
// session and its tools share one. Children take their permission checker and security provider
// from the session's options, not from the agent's config. The checker is placed in the workspace
// here too, because the options still hold it unplaced.
std::shared_ptr<const tools::task::TaskExecutor> register_delegation_tools(
    const std::shared_ptr<tools::ToolExecutor>& executor,
    std::shared_ptr<subagent::AgentRegistry> agents, std::shared_ptr<llm::LlmClient> client,
    const SessionOptions& options, const fs::path& workspace,
    std::shared_ptr<mcp::McpManager> mcp_manager) {
  tools::task::TaskExecutor::Parts task_parts;
  task_parts.workspace = workspace;
  task_parts.agent_registry = std::move(agents);
  task_parts.llm_client = std::move(client);
  task_parts.limits.permission_checker =
      place_permissions_in_workspace(options.permission_checker, workspace);
  task_parts.limits.security_provider = options.security_provider;
  // The lookup gives null when no such tool is registered, and the children then start without it.
  if (auto web_search = executor->registry()->get("web_search")) {
    task_parts.child_builtins.push_back(std::move(web_search));
  }
  // Children call the servers the session's runs call, as connected when the child starts.
  task_parts.mcp_tools = [manager = std::move(mcp_manager)] {
    return mcp::tools::create_all_mcp_tools(manager->get_all_tools(), manager);
  };
  auto tasks = std::make_shared<const tools::task::TaskExecutor>(std::move(task_parts));
  tools::task::register_task_tools(*executor->registry(), tasks);
  return tasks;
}

// Slots set in the options replace the agent's as a whole; the two are not merged field by field.
// The project instructions are then added behind whatever `extra` the chosen slots hold.
prompts::SystemPromptSlots build_prompt_slots(const agent::AgentConfig& agent,
                                              const SessionOptions& options,
                                              const fs::path& workspace) {
  prompts::SystemPromptSlots slots = options.prompt_slots.value_or(agent.prompt_slots);
  const tools::OwnFiles files(workspace, options.permission_checker);
  load_project_instructions(files, slots);
  return slots;
}

std::shared_ptr<skills::SkillRegistry> build_skills(const agent::AgentConfig& agent,
                                                    const SessionOptions& options,
                                                    const fs::path& workspace) {
  // The session adds its skills to a fork of the agent's registry, not to the agent's own object.
  // With no agent registry it starts from the built-in skills.
  std::shared_ptr<skills::SkillRegistry> registry =
      agent.skill_registry ? agent.skill_registry->fork() : skills::SkillRegistry::with_builtins();
  if (options.skill_registry) {
    for (const auto& skill : options.skill_registry->all()) registry->register_unchecked(skill);
  }
  // The session's own folders may lie in its workspace: their files are read as `read` would.
  const tools::OwnFiles files(workspace, options.permission_checker);
  // The load returns the folders that failed, each with its error. A bad folder costs a warning
  // and does not stop the session.
  for (const auto& [dir, error] : registry->load_from_dirs(options.skill_dirs, files.reader())) {
    KLOG_WARN(kTarget).field("dir", dir.string()).field("error", error.message())
        << "Failed to load session skill dir — skipping";
  }
  return registry;
}

void load_session_plugins(const SessionOptions& options,
                          const std::shared_ptr<tools::ToolRegistry>& registry,
                          const std::shared_ptr<llm::LlmClient>& default_client,
                          const ToolSettings& settings,
                          const std::shared_ptr<skills::SkillRegistry>& skills) {
  if (options.plugins.empty()) return;
  // The parsers are the ones the session's settings hold, and `skills` is passed both in the
  // context and as the registry to load into; it must not be null.
  plugin::PluginContext context{default_client, settings.document_parsers, skills};
  plugin::load_plugins(options.plugins, registry, context, *skills);
}

void append_skill_listing(prompts::SystemPromptSlots& slots, const skills::SkillRegistry& skills) {
  const std::string listing = skills.to_system_prompt();
  // An empty listing is left out, or the slot would end in a needless blank line.
  if (!listing.empty()) append_extra(slots, listing);
}

// A store given by the host wins, then a file store in the given folder; with neither, `memory`
// stays null and no warning is set. When the file store cannot be created, `memory` is null as
// well and `init_warning` tells the two cases apart.
MemoryPart build_memory(const SessionOptions& options) {
  MemoryPart part;
  if (options.memory_store) {
    part.memory = memory::AgentMemory::with_config(options.memory_store, session_memory_config());
  } else if (options.file_memory_dir) {
    auto store = kelvra::memory::FileMemoryStore::create(*options.file_memory_dir);
    if (store.ok()) {
      part.memory =
          memory::AgentMemory::with_config(std::move(store).value(), session_memory_config());
    } else {
      // The whole chain: its innermost cause says which file and what bound it broke.
      part.init_warning = "Failed to create file memory store: " + store.error().display();
      KLOG_WARN(kTarget) << *part.init_warning;
    }
  }
  return part;
}

// Both the session's loop and its child tasks get their checker through here, so a change to how
// rules are placed reaches both.
std::shared_ptr<permissions::PermissionChecker> place_permissions_in_workspace(
    std::shared_ptr<permissions::PermissionChecker> checker,
    const std::filesystem::path& workspace) {
  return permissions::place_in_workspace(std::move(checker), workspace);
}

// Starts from a copy of the agent's config and overlays the session in two ways. Some fields are
// taken from the options whatever they hold; others only when the option is set. A new field has
// to be put in the right group, since the first kind discards the agent's value.
agent::AgentConfig build_loop_settings(const agent::AgentConfig& agent,
                                       const SessionOptions& options,
                                       std::vector<llm::ToolDefinition> recorded_tools,
                                       prompts::SystemPromptSlots slots,
                                       std::shared_ptr<skills::SkillRegistry> skills,
                                       std::shared_ptr<memory::AgentMemory> memory) {
  agent::AgentConfig loop = agent;
  loop.tools = std::move(recorded_tools);
  loop.context_providers = options.context_providers;
  loop.prompt_slots = std::move(slots);
  loop.skill_registry = std::move(skills);
  loop.memory = std::move(memory);
  // These three are assigned even when the options leave them null, so an agent's own provider,
  // checker or confirmation manager does not carry over into the session.
  loop.security_provider = options.security_provider;
  loop.permission_checker = options.permission_checker;
  loop.confirmation_manager = options.confirmation_manager;
  // From here an unset option keeps the agent's value: with 50 tool rounds in the agent's config,
  // an unset `max_tool_rounds` leaves 50 and an option of 5 gives 5.
  if (options.tool_timeout_ms) loop.tool_timeout_ms = options.tool_timeout_ms;
  if (options.max_tool_rounds) loop.max_tool_rounds = *options.max_tool_rounds;
  if (options.max_parse_retries) loop.max_parse_retries = *options.max_parse_retries;
  if (options.circuit_breaker_threshold) {
    loop.circuit_breaker_threshold = *options.circuit_breaker_threshold;
  }
  if (options.max_continuation_turns) loop.max_continuation_turns = *options.max_continuation_turns;
  if (options.continuation_enabled) loop.continuation_enabled = *options.continuation_enabled;
  // Not the agent's value: a session compacts at 0.8 unless its options say otherwise.
  loop.auto_compact_threshold = options.auto_compact_threshold.value_or(0.8f);
  // Plain values, not optional ones: the options decide, whatever the agent's config says.
  loop.planning_enabled = options.planning;
  loop.goal_tracking = options.goal_tracking;
  loop.auto_compact = options.auto_compact;
  return loop;
}

// The tool is handed `loop` as it stands, so the config's tools, memory and placed checker must
// already be in it.
void register_skill_tool(const std::shared_ptr<tools::ToolExecutor>& executor,
                         std::shared_ptr<skills::SkillRegistry> skills,
                         std::shared_ptr<llm::LlmClient> client, const agent::AgentConfig& loop) {
  executor->registry()->register_builtin(std::make_shared<tools::skill::SkillTool>(
      std::move(skills), std::move(client), executor, loop));
}

tools::AgentEventSender make_event_sender() {
  // The channel comes with a first receiver that nobody here reads. Moving it into the inner block
  // destroys it at once; readers get their own by calling `subscribe` on the sender.
  auto [sender, receiver] = platform::broadcast<agent::AgentEvent>(kEventChannelSlots);
  { auto dropped = std::move(receiver); }
  return std::make_shared<platform::BroadcastSender<agent::AgentEvent>>(std::move(sender));
}

// The result is not yet complete: the caller still fills in the session id, the process limit and
// the sandbox. The process scope is new on each call, so sessions do not share their background
// processes.
tools::ToolContext build_tool_context(const fs::path& workspace, const ToolSettings& settings,
                                      tools::AgentEventSender events) {
  tools::ToolContext context = tools::ToolContext::make(workspace);
  context.search_config = settings.search;
  context.agentic_search_config = settings.agentic_search;
  context.agentic_parse_config = settings.agentic_parse;
  context.default_parser_config = settings.default_parser;
  context.allow_private_addresses =
      settings.web_fetch && settings.web_fetch->allow_private_addresses;
  context.agent_event_tx = std::move(events);
  context.document_parsers = settings.document_parsers;
  context.process_scope = std::make_shared<platform::ProcessScope>();
  return context;
}

// The handle goes to the registry and to the context, so direct tool calls and the session's runs
// use the same sandbox. A `sandbox_config` on its own has no effect beyond the warning.
void apply_sandbox(const SessionOptions& options, tools::ToolRegistry& registry,
                   tools::ToolContext& context) {
  if (options.sandbox_handle) {
    registry.set_sandbox(options.sandbox_handle);
    context.sandbox = options.sandbox_handle;
  } else if (options.sandbox_config) {
    KLOG_WARN(kTarget) << "sandbox_config is set but no sandbox_handle was provided — bash "
                          "commands will run locally";
  }
}

// Without an id in the options, every call makes a new random one.
std::string choose_session_id(const SessionOptions& options) {
  return options.session_id.value_or(platform::uuid_v4());
}

// A store from the options wins over the configured folder. Null means either that no folder is
// configured or that the store could not be created there; only the second is logged.
std::shared_ptr<store::SessionStore> build_session_store(const SessionOptions& options,
                                                         const config::CodeConfig& config) {
  if (options.session_store) return options.session_store;
  if (!config.sessions_dir) return nullptr;
  auto created = store::FileSessionStore::create(*config.sessions_dir);
  if (!created.ok()) {
    KLOG_WARN(kTarget) << "Failed to create session store from sessions_dir: "
                       << created.error().message();
    return nullptr;
  }
  return std::move(created).value();
}

SchedulerPart build_scheduler_and_commands() {
  scheduler::CronScheduler::Created cron = scheduler::CronScheduler::create();
  std::shared_ptr<commands::CommandRegistry> commands = commands::CommandRegistry::create();
  // The commands are bound to the scheduler before it is moved into the result, so they act on the
  // same one the session keeps. The receiver of its fires is handed back beside it for the session
  // to read.
  commands::register_scheduler_commands(*commands, cron.scheduler);
  return {std::move(cron.scheduler), std::move(cron.fires), std::move(commands)};
}

// The engine is new for each session, while the executor is the host's and is null when none was
// given.
HooksPart build_hooks(const SessionOptions& options) {
  return {std::make_shared<hooks::HookEngine>(), options.hook_executor};
}

// The session's model comes first, then the configured default, then the text "unknown", so the
// name is never missing. It only labels the session here; the client is passed in separately.
std::string choose_model_name(const SessionOptions& options, const config::CodeConfig& config) {
  return options.model.value_or(config.default_model.value_or("unknown"));
}

}  // namespace kelvra::core::agent_api::internal
