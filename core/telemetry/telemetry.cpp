/*
 * Copies the numbers of LLM and tool calls onto the current span, and defines how a cost record is
 * written to JSON and read back. The recorders keep no state of their own: each passes its
 * arguments on one attribute at a time, so a later call on the same span replaces the earlier
 * values.
 */
#include "core/telemetry/telemetry.hpp"

#include "platform/json/record.hpp"
#include "platform/json/time.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace kelvra::core::telemetry {

namespace json = platform::json;

// The order of the fields is part of the format: it sets the key order of the written text and the
// positions when a record is read from an array.
KELVRA_JSON_DEFINE(
    LlmCostRecord,
    json::record<LlmCostRecord>("LlmCostRecord", json::field("model", &LlmCostRecord::model),
                                json::field("provider", &LlmCostRecord::provider),
                                json::field("prompt_tokens", &LlmCostRecord::prompt_tokens),
                                json::field("completion_tokens", &LlmCostRecord::completion_tokens),
                                json::field("total_tokens", &LlmCostRecord::total_tokens),
                                json::optional("cost_usd", &LlmCostRecord::cost_usd),
                                json::field("timestamp", &LlmCostRecord::timestamp),
                                json::optional("session_id", &LlmCostRecord::session_id)))

using platform::set_span_attribute;

void record_llm_usage(uint64_t prompt_tokens, uint64_t completion_tokens, uint64_t total_tokens,
                      const std::optional<std::string>& stop_reason) {
  set_span_attribute(kLlmPromptTokens, prompt_tokens);
  set_span_attribute(kLlmCompletionTokens, completion_tokens);
  set_span_attribute(kLlmTotalTokens, total_tokens);
  // Without a stop reason the attribute is not touched, so one set earlier on the span stays.
  if (stop_reason) set_span_attribute(kLlmStopReason, *stop_reason);
}

void record_tool_result(int32_t exit_code, std::chrono::nanoseconds duration) {
  set_span_attribute(kToolExitCode, exit_code);
  set_span_attribute(kToolSuccess, exit_code == 0);
  set_span_attribute(kToolDurationMs, platform::whole_ms(duration));
}

}  // namespace kelvra::core::telemetry
