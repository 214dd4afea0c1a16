// The snapshot of one session that a session store keeps so that the session can be resumed:
// its id and settings, lifecycle state, whole conversation, usage and cost counters, tool names,
// thinking settings, timestamps, LLM settings, task list and parent. Plain data; its one JSON form
// is the text of a session file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/types.hpp"
#include "core/planning/types.hpp"
#include "core/session/state.hpp"
#include "core/telemetry/telemetry.hpp"
#include "platform/json/declare.hpp"
#include "platform/result.hpp"

namespace kelvra::core::store {

// The LLM settings saved with a session. The API key is read from a file that holds one but
// never written, so a secret never reaches the disk through a session file.
struct LlmConfigData {
  std::string provider;
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;

  friend bool operator==(const LlmConfigData&, const LlmConfigData&) = default;
};

struct SessionData {
  std::string id;
  session::SessionConfig config;
  session::SessionState state = session::SessionState::Unknown;
  std::vector<llm::Message> messages;  // oldest first
  session::ContextUsage context_usage;
  llm::TokenUsage total_usage;
  double total_cost = 0;
  std::optional<std::string> model_name;
  std::vector<telemetry::LlmCostRecord> cost_records;
  std::vector<std::string> tool_names;  // in the order of the session's tool definitions
  bool thinking_enabled = false;
  std::optional<uint64_t> thinking_budget;
  int64_t created_at = 0;  // whole seconds since the Unix epoch
  int64_t updated_at = 0;
  std::optional<LlmConfigData> llm_config;
  std::vector<planning::Task> tasks;
  std::optional<std::string> parent_id;

  // The definitions' names, in order.
  static std::vector<std::string> tool_names_from_definitions(
      const std::vector<llm::ToolDefinition>& definitions);

  friend bool operator==(const SessionData&, const SessionData&) = default;
};

// Object form: keys in field order; "model_name", "llm_config" and "parent_id" only when present,
// "thinking_budget" always (null for none); "todos" is read as "tasks". Also read from an array of
// the 17 values in field order.
KELVRA_JSON_DECLARE(LlmConfigData);
KELVRA_JSON_DECLARE(SessionData);

// The pretty-printed text of a session file (two-space indent, no trailing newline). Fails when
// the record cannot be written so that it reads back the same (a float that is not finite, text
// that is not valid UTF-8), naming what could not be written.
platform::Result<std::string> session_to_text(const SessionData& data);
// Reads a session file's text; errors carry the reader's message and position.
platform::Result<SessionData> session_from_text(std::string_view text);

}  // namespace kelvra::core::store
