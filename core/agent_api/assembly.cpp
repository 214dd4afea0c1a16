// Agent::build_session: the one place where a session's parts are created and wired together.
//
// The order below is deliberate: each part sees the ones made before it. The tool list recorded
// for the session is taken once the workspace tools, agentic tools, delegation tools and MCP
// tools are in, and before the Skill tool, so that slash commands and saved records list the
// tools of the workspace while every run still offers the Skill tool. The prompt's project
// instructions come before the skill listing. Nothing here fails the assembly: an optional part
// that cannot be made is logged and left out.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "core/agent_api/agent.hpp"
#include "core/agent_api/internal/text.hpp"
#include "core/commands/commands.hpp"
#include "core/config/sections.hpp"
#include "core/events/agent_event.hpp"
#include "core/memory/agent_memory.hpp"
#include "core/plugin/plugin.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/skills/registry.hpp"
#include "core/store/session_store.hpp"
#include "core/tools/skill/skill_tool.hpp"
#include "memory/file_store.hpp"
#include "platform/channel.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::agent_api {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "kelvra_code_core::agent_api";
constexpr size_t kEventChannelSlots = 256;
constexpr const char* kProjectHeading = "# Project Instructions (AGENTS.md)\n\n";

// What every session's memory gets, whatever the configuration's own memory section says: no
// prune policy, so a session never starts a pruning task.
kelvra::memory::MemoryConfig session_memory_config() {
  kelvra::memory::MemoryConfig config;
  config.max_short_term = 100;
  config.max_working = 10;
  config.prune_interval_secs = 3600;
  config.prune_policy = std::nullopt;
  config.relevance.decay_days = 30;
  config.relevance.importance_weight = 0.7f;
  config.relevance.recency_weight = 0.3f;
  return config;
}

// Appends `text` to the `extra` slot with a blank line between, or makes it the whole slot.
void append_extra(prompts::SystemPromptSlots& slots, const std::string& text) {
  if (!slots.extra || slots.extra->empty()) {
    slots.extra = text;
  } else {
    slots.extra = *slots.extra + "\n\n" + text;
  }
}

// The workspace's AGENTS.md (the root only; no parent is searched), put into the `extra` slot.
void load_project_instructions(const fs::path& workspace, prompts::SystemPromptSlots& slots) {
  const fs::path path = workspace / "AGENTS.md";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return;  // absent, a directory, or unreadable metadata
  auto text = platform::read_file(path);
  std::string error;
  if (!text.ok()) {
    error = text.error().display();
  } else if (!platform::is_valid_utf8(*text)) {
    error = "stream did not contain valid UTF-8";
  }
  if (!error.empty()) {
    KLOG_WARN(kTarget).field("path", path.string()).field("error", error)
        << "Failed to read AGENTS.md — skipping";
    return;
  }
  if (internal::trim_unicode(*text).empty()) {
    KLOG_DEBUG(kTarget).field("path", path.string()) << "AGENTS.md exists but is empty — skipping";
    return;
  }
  KLOG_INFO(kTarget).field("path", path.string()) << "Auto-loaded AGENTS.md from workspace root";
  // The file goes in exactly as read, not trimmed.
  append_extra(slots, kProjectHeading + *text);
}

}  // namespace

