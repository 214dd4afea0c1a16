// The records a persisted session keeps beside its messages: where the session stands, the
// settings it was created with, and how full its context window is. The session store writes
// them inside its session file and reads them back on resume; any reading failure fails the load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/hitl/confirmation.hpp"
#include "core/permissions/policy.hpp"
#include "core/queue/config.hpp"
#include "core/security/config.hpp"
#include "core/session/storage_backend.hpp"
#include "platform/json/declare.hpp"

namespace kelvra::core::session {

// Written as the name: "Unknown", "Active", "Paused", "Completed", "Error" (case matters).
enum class SessionState { Unknown, Active, Paused, Completed, Error };

struct SessionConfig {
  std::string name;
  std::string workspace;  // the workspace directory
  std::optional<std::string> system_prompt;
  uint32_t max_context_length = 0;  // tokens
  bool auto_compact = false;
  float auto_compact_threshold = 0.8f;
  StorageBackend storage_type = StorageBackend::File;
  std::optional<queue::SessionQueueConfig> queue_config;
  std::optional<hitl::ConfirmationPolicy> confirmation_policy;
  std::optional<permissions::PermissionPolicy> permission_policy;
  std::optional<std::string> parent_id;  // the session that spawned this one
  std::optional<security::SecurityConfig> security_config;
  bool planning_enabled = false;
  bool goal_tracking = false;

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

struct ContextUsage {
  uint64_t used_tokens = 0;
  uint64_t max_tokens = 0;
  float percent = 0;
  uint64_t turns = 0;

  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

KELVRA_JSON_DECLARE(SessionState);
// Keys in field order. "name", "workspace", "max_context_length" and "auto_compact" are required;
// "system_prompt" is always written (null when absent); the five optional settings and
// "parent_id" are written only when present. In the array form every value up to "security_config"
// must be there (null for none); the last two may be left out.
KELVRA_JSON_DECLARE(SessionConfig);
// {"used_tokens", "max_tokens", "percent", "turns"}, all required.
KELVRA_JSON_DECLARE(ContextUsage);

}  // namespace kelvra::core::session
