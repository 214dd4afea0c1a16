// SessionOptions: how a caller tailors one session of an agent.
//
//   auto options = SessionOptions()
//                      .with_session_store(store)
//                      .with_permissive_policy()
//                      .with_auto_compact_threshold(0.7f);
//   options.model = "openai/gpt-4o";
//   auto session = agent->session("/work/repo", std::move(options));
//
// A fresh record sets nothing: every optional field is unset, every list empty and every flag
// false, and a session opened with it behaves like the agent's defaults. Fields can be set
// directly or through the builders below, each of which takes the record and gives it back so
// that calls chain. A builder for a single value replaces an earlier one; a builder for a list
// appends. Services are shared handles: the caller, the options and later the session share them.
//
// Two builders do work when they are called instead of only recording a value:
// with_file_session_store creates the store at once, and with_skills_from_dir reads the skill
// files at once. Neither fails: a failure is a warning in the log and
// leaves the options without what could not be made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/prompts/prompts.hpp"
#include "core/queue/config.hpp"
#include "platform/files.hpp"

namespace kelvra::core {
namespace context {
class ContextProvider;
}  // namespace context
namespace docs {
class DocumentParserRegistry;
class OcrProvider;
}  // namespace docs
namespace hitl {
class ConfirmationManager;
}  // namespace hitl
namespace hooks {
class HookExecutor;
}  // namespace hooks
namespace mcp {
class McpManager;
}  // namespace mcp
namespace plugin {
class Plugin;
}  // namespace plugin
namespace permissions {
class PermissionChecker;
}  // namespace permissions
namespace security {
class SecurityProvider;
}  // namespace security
namespace skills {
class SkillRegistry;
}  // namespace skills
namespace store {
class SessionStore;
}  // namespace store
namespace tools {
class BashSandbox;
}  // namespace tools
}  // namespace kelvra::core

namespace kelvra::memory {
class MemoryStore;
}  // namespace kelvra::memory

namespace kelvra::core::agent_api {

// Settings of a command sandbox. The engine only looks at whether a configuration is present
// (without a sandbox handle that is worth a warning); what a sandbox needs is the host's business.
struct SandboxConfig {
  std::optional<std::string> image;
  std::optional<std::string> network;

  friend bool operator==(const SandboxConfig&, const SandboxConfig&) = default;
};

struct SessionOptions {
  // --- the model ---
  std::optional<std::string> model;  // "provider/model"; unset: the agent's default client
  // Sampling settings of `model`; ignored (with a warning) when `model` is unset.
  std::optional<float> temperature;
  std::optional<uint64_t> thinking_budget;

  // --- loop limits and switches; unset: the agent's value ---
  std::optional<uint64_t> max_tool_rounds;
  std::optional<uint64_t> tool_timeout_ms;
  std::optional<uint32_t> max_parse_retries;
  std::optional<uint32_t> circuit_breaker_threshold;
  // The most live processes the session's commands may leave running in the background, all
  // together; a command's tree that passes it is ended and the model told why. Unset: 256.
  std::optional<uint64_t> max_background_processes;
  bool auto_compact = false;
  std::optional<float> auto_compact_threshold;  // unset: 0.8, whatever the agent holds
  std::optional<bool> continuation_enabled;
  std::optional<uint32_t> max_continuation_turns;
  bool planning = false;
  bool goal_tracking = false;

  // --- identity and persistence ---
  std::optional<std::string> session_id;  // used verbatim; unset: a fresh UUID
  // Unset: a file store on the configuration's sessionsDir when that is set, else none.
  std::shared_ptr<store::SessionStore> session_store;
  bool auto_save = false;  // save after every successful send

  // --- memory ---
  std::shared_ptr<kelvra::memory::MemoryStore> memory_store;
  std::optional<std::filesystem::path> file_memory_dir;  // used only without memory_store

  // --- queue ---
  std::optional<queue::SessionQueueConfig> queue_config;

  // --- skills, agent types and prompt ---
  std::shared_ptr<skills::SkillRegistry> skill_registry;  // added on top of the agent's skills
  std::vector<std::filesystem::path> skill_dirs;
  std::vector<std::filesystem::path> agent_dirs;
  std::vector<std::shared_ptr<plugin::Plugin>> plugins;    // loaded into the session, in order
  std::optional<prompts::SystemPromptSlots> prompt_slots;  // in place of the agent's
  std::vector<std::shared_ptr<context::ContextProvider>> context_providers;  // replace the agent's

  // --- outside services ---
  std::shared_ptr<security::SecurityProvider> security_provider;
  std::shared_ptr<permissions::PermissionChecker> permission_checker;
  std::shared_ptr<hitl::ConfirmationManager> confirmation_manager;
  // Used instead of the session's own hook engine (for example a supervising harness).
  std::shared_ptr<hooks::HookExecutor> hook_executor;
  std::shared_ptr<docs::DocumentParserRegistry> document_parser_registry;
  // Handed to the session's default parser (unused when the options bring their own registry).
  std::shared_ptr<docs::OcrProvider> ocr_provider;
  std::optional<SandboxConfig> sandbox_config;
  std::shared_ptr<tools::BashSandbox> sandbox_handle;  // bash runs its commands here
  // The session's own MCP servers: registered here and connected, with the agent's, when the
  // session opens; their tools are this session's.
  std::shared_ptr<mcp::McpManager> mcp_manager;

  // --- builders ---
  SessionOptions with_prompt_slots(prompts::SystemPromptSlots slots) &&;
  SessionOptions with_queue_config(queue::SessionQueueConfig config) &&;
  SessionOptions with_hook_executor(std::shared_ptr<hooks::HookExecutor> executor) &&;
  SessionOptions with_session_store(std::shared_ptr<store::SessionStore> store) &&;
  SessionOptions with_skill_registry(std::shared_ptr<skills::SkillRegistry> registry) &&;
  // A new registry holding the built-in skills, replacing any registry set before.
  SessionOptions with_builtin_skills() &&;
  // Loads the skills of `dir` now, into the registry set before or else a new empty one. A
  // failure is logged ("Failed to load skills from directory — continuing without them") and
  // the registry is set all the same.
  SessionOptions with_skills_from_dir(std::filesystem::path dir) &&;
  // The same, each skill file read through `read` (a session's workspace reader: see
  // tools::OwnFiles), the folder walked once however often it is listed.
  SessionOptions with_skills_from_dir(std::filesystem::path dir,
                                      const platform::FileReader& read) &&;
  SessionOptions with_plugin(std::shared_ptr<plugin::Plugin> plugin) &&;
  // A DefaultSecurityProvider with no custom patterns and every switch on.
  SessionOptions with_default_security() &&;
  // A policy that allows every call: empty rule lists, enabled, default allow.
  SessionOptions with_permissive_policy() &&;
  SessionOptions with_permission_checker(std::shared_ptr<permissions::PermissionChecker>) &&;
  // The value limited to [0, 1]; a value that is not a number is kept as it is.
  SessionOptions with_auto_compact_threshold(float threshold) &&;
  SessionOptions with_agent_dir(std::filesystem::path dir) &&;
  // Creates a file session store in `dir` now. On failure logs "Failed to create file session
  // store: {}" and keeps any store set before.
  SessionOptions with_file_session_store(std::filesystem::path dir) &&;
};

}  // namespace kelvra::core::agent_api
