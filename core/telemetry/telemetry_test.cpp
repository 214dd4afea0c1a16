#include "core/telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"

namespace kelvra::core::telemetry {
namespace {

using namespace std::chrono_literals;
using platform::LogValue;
using platform::Span;

TEST(Telemetry, ToolResultOnADeclaringSpan) {
  struct Case {
    int32_t exit_code;
    std::chrono::nanoseconds duration;
    bool success;
    uint64_t ms;
  } cases[] = {
      {0, 1999900ns, true, 1},
      {1, 2s + 5ns, false, 2000},
      {-1, 0ns, false, 0},
  };
  for (const auto& c : cases) {
    Span span("tool", {kToolExitCode, kToolSuccess, kToolDurationMs});
    auto guard = span.enter();
    record_tool_result(c.exit_code, c.duration);
    EXPECT_EQ(span.attribute(kToolExitCode), LogValue(c.exit_code));
    EXPECT_EQ(span.attribute(kToolSuccess), LogValue(c.success));
    EXPECT_EQ(span.attribute(kToolDurationMs), LogValue(c.ms));
  }
}

TEST(Telemetry, LlmUsageKeepsAnEarlierStopReasonAndSkipsUndeclaredNames) {
  Span span("llm", {kLlmPromptTokens, kLlmCompletionTokens, kLlmTotalTokens, kLlmStopReason});
  auto guard = span.enter();
  record_llm_usage(10, 5, 15, std::string("end_turn"));
  record_llm_usage(20, 6, 26, std::nullopt);
  EXPECT_EQ(span.attribute(kLlmPromptTokens), LogValue(uint64_t{20}));
  EXPECT_EQ(span.attribute(kLlmTotalTokens), LogValue(uint64_t{26}));
  EXPECT_EQ(span.attribute(kLlmStopReason), LogValue("end_turn"));

  Span narrow("narrow", {kLlmTotalTokens});
  auto inner = narrow.enter();
  record_llm_usage(1, 2, 3, std::string("stop"));
  record_tool_result(0, 1ms);
  EXPECT_EQ(narrow.attributes().size(), 1u) << "only declared names are recorded";
}

TEST(Telemetry, NoCurrentSpanIsHarmless) {
  record_llm_usage(1, 2, 3, std::string("x"));
  record_tool_result(0, 1ms);
}

}  // namespace
}  // namespace kelvra::core::telemetry
