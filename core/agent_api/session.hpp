// AgentSession: one conversation bound to a workspace directory.
//
// A session is made only by Agent::build_session, which creates and wires its parts (tools,
// prompt, skills, memory, store, hooks); it lives as long as the host holds it and needs no
// closing. Its settings (`config`, `tool_context`) never change after assembly; its history,
// hooks and usage totals change as it is used.
//
// Thread-safe: a session may serve several operations at once (a run, a save, hook
// registration). The history sits behind a reader-writer lock held only to copy or replace the
// list; the hook engine and the tool registry have their own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/config.hpp"
#include "core/error/error.hpp"
#include "core/hooks/engine.hpp"
#include "core/llm/types.hpp"
#include "core/tools/executor.hpp"
#include "core/tools/types.hpp"

namespace kelvra::core {
namespace memory {
class AgentMemory;
}  // namespace memory
namespace store {
class SessionStore;
struct SessionData;
}  // namespace store
}  // namespace kelvra::core

namespace kelvra::core::agent_api {

class Agent;

class AgentSession {
 public:
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // --- what the host reads ---
  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  // The session's model as "provider/model", or "unknown".
  const std::string& model_name() const { return model_name_; }
  // Set when the session's memory could not be made; every later prompt reports it.
  const std::optional<std::string>& init_warning() const { return init_warning_; }

  // The loop settings every run starts from; its tool list is the one recorded at assembly.
  const agent::AgentConfig& config() const { return config_; }
  // The context every run copies for its tool calls.
  const tools::ToolContext& tool_context() const { return tool_context_; }
  const std::shared_ptr<llm::LlmClient>& llm_client() const { return llm_client_; }
  const std::shared_ptr<tools::ToolExecutor>& tool_executor() const { return tool_executor_; }
  const std::shared_ptr<hooks::HookEngine>& hook_engine() const { return hook_engine_; }
  // The outside hook executor from the options; null when the session's engine is used.
  const std::shared_ptr<hooks::HookExecutor>& hook_executor() const { return hook_executor_; }
  const std::shared_ptr<memory::AgentMemory>& memory() const { return memory_; }
  const std::shared_ptr<store::SessionStore>& session_store() const { return session_store_; }
  bool auto_save() const { return auto_save_; }

  // --- hooks ---
  size_t hook_count() const;
  // Stores `hook` under its id, replacing one with the same id. Runs consult these hooks only
  // when the session has no outside hook executor.
  void register_hook(hooks::Hook hook);
  std::optional<hooks::Hook> unregister_hook(std::string_view id);
  void register_hook_handler(std::string id, std::shared_ptr<hooks::HookHandler> handler);
  void unregister_hook_handler(std::string_view id);

  // --- tools and history ---
  // Every tool now in the executor's registry (including tools added after assembly).
  std::vector<std::string> tool_names() const;
  // A copy of the conversation so far.
  std::vector<llm::Message> history() const;
  // Replaces the conversation (resuming, clearing, a finished run).
  void set_history(std::vector<llm::Message> messages);

  // The running usage totals of the session's runs (restored on resume).
  llm::TokenUsage total_usage() const;
  void add_usage(const llm::TokenUsage& usage);

  // --- persistence ---
  // The record `save` writes now, at `now_secs` (Unix seconds). The creation time is that of the
  // first save (or of the record the session was resumed from), kept by later saves.
  store::SessionData to_session_data(int64_t now_secs) const;
  // Writes the session to its store. Without a store it succeeds and writes nothing. A failed
  // save is an Internal error carrying the store's error and changes nothing.
  error::CodeResult<void> save();

  // Milliseconds since 1970-01-01 UTC; 0 when the system clock is earlier.
  static uint64_t now_ms();

 private:
  friend class Agent;
  AgentSession() : config_(agent::AgentConfig::make_default()) {}

  // Restores what a stored record knows beyond its id and workspace: the conversation, the usage
  // totals and the creation time.
  void restore_from(const store::SessionData& data);

  agent::AgentConfig config_;
  tools::ToolContext tool_context_;
  std::filesystem::path workspace_;
  std::string session_id_;
  std::string model_name_;
  std::optional<std::string> init_warning_;
  std::shared_ptr<llm::LlmClient> llm_client_;
  std::shared_ptr<tools::ToolExecutor> tool_executor_;
  std::shared_ptr<hooks::HookEngine> hook_engine_;
  std::shared_ptr<hooks::HookExecutor> hook_executor_;
  std::shared_ptr<memory::AgentMemory> memory_;
  std::shared_ptr<store::SessionStore> session_store_;
  bool auto_save_ = false;

  mutable std::shared_mutex history_mu_;
  std::vector<llm::Message> history_;

  // The usage totals and the first save's time; guarded together.
  mutable std::mutex record_mu_;
  llm::TokenUsage total_usage_;
  std::optional<int64_t> created_at_;
};

}  // namespace kelvra::core::agent_api