std::shared_ptr<AgentSession> Agent::build_session(std::string workspace_text,
                                                   std::shared_ptr<llm::LlmClient> client,
                                                   const SessionOptions& options) const {
  const config::CodeConfig& cc = *code_config_;

  // Workspace: canonical when possible, else exactly as given.
  fs::path workspace(workspace_text);
  {
    std::error_code ec;
    fs::path canonical = fs::canonical(workspace, ec);
    if (!ec) workspace = std::move(canonical);
  }

  // Tool executor, with the built-in tools in its registry.
  auto executor = std::make_shared<tools::ToolExecutor>(workspace);
  const std::shared_ptr<tools::ToolRegistry>& registry = executor->registry();

  // Agentic settings.
  auto agentic_search = std::make_shared<const config::AgenticSearchConfig>(
      cc.agentic_search.value_or(config::AgenticSearchConfig{}));
  auto agentic_parse = std::make_shared<const config::AgenticParseConfig>(
      cc.agentic_parse.value_or(config::AgenticParseConfig{}));
  auto default_parser = std::make_shared<const config::DefaultParserConfig>(
      cc.default_parser.value_or(config::DefaultParserConfig{}));
  std::shared_ptr<const config::SearchConfig> search;
  if (cc.search) search = std::make_shared<const config::SearchConfig>(*cc.search);

  // Document parsers: the options' registry when given. The default registry (plain text plus
  // the default parser with the options' OCR provider) is made here once document parsing
  // exists in this engine.
  std::shared_ptr<docs::DocumentParserRegistry> parsers = options.document_parser_registry;

  // Agentic tools (agentic_search, agentic_parse): registered here once they exist in this
  // engine, each only when its settings are enabled.

  // Registry settings: the default context of calls made without one.
  if (parsers) registry->set_document_parsers(parsers);
  if (search) registry->set_search_config(search);
  registry->set_agentic_search_config(agentic_search);
  registry->set_agentic_parse_config(agentic_parse);
  registry->set_default_parser_config(default_parser);

  // Agent types: the built-in agents, then the configuration's agentDirs and the options'
  // agent_dirs in order, once sub-agents exist in this engine.

  // Delegation tools (task, parallel_task, run_team): registered here once sub-agents exist.

  // MCP tools: registered here from the options' MCP manager once the MCP client exists.

  // The recorded tool list: everything registered so far (the Skill tool comes later).
  std::vector<llm::ToolDefinition> recorded_tools = registry->definitions();

  // Prompt slots, then the project instructions.
  prompts::SystemPromptSlots slots = options.prompt_slots.value_or(config_.prompt_slots);
  load_project_instructions(workspace, slots);

  // Skills: the session's own copy of the agent's registry, the options' skills on top, then the
  // options' skill directories.
  std::shared_ptr<skills::SkillRegistry> skill_registry =
      config_.skill_registry ? config_.skill_registry->fork()
                             : skills::SkillRegistry::with_builtins();
  if (options.skill_registry) {
    for (const auto& skill : options.skill_registry->all())
      skill_registry->register_unchecked(skill);
  }
  for (const fs::path& dir : options.skill_dirs) {
    auto loaded = skill_registry->load_from_dir(dir);
    if (!loaded.ok()) {
      KLOG_WARN(kTarget).field("dir", dir.string()).field("error", loaded.error().message())
          << "Failed to load session skill dir — skipping";
    }
  }

  // Plugins get the agent's default client, not the session's.
  if (!options.plugins.empty()) {
    plugin::PluginContext plugin_context{llm_client_, parsers, skill_registry};
    plugin::load_plugins(options.plugins, registry, plugin_context, *skill_registry);
  }

  // The skill listing goes after the project instructions.
  const std::string listing = skill_registry->to_system_prompt();
  if (!listing.empty()) append_extra(slots, listing);

  // Memory.
  std::shared_ptr<memory::AgentMemory> memory;
  std::optional<std::string> init_warning;
  if (options.memory_store) {
    memory = memory::AgentMemory::with_config(options.memory_store, session_memory_config());
  } else if (options.file_memory_dir) {
    auto store = kelvra::memory::FileMemoryStore::create(*options.file_memory_dir);
    if (store.ok()) {
      memory = memory::AgentMemory::with_config(std::move(store).value(), session_memory_config());
    } else {
      init_warning = "Failed to create file memory store: " + store.error().message();
      KLOG_WARN(kTarget) << *init_warning;
    }
  }

  // Loop settings: the agent's, with the session's tools, prompt, services and options.
  agent::AgentConfig loop = config_;
  loop.tools = recorded_tools;
  loop.context_providers = options.context_providers;
  loop.prompt_slots = slots;
  loop.skill_registry = skill_registry;
  loop.memory = memory;
  loop.security_provider = options.security_provider;
  loop.permission_checker = options.permission_checker;
  loop.confirmation_manager = options.confirmation_manager;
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
  loop.planning_enabled = options.planning;
  loop.goal_tracking = options.goal_tracking;
  loop.auto_compact = options.auto_compact;

  // The Skill tool, after the recorded tool list: runs offer it, saved records do not list it.
  registry->register_builtin(
      std::make_shared<tools::skill::SkillTool>(skill_registry, client, executor, loop));

  // Event channel: its sender reaches the lane queue and the tool context; the receiver made
  // with it is not needed.
  auto [event_sender, event_receiver] = platform::broadcast<agent::AgentEvent>(kEventChannelSlots);
  tools::AgentEventSender events =
      std::make_shared<platform::BroadcastSender<agent::AgentEvent>>(std::move(event_sender));
  { auto dropped = std::move(event_receiver); }

  // Lane queue: made and started here from the options' queue_config once the session queue
  // exists in this engine.

  // Tool context of the session's runs.
  tools::ToolContext context = tools::ToolContext::make(workspace);
  context.search_config = search;
  context.agentic_search_config = agentic_search;
  context.agentic_parse_config = agentic_parse;
  context.default_parser_config = default_parser;
  context.agent_event_tx = events;
  context.document_parsers = parsers;

  // Sandbox: in both the registry's default context and the session's.
  if (options.sandbox_handle) {
    registry->set_sandbox(options.sandbox_handle);
    context.sandbox = options.sandbox_handle;
  } else if (options.sandbox_config) {
    KLOG_WARN(kTarget) << "sandbox_config is set but no sandbox_handle was provided — bash "
                          "commands will run locally";
  }

  // Session id, used verbatim when given (even when empty).
  std::string session_id = options.session_id.value_or(platform::uuid_v4());
  context.session_id = session_id;

  // Session store.
  std::shared_ptr<store::SessionStore> session_store = options.session_store;
  if (!session_store && cc.sessions_dir) {
    auto created = store::FileSessionStore::create(*cc.sessions_dir);
    if (created.ok()) {
      session_store = std::move(created).value();
    } else {
      KLOG_WARN(kTarget) << "Failed to create session store from sessions_dir: "
                         << created.error().message();
    }
  }

  // Scheduler (not started until the first prompt) and slash commands.
  scheduler::CronScheduler::Created cron = scheduler::CronScheduler::create();
  std::shared_ptr<commands::CommandRegistry> command_registry = commands::CommandRegistry::create();
  commands::register_scheduler_commands(*command_registry, cron.scheduler);

  // Hooks: an empty engine of the session's own, and the options' outside executor.
  auto hook_engine = std::make_shared<hooks::HookEngine>();

  // Model name.
  std::string model_name = options.model.value_or(cc.default_model.value_or("unknown"));

  // MCP manager: the options', else the agent's, else a new one, once the MCP client exists.

  std::shared_ptr<AgentSession> session(new AgentSession());
  session->config_ = std::move(loop);
  session->tool_context_ = std::move(context);
  session->workspace_ = std::move(workspace);
  session->session_id_ = std::move(session_id);
  session->model_name_ = std::move(model_name);
  session->init_warning_ = std::move(init_warning);
  session->llm_client_ = std::move(client);
  session->tool_executor_ = std::move(executor);
  session->hook_engine_ = std::move(hook_engine);
  session->hook_executor_ = options.hook_executor;
  session->memory_ = std::move(memory);
  session->session_store_ = std::move(session_store);
  session->auto_save_ = options.auto_save;
  session->code_config_ = code_config_;
  session->skill_registry_ = std::move(skill_registry);
  session->command_registry_ = std::move(command_registry);
  session->cron_scheduler_ = std::move(cron.scheduler);
  session->fire_receiver_ = std::move(cron.fires);
  return session;
}

}  // namespace kelvra::core::agent_api
