// Usage numbers of LLM and tool calls, put on the caller's current span for trace collectors.
// Attributes are set only on a current span that declares them; without one each call is a
// lookup and nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/declare.hpp"

namespace kelvra::core::telemetry {

inline constexpr const char* kLlmPromptTokens = "kelvra.llm.prompt_tokens";
inline constexpr const char* kLlmCompletionTokens = "kelvra.llm.completion_tokens";
inline constexpr const char* kLlmTotalTokens = "kelvra.llm.total_tokens";
inline constexpr const char* kLlmStopReason = "kelvra.llm.stop_reason";
inline constexpr const char* kToolExitCode = "kelvra.tool.exit_code";
inline constexpr const char* kToolSuccess = "kelvra.tool.success";
inline constexpr const char* kToolDurationMs = "kelvra.tool.duration_ms";

void record_llm_usage(uint64_t prompt_tokens, uint64_t completion_tokens, uint64_t total_tokens,
                      const std::optional<std::string>& stop_reason);

// Success is an exit code of 0; the duration is recorded in whole (truncated) milliseconds.
void record_tool_result(int32_t exit_code, std::chrono::nanoseconds duration);

// The usage and cost of one LLM call, kept in a persisted session's cost list.
struct LlmCostRecord {
  std::string model;
  std::string provider;
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<double> cost_usd;  // written as null when absent or not finite
  std::chrono::system_clock::time_point timestamp;
  std::optional<std::string> session_id;

  friend bool operator==(const LlmCostRecord&, const LlmCostRecord&) = default;
};
KELVRA_JSON_DECLARE(LlmCostRecord);

}  // namespace kelvra::core::telemetry
