// SessionParts: everything an AgentSession is made of, built by the session assembly one part at
// a time and handed whole to the AgentSession constructor.
//
// A session reads its parts and never builds one itself, so each part can be made (and tested)
// on its own. Required: `llm_client`, `tool_executor`, `hook_engine`, `command_registry`,
// `cron_scheduler` and `fire_receiver` (a session uses them on every prompt); every other handle
// may be null, meaning the session goes without that part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/config.hpp"
#include "core/commands/commands.hpp"
#include "core/config/code_config.hpp"
#include "core/hooks/engine.hpp"
#include "core/llm/types.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/tools/executor.hpp"
#include "core/tools/types.hpp"

namespace kelvra::core {
namespace memory {
class AgentMemory;
}  // namespace memory
namespace skills {
class SkillRegistry;
}  // namespace skills
namespace store {
class SessionStore;
}  // namespace store
}  // namespace kelvra::core

namespace kelvra::core::agent_api {

struct SessionParts {
  SessionParts() = default;
  SessionParts(SessionParts&&) = default;
  SessionParts& operator=(SessionParts&&) = default;
  SessionParts(const SessionParts&) = delete;
  SessionParts& operator=(const SessionParts&) = delete;
  // Parts that never became a session still let go of their executor: the Skill tool in its
  // registry holds the executor back otherwise.
  ~SessionParts();

  // --- identity ---
  std::filesystem::path workspace;  // canonical when it could be resolved, else as given
  std::string session_id;
  std::string model_name;  // "provider/model", or "unknown"

  // --- settings every run starts from ---
  // The loop settings; their tool list is the one recorded at assembly (the Skill tool and
  // later tools are not in it).
  agent::AgentConfig config = agent::AgentConfig::make_default();
  tools::ToolContext tool_context;                        // copied by every run for its tool calls
  std::shared_ptr<const config::CodeConfig> code_config;  // what /model builds clients from

  // --- services ---
  std::shared_ptr<llm::LlmClient> llm_client;
  std::shared_ptr<tools::ToolExecutor> tool_executor;  // with its registry of the session's tools
  std::shared_ptr<hooks::HookEngine> hook_engine;
  std::shared_ptr<hooks::HookExecutor> hook_executor;  // outside executor; null: the engine
  std::shared_ptr<skills::SkillRegistry> skill_registry;
  std::shared_ptr<memory::AgentMemory> memory;
  // Why the session has no memory although its options asked for one.
  std::optional<std::string> init_warning;
  std::shared_ptr<store::SessionStore> session_store;
  bool auto_save = false;

  // --- slash commands and scheduled prompts ---
  std::shared_ptr<commands::CommandRegistry> command_registry;
  std::shared_ptr<scheduler::CronScheduler> cron_scheduler;  // not started yet
  scheduler::FireReceiver fire_receiver;

  // --- what a stored record brings back; empty for a new session ---
  std::vector<llm::Message> history;
  llm::TokenUsage total_usage;
  std::optional<int64_t> created_at;  // Unix seconds of the first save
};

}  // namespace kelvra::core::agent_api
