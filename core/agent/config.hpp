// The settings and services of one agent loop, and what one operation returns.
//
// Every configuration starts from AgentConfig::make_default(), the one place where the defaults
// live; callers that take settings from options override single fields afterwards. Copying a
// configuration copies its limits, lists and prompt slots and shares its services: they are
// reference-counted handles, and the services behind them must be safe to call from several
// loops at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/llm/types.hpp"
#include "core/prompts/prompts.hpp"
#include "platform/time.hpp"

namespace kelvra::core {
namespace context {
class ContextProvider;
}  // namespace context
namespace hitl {
class ConfirmationManager;
}  // namespace hitl
namespace hooks {
class HookExecutor;
}  // namespace hooks
namespace memory {
class AgentMemory;
}  // namespace memory
namespace permissions {
class PermissionChecker;
}  // namespace permissions
namespace security {
class SecurityProvider;
}  // namespace security
namespace skills {
class SkillRegistry;
}  // namespace skills
namespace tools {
class ToolCallGate;
class ToolIndex;
}  // namespace tools
}  // namespace kelvra::core

namespace kelvra::core::agent {

struct AgentConfig {
  // The defaults: 50 tool rounds, 200000 context tokens, 2 parse retries, 3 attempts per model
  // call, compaction at 0.8 of the context (but off), 3 continuation turns (on), planning and
  // goal tracking off, tool output in the events, no tool time-out, no tools, no context
  // providers, no tool index and no services.
  static AgentConfig make_default();

  // --- limits and switches ---
  std::optional<uint64_t> tool_timeout_ms;  // for calls run directly; absent: no time-out
  uint64_t max_tool_rounds{};
  uint64_t max_context_tokens{};
  uint32_t max_parse_retries{};          // malformed tool arguments tolerated in a row
  uint32_t circuit_breaker_threshold{};  // model call attempts per turn; at least 1 is made
  float auto_compact_threshold{};        // share of max_context_tokens that starts compaction
  uint32_t max_continuation_turns{};
  bool planning_enabled{};
  bool goal_tracking{};
  bool auto_compact{};
  bool continuation_enabled{};
  // Whether the run's events carry tool output: tool_output_delta events and the output of
  // tool_end (which then goes out empty). A caller that follows only which tools run turns it
  // off, so that no copy of an output, which may be megabytes, is made for nobody.
  bool tool_output_events{};

  // --- what the model is offered ---
  std::vector<llm::ToolDefinition> tools;
  prompts::SystemPromptSlots prompt_slots;
  // Narrows `tools` each turn. Immutable once built, so sharing it between copies is copying it.
  std::shared_ptr<const tools::ToolIndex> tool_index;

  // --- shared services; absent when null ---
  std::vector<std::shared_ptr<context::ContextProvider>> context_providers;
  std::shared_ptr<security::SecurityProvider> security_provider;
  std::shared_ptr<permissions::PermissionChecker> permission_checker;
  std::shared_ptr<hitl::ConfirmationManager> confirmation_manager;
  std::shared_ptr<hooks::HookExecutor> hook_executor;
  // Gates tool calls by the active skills' allowed tools. Left null here: whoever builds an
  // agent sets a registry holding the built-in skills (SkillRegistry::with_builtins), which
  // belongs to the skills module, above this one.
  std::shared_ptr<skills::SkillRegistry> skill_registry;
  std::shared_ptr<memory::AgentMemory> memory;
  // The gate of the run this one works for (a delegated task's parent run). A call that passes
  // this run's own checks must pass that gate as well, so that the parent's hooks, skill gate and
  // permission policy hold inside the child and the parent's refusal always wins.
  std::shared_ptr<tools::ToolCallGate> outer_gate;
  // Added after the refusal of a call that needs a confirmation when there is no confirmation
  // manager: what the host embedding the engine offers instead (empty: nothing is added).
  std::string confirmation_hint;
  // What the pause before another attempt at a failed model call waits on (null: the steady
  // clock).
  std::shared_ptr<const platform::Clock> clock = platform::Clock::steady();

 private:
  // Only make_default() builds one from nothing, so no configuration starts from zeros.
  AgentConfig() = default;
};

// What one operation returns.
struct AgentResult {
  std::string text;                    // the final answer
  std::vector<llm::Message> messages;  // the conversation at the end; a session's new history
  llm::TokenUsage usage;               // the run's totals, without cache counts
  uint64_t tool_calls_count = 0;       // tool calls executed

  friend bool operator==(const AgentResult&, const AgentResult&) = default;
};

}  // namespace kelvra::core::agent
