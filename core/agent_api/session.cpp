#include "core/agent_api/session.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "core/agent_tools/skill/skill_tool.hpp"
#include "core/agent_tools/task/task_executor.hpp"
#include "core/memory/agent_memory.hpp"
#include "core/session/compaction.hpp"
#include "core/skills/registry.hpp"
#include "core/store/session_data.hpp"
#include "core/store/session_store.hpp"
#include "core/subagent/agent_definition.hpp"
#include "core/tools/own_files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"
#include "platform/trim.hpp"

namespace kelvra::core::agent_api {
namespace {

constexpr const char* kTarget = "kelvra_code_core::agent_api";
// What a saved record states about the context window; the session does not measure it.
constexpr uint32_t kRecordedContextTokens = 200000;
constexpr float kRecordedCompactThreshold = 0.8f;

void add_optional(std::optional<uint64_t>& total, const std::optional<uint64_t>& part) {
  if (!part) return;
  total = total.value_or(0) + *part;
}

}  // namespace

SessionParts::~SessionParts() {
  if (tool_executor) tool_executor->unregister_tools_by_prefix(tools::skill::kSkillToolName);
}

AgentSession::AgentSession(SessionParts parts)
    : config_(std::move(parts.config)),
      tool_context_(std::move(parts.tool_context)),
      workspace_(std::move(parts.workspace)),
      session_id_(std::move(parts.session_id)),
      model_name_(std::move(parts.model_name)),
      init_warning_(std::move(parts.init_warning)),
      llm_client_(std::move(parts.llm_client)),
      tool_executor_(std::move(parts.tool_executor)),
      hook_engine_(std::move(parts.hook_engine)),
      hook_executor_(std::move(parts.hook_executor)),
      memory_(std::move(parts.memory)),
      session_store_(std::move(parts.session_store)),
      auto_save_(parts.auto_save),
      lane_queue_(std::move(parts.lane_queue)),
      mcp_manager_(std::move(parts.mcp_manager)),
      skill_registry_(std::move(parts.skill_registry)),
      agent_registry_(std::move(parts.agent_registry)),
      task_executor_(std::move(parts.task_executor)),
      command_registry_(std::move(parts.command_registry)),
      cron_scheduler_(std::move(parts.cron_scheduler)),
      fire_receiver_(std::move(parts.fire_receiver)),
      code_config_(std::move(parts.code_config)),
      total_usage_(parts.total_usage),
      created_at_(parts.created_at) {
  history_->messages = std::move(parts.history);
  watch_mcp_tools();
}

AgentSession::~AgentSession() {
  // A run the session started and let go of (a stream nobody reads any more) ends with it, and
  // so do the commands it runs and its background tasks (those waiting never start, and no later
  // one is admitted): nothing the session started outlives it.
  if (task_executor_) task_executor_->end_background();
  (void)cancel();
  // What its commands left running in the background ends with it too, whoever still holds a
  // copy of its tool context.
  if (tool_context_.process_scope) tool_context_.process_scope->end();
  // The Skill tool holds the executor whose registry holds the tool; removing it breaks that
  // cycle so that the executor goes away with its last outside holder.
  if (tool_executor_) tool_executor_->unregister_tools_by_prefix(tools::skill::kSkillToolName);
  // A session's conversation and tools are let go as it ends: once a burst of such ends is over,
  // the engine gives the freed memory back to the system.
  platform::memory_freed_in_bulk();
}

std::shared_ptr<llm::LlmClient> AgentSession::llm_client() const {
  std::lock_guard lock(client_mu_);
  return llm_client_;
}

std::string AgentSession::model_name() const {
  std::lock_guard lock(client_mu_);
  return model_name_;
}

void AgentSession::register_command(std::shared_ptr<commands::SlashCommand> command) {
  command_registry_->register_command(std::move(command));
}

size_t AgentSession::register_agent_dir(const std::filesystem::path& dir) {
  std::vector<subagent::AgentLoadFailure> failures;
  // A folder in the workspace is read as the session's own folders are.
  const tools::OwnFiles files(workspace_, config_.permission_checker);
  std::vector<subagent::AgentDefinition> definitions =
      subagent::load_agents_from_dir(dir, &failures, files.reader());
  for (subagent::AgentLoadFailure& failure : failures) {
    agent_registry_->record_failure(std::move(failure));
  }
  for (subagent::AgentDefinition& def : definitions) {
    KLOG_INFO(kTarget)
            .field("session_id", session_id_)
            .field("agent", def.name)
            .field("dir", dir.string())
        << "Dynamically registered agent";
    agent_registry_->register_agent(std::move(def));
  }
  return definitions.size();
}

std::map<std::string, mcp::McpServerStatus> AgentSession::mcp_status() const {
  if (!mcp_manager_) return {};
  return mcp_manager_->get_status();
}

commands::CommandContext AgentSession::build_command_context() const {
  commands::CommandContext ctx;
  ctx.session_id = session_id_;
  ctx.workspace = workspace_.string();
  ctx.model = model_name();
  // The tools recorded at assembly: the Skill tool and tools added later are not listed.
  std::map<std::string, uint64_t> servers;  // sorted byte by byte
  for (const llm::ToolDefinition& def : config_.tools) {
    ctx.tool_names.push_back(def.name);
    const std::string_view name = def.name;
    constexpr std::string_view kPrefix = "mcp__";
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    const std::string_view rest = name.substr(kPrefix.size());
    const size_t sep = rest.find("__");
    if (sep == std::string_view::npos) continue;
    ++servers[std::string(rest.substr(0, sep))];
  }
  ctx.mcp_servers.assign(servers.begin(), servers.end());
  {
    auto lock = error::read_or_recover(history_->mu);
    ctx.history_len = history_->messages.size();
    ctx.history_tokens = session::estimate_tokens(history_->messages);
  }
  // The command's running totals: what the session's runs have used so far.
  ctx.total_tokens = total_usage().total_tokens;
  ctx.total_cost = 0.0;
  return ctx;
}

void AgentSession::ensure_cron_started() {
  if (!cron_started_.exchange(true)) scheduler::CronScheduler::start(cron_scheduler_);
}

std::shared_ptr<const agent::AgentConfig> AgentSession::loop_config(bool tool_output_events) const {
  // The registry hands out the same list until its tools change; a new list is a new state.
  std::shared_ptr<const std::vector<llm::ToolDefinition>> tools =
      tool_executor_->registry()->shared_definitions();
  std::lock_guard lock(loop_config_mu_);
  KeptLoopConfig& kept = loop_configs_[tool_output_events ? 1 : 0];
  // The kept list is held, so no other list can be at its address.
  if (kept.config && kept.tools == tools) return kept.config;
  auto config = std::make_shared<agent::AgentConfig>(config_);
  config->tool_output_events = config->tool_output_events && tool_output_events;
  config->hook_executor =
      hook_executor_ ? hook_executor_ : std::static_pointer_cast<hooks::HookExecutor>(hook_engine_);
  config->tools = *tools;
  kept.tools = std::move(tools);
  kept.config = std::move(config);
  return kept.config;
}

agent::AgentLoop AgentSession::build_agent_loop(bool tool_output_events) const {
  // A server that may have restarted unseen is listed anew now and then, before the run takes
  // the tools it offers.
  if (mcp_manager_) mcp_manager_->relist_stale();
  // With a lane queue the run's tool calls go through it; otherwise straight to the executor.
  return agent::AgentLoop(loop_config(tool_output_events), tool_context_, llm_client(),
                          tool_executor_, lane_queue_);
}

size_t AgentSession::hook_count() const { return hook_engine_->hooks_count(); }

void AgentSession::register_hook(hooks::Hook hook) { hook_engine_->register_hook(std::move(hook)); }

std::optional<hooks::Hook> AgentSession::unregister_hook(std::string_view id) {
  return hook_engine_->unregister_hook(id);
}

void AgentSession::register_hook_handler(std::string id,
                                         std::shared_ptr<hooks::HookHandler> handler) {
  hook_engine_->register_handler(std::move(id), std::move(handler));
}

void AgentSession::unregister_hook_handler(std::string_view id) {
  hook_engine_->unregister_handler(id);
}

std::vector<std::string> AgentSession::tool_names() const {
  std::vector<std::string> names;
  for (const auto& tool : tool_executor_->registry()->tools()) names.push_back(tool->name());
  return names;
}

std::vector<llm::Message> AgentSession::HistoryBox::copy() const {
  auto lock = error::read_or_recover(mu);
  return messages;
}

std::vector<llm::Message> AgentSession::history() const { return history_->copy(); }

void AgentSession::set_history(std::vector<llm::Message> messages) {
  std::vector<llm::Message> old;  // released after the lock
  auto lock = error::write_or_recover(history_->mu);
  old = std::exchange(history_->messages, std::move(messages));
}

llm::TokenUsage AgentSession::total_usage() const {
  std::lock_guard lock(record_mu_);
  return total_usage_;
}

void AgentSession::add_usage(const llm::TokenUsage& usage) {
  std::lock_guard lock(record_mu_);
  total_usage_.prompt_tokens += usage.prompt_tokens;
  total_usage_.completion_tokens += usage.completion_tokens;
  total_usage_.total_tokens += usage.total_tokens;
  add_optional(total_usage_.cache_read_tokens, usage.cache_read_tokens);
  add_optional(total_usage_.cache_write_tokens, usage.cache_write_tokens);
}

store::SessionData AgentSession::to_session_data(int64_t now_secs) const {
  store::SessionData data;
  data.id = session_id_;

  session::SessionConfig& config = data.config;
  config.name = "";
  config.workspace = workspace_.string();
  config.system_prompt = config_.prompt_slots.build();
  config.max_context_length = kRecordedContextTokens;
  config.auto_compact = false;
  config.auto_compact_threshold = kRecordedCompactThreshold;
  config.storage_type = session::StorageBackend::File;
  config.planning_enabled = config_.planning_enabled;
  config.goal_tracking = config_.goal_tracking;

  data.state = session::SessionState::Active;
  data.messages = history();
  data.context_usage = {0, kRecordedContextTokens, 0.0f, 0};
  data.model_name = model_name();
  data.tool_names = store::SessionData::tool_names_from_definitions(config_.tools);
  {
    std::lock_guard lock(record_mu_);
    data.total_usage = total_usage_;
    data.created_at = created_at_.value_or(now_secs);
  }
  data.updated_at = now_secs;
  return data;
}

error::CodeResult<void> AgentSession::save() {
  if (!session_store_) return {};
  const int64_t now_secs = static_cast<int64_t>(now_ms() / 1000);
  store::SessionData data = to_session_data(now_secs);
  platform::Status saved = session_store_->save(data);
  if (!saved.ok()) return error::CodeError::internal(std::move(saved).error());
  {
    // Only a record that reached the store fixes the creation time.
    std::lock_guard lock(record_mu_);
    if (!created_at_) created_at_ = data.created_at;
  }
  KLOG_DEBUG(kTarget).field("session_id", session_id_) << "Session " << session_id_ << " saved";
  return {};
}

uint64_t AgentSession::now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return platform::whole_ms(since_epoch);
}

}  // namespace kelvra::core::agent_api
