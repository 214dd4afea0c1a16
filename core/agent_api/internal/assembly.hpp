// Session assembly in steps: each step builds one part of a session from what the steps before it
// made, and assemble_session_parts runs them in their one fixed order into a SessionParts.
//
// The order is deliberate: each part sees the ones made before it. The tool list recorded for the
// session is taken once the workspace tools, agentic tools, delegation tools and MCP tools are in,
// and before the Skill tool, so that slash commands and saved records list the tools of the
// workspace while every run still offers the Skill tool. The project instructions come before the
// skill listing in the prompt.
//
// No step fails: an optional part that cannot be made is logged as a warning and left out, and
// the session goes on without it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/config.hpp"
#include "core/agent_api/options.hpp"
#include "core/agent_api/session.hpp"
#include "core/commands/commands.hpp"
#include "core/config/code_config.hpp"
#include "core/config/sections.hpp"
#include "core/hooks/engine.hpp"
#include "core/llm/types.hpp"
#include "core/mcp/manager.hpp"
#include "core/permissions/types.hpp"
#include "core/prompts/prompts.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/session_lane_queue/session_lane_queue.hpp"
#include "core/tools/executor.hpp"
#include "core/tools/types.hpp"

namespace kelvra::core::agent_api::internal {

// What the agent gives every session it assembles. Held by reference for the assembly only.
struct AgentSide {
  std::shared_ptr<const config::CodeConfig> code_config;
  const agent::AgentConfig& loop;                  // the agent's own loop settings
  std::shared_ptr<llm::LlmClient> default_client;  // the agent's, which plugins get
  // The agent's MCP manager (null without configured servers) and the tools a session on it
  // gets: the agent's snapshot and those of the session's own servers.
  std::shared_ptr<mcp::McpManager> mcp_manager = nullptr;
  std::vector<std::pair<std::string, mcp::McpTool>> mcp_tools = {};
};

// Every step, in order, into the parts of one session on `workspace` with `client`.
SessionParts assemble_session_parts(const AgentSide& agent, std::string workspace,
                                    std::shared_ptr<llm::LlmClient> client,
                                    const SessionOptions& options);

// ----- the steps, in the order they run -----

// The workspace: canonical when it can be resolved, else exactly as given, without a message.
std::filesystem::path resolve_workspace(std::string workspace);

// The settings of the tools that search, parse and read documents, from the configuration's
// sections or their defaults. They go into the registry's default context and into the
// session's own one alike.
struct ToolSettings {
  std::shared_ptr<const config::AgenticSearchConfig> agentic_search;
  std::shared_ptr<const config::AgenticParseConfig> agentic_parse;
  std::shared_ptr<const config::DefaultParserConfig> default_parser;
  std::shared_ptr<const config::SearchConfig> search;  // web search; null when not configured
  std::shared_ptr<const config::WebFetchConfig> web_fetch;
  // The document parsers of build_document_parsers.
  std::shared_ptr<docs::DocumentParserRegistry> document_parsers;
};
ToolSettings make_tool_settings(const config::CodeConfig& config, const SessionOptions& options);

// The options' parser registry (shared with the caller) when given; otherwise a new default
// registry: the plain-text parser and, when `config` is enabled, the default parser with `config`
// and the options' OCR provider.
std::shared_ptr<docs::DocumentParserRegistry> build_document_parsers(
    const config::DefaultParserConfig& config, const SessionOptions& options);

// The tool executor on `workspace`, its registry holding the built-in tools.
std::shared_ptr<tools::ToolExecutor> make_tool_executor(const std::filesystem::path& workspace);

// The document tools agentic_search and agentic_parse, built-ins of the executor's registry, each
// only when its settings are enabled; agentic_parse asks `client`. Without a client agentic_parse
// is left out with a warning.
void register_agentic_tools(const std::shared_ptr<tools::ToolExecutor>& executor,
                            std::shared_ptr<llm::LlmClient> client, const ToolSettings& settings);

// web_search, a built-in of the executor's registry like web_fetch, which the registry starts
// with; it stands in a module above the registry's own built-ins, as it reads the search settings.
void register_web_search_tool(tools::ToolRegistry& registry);

// The registry's default context, the context of tool calls made without one.
void apply_registry_settings(tools::ToolRegistry& registry, const ToolSettings& settings);

// The session's agent types: the built-in agents, then the definition files of the
// configuration's agentDirs and of the options' agent_dirs, directory after directory; a later
// definition of a name replaces an earlier one; a folder listed more than once is walked once, in
// its last place. A directory or file that cannot be read is logged and costs only its own
// definitions. The files of a folder in `workspace` are opened as the `read` tool opens a file,
// under the options' permission rules (tools::OwnFiles): a link out, a file that is not regular or
// that a rule keeps from being read is left out with a warning naming it.
std::shared_ptr<subagent::AgentRegistry> build_agent_registry(
    const config::CodeConfig& config, const SessionOptions& options,
    const std::filesystem::path& workspace = {});

// The delegation tools "task" and "parallel_task", built-ins of the executor's registry, over
// `agents` and `client`. Their children are bounded by the session's permission checker (placed
// in `workspace` as the session's runs see it), get its security provider and the tools of the
// servers `mcp_manager` has connected when they start. Returns the executor they share.
std::shared_ptr<const tools::task::TaskExecutor> register_delegation_tools(
    const std::shared_ptr<tools::ToolExecutor>& executor,
    std::shared_ptr<subagent::AgentRegistry> agents, std::shared_ptr<llm::LlmClient> client,
    const SessionOptions& options, const std::filesystem::path& workspace,
    std::shared_ptr<mcp::McpManager> mcp_manager);

// The MCP tools, "mcp__{server}__{tool}", only when the options carry a manager: from the agent's
// list when it is the agent's manager, else every tool its connected servers listed.
void register_mcp_tools(tools::ToolRegistry& registry, const AgentSide& agent,
                        const SessionOptions& options);

// What the host is told of the MCP servers that could not be connected (their tools are not
// offered): "MCP server '{name}' is not available: {error}" for each, joined with "; "; none
// when every server is connected.
std::optional<std::string> unavailable_mcp_servers(const mcp::McpManager& manager);

// The options' MCP manager, else the agent's, else a new empty one.
std::shared_ptr<mcp::McpManager> choose_mcp_manager(const AgentSide& agent,
                                                    const SessionOptions& options);

// The system-prompt slots: the options' when given, else the agent's, with the workspace's
// AGENTS.md (the root only) appended to the `extra` slot under "# Project Instructions
// (AGENTS.md)". The file is opened as the `read` tool opens one, under the options' permission
// rules (tools::OwnFiles): a link out of the workspace, a file that is not regular, one a deny or
// ask rule on reading covers (by any of its names), or text that is not UTF-8 is left out with a
// warning naming it; past tools::kInstructionsFileBound only its start is used, with a warning.
prompts::SystemPromptSlots build_prompt_slots(const agent::AgentConfig& agent,
                                              const SessionOptions& options,
                                              const std::filesystem::path& workspace);

// The session's skills: its own copy of the agent's registry (else the built-in skills), the
// options' skills on top, then the options' skill directories in order, each walked once however
// often it is listed. A directory that cannot be read is logged and costs only its own skills.
// The files of a directory in `workspace` are opened as build_agent_registry opens them.
std::shared_ptr<skills::SkillRegistry> build_skills(const agent::AgentConfig& agent,
                                                    const SessionOptions& options,
                                                    const std::filesystem::path& workspace = {});

// Loads the options' plugins into the session's tools and skills. Plugins get the agent's
// default client, not the session's.
void load_session_plugins(const SessionOptions& options,
                          const std::shared_ptr<tools::ToolRegistry>& registry,
                          const std::shared_ptr<llm::LlmClient>& default_client,
                          const ToolSettings& settings,
                          const std::shared_ptr<skills::SkillRegistry>& skills);

// Appends the skill listing to the `extra` slot, after a blank line when the slot holds text.
void append_skill_listing(prompts::SystemPromptSlots& slots, const skills::SkillRegistry& skills);

// The session's memory: over the options' store, else over a file store made in the options'
// directory, else none. A file store that cannot be made leaves the session without memory and
// the reason in `init_warning` (also logged).
struct MemoryPart {
  std::shared_ptr<memory::AgentMemory> memory;
  std::optional<std::string> init_warning;
};
MemoryPart build_memory(const SessionOptions& options);

// The loop settings every run starts from: the agent's, with the session's tools, prompt and
// services, and the options' limits and switches where they set them.
// The session's permission policy, placed in its workspace so that path rules see absolute paths
// and "../" paths where they really point. A policy that already names a workspace, or a checker
// of another kind, is kept as given; the options' own policy object is never changed.
std::shared_ptr<permissions::PermissionChecker> place_permissions_in_workspace(
    std::shared_ptr<permissions::PermissionChecker> checker,
    const std::filesystem::path& workspace);

agent::AgentConfig build_loop_settings(const agent::AgentConfig& agent,
                                       const SessionOptions& options,
                                       std::vector<llm::ToolDefinition> recorded_tools,
                                       prompts::SystemPromptSlots slots,
                                       std::shared_ptr<skills::SkillRegistry> skills,
                                       std::shared_ptr<memory::AgentMemory> memory);

// The Skill tool, a built-in of the executor's registry, running skills with `loop`.
void register_skill_tool(const std::shared_ptr<tools::ToolExecutor>& executor,
                         std::shared_ptr<skills::SkillRegistry> skills,
                         std::shared_ptr<llm::LlmClient> client, const agent::AgentConfig& loop);

// The sending end of the session's event channel; its receiving end is dropped at once.
tools::AgentEventSender make_event_sender();

// The session's lane queue, made and started when the options carry a queue configuration. It
// names itself with an id of its own (not the session's) and publishes on `events`. A queue that
// cannot be made is logged and left out.
std::shared_ptr<session_lane_queue::SessionLaneQueue> build_lane_queue(
    const SessionOptions& options, const tools::AgentEventSender& events);

// The context of the session's runs, with the tool settings and the event sender.
tools::ToolContext build_tool_context(const std::filesystem::path& workspace,
                                      const ToolSettings& settings, tools::AgentEventSender events);

// The options' sandbox handle, into both the registry's default context and the session's. A
// sandbox configuration without a handle is only worth a warning: bash then runs locally.
void apply_sandbox(const SessionOptions& options, tools::ToolRegistry& registry,
                   tools::ToolContext& context);

// The options' session id verbatim (even empty), else a fresh UUID.
std::string choose_session_id(const SessionOptions& options);

// The options' store, else a file store on the configuration's sessions_dir, else none. A file
// store that cannot be made is logged and left out.
std::shared_ptr<store::SessionStore> build_session_store(const SessionOptions& options,
                                                         const config::CodeConfig& config);

// The scheduler of recurring prompts (not started) with the receiving end of its fires, and the
// slash commands: the built-in ones, then those that drive the scheduler.
struct SchedulerPart {
  std::shared_ptr<scheduler::CronScheduler> scheduler;
  scheduler::FireReceiver fires;
  std::shared_ptr<commands::CommandRegistry> commands;
};
SchedulerPart build_scheduler_and_commands();

// An empty hook engine of the session's own, and the options' outside executor (a supervising
// harness comes in this way), which runs use instead of the engine when given.
struct HooksPart {
  std::shared_ptr<hooks::HookEngine> engine;
  std::shared_ptr<hooks::HookExecutor> outside;
};
HooksPart build_hooks(const SessionOptions& options);

// The options' model, else the configuration's default model, else "unknown".
std::string choose_model_name(const SessionOptions& options, const config::CodeConfig& config);

}  // namespace kelvra::core::agent_api::internal
