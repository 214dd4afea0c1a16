/*
 * Checks the telemetry recorders against real spans, and the JSON form of the cost record against
 * exact texts. The span tests enter a span, call a recorder and read the attributes back from the
 * span object. The record tests write, read and compare, and pin the error messages down to the
 * column.
 */
#include "core/telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace kelvra::core::telemetry {
namespace {

using namespace std::chrono_literals;
using platform::LogValue;
using platform::Span;

TEST(Telemetry, ToolResultOnADeclaringSpan) {
  // The durations pin the truncation: 1999900ns is 1.9999 ms and is recorded as 1, while 2s + 5ns
  // gives 2000. The exit code -1 shows that a negative code is a failure too.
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
    // A fresh span for each case, so no attribute is left over from the case before.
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
  // The second call replaces the token counts but brings no stop reason, so "end_turn" from the
  // first must survive.
  record_llm_usage(20, 6, 26, std::nullopt);
  EXPECT_EQ(span.attribute(kLlmPromptTokens), LogValue(uint64_t{20}));
  EXPECT_EQ(span.attribute(kLlmTotalTokens), LogValue(uint64_t{26}));
  EXPECT_EQ(span.attribute(kLlmStopReason), LogValue("end_turn"));

  // Entered while the outer span's guard is still alive, so the inner span is the current one for
  // the calls below. Of the seven names the two recorders set, it declares one.
  Span narrow("narrow", {kLlmTotalTokens});
  auto inner = narrow.enter();
  record_llm_usage(1, 2, 3, std::string("stop"));
  record_tool_result(0, 1ms);
  EXPECT_EQ(narrow.attributes().size(), 1u) << "only declared names are recorded";
}

// There is nothing to read back without a span; the test passes when both calls return.
TEST(Telemetry, NoCurrentSpanIsHarmless) {
  record_llm_usage(1, 2, 3, std::string("x"));
  record_tool_result(0, 1ms);
}

}  // namespace
}  // namespace kelvra::core::telemetry

namespace kelvra::core::telemetry {
namespace {

using std::chrono::system_clock;

// Absent optionals must still appear as null keys. The 1714559400 seconds are
// 2024-05-01T10:30:00Z, written without a fraction because the time falls on a whole second.
TEST(LlmCostRecord, WritesEveryKeyAndReadsBack) {
  LlmCostRecord r{"claude",
                  "anthropic",
                  10,
                  5,
                  15,
                  std::nullopt,
                  system_clock::time_point(std::chrono::seconds(1714559400)),
                  std::nullopt};
  std::string text = platform::json::to_text(r);
  EXPECT_EQ(text,
            R"({"model":"claude","provider":"anthropic","prompt_tokens":10,"completion_tokens":5,)"
            R"("total_tokens":15,"cost_usd":null,"timestamp":"2024-05-01T10:30:00Z",)"
            R"("session_id":null})");
  auto back = platform::json::from_text<LlmCostRecord>(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, r);

  // Infinity has no JSON form and must come out as null, like an absent cost. The added 250 ms
  // make the fraction ".250" appear.
  r.cost_usd = std::numeric_limits<double>::infinity();
  r.timestamp += std::chrono::milliseconds(250);
  r.session_id = "s1";
  text = platform::json::to_text(r);
  EXPECT_NE(
      text.find(R"("cost_usd":null,"timestamp":"2024-05-01T10:30:00.250Z","session_id":"s1")"),
      std::string::npos)
      << text;
}

TEST(LlmCostRecord, Reading) {
  // An empty `error` marks a text that must be read. The accepted ones cover keys in any order, an
  // unknown key, an absent optional and the array form; the refused ones cover a missing key, a
  // repeated key and a short array.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"timestamp":"2024-05-01T12:30:00+02:00","total_tokens":3,"completion_tokens":2,)"
       R"("prompt_tokens":1,"provider":"p","model":"m","extra":[1]})",
       ""},
      {R"({"model":"m","provider":"p","prompt_tokens":1,"completion_tokens":2,"total_tokens":3})",
       "missing field `timestamp` at line 1 column 85"},
      {R"({"model":"m","model":"n"})", "duplicate field `model` at line 1 column 20"},
      {R"(["m","p",1,2,3,null,"2024-05-01T10:30:00Z",null])", ""},
      {R"(["m","p",1,2,3])",
       "invalid length 5, expected struct LlmCostRecord with 8 elements "
       "at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto r = platform::json::from_text<LlmCostRecord>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      // One expected value serves both accepted texts, since 12:30 at +02:00 is 10:30 UTC.
      EXPECT_EQ(r->timestamp, system_clock::time_point(std::chrono::seconds(1714559400)));
      EXPECT_FALSE(r->cost_usd.has_value());
      // The offset is not kept: a time read with +02:00 is written back in UTC.
      EXPECT_EQ(platform::json::to_text(*r).find("+02:00"), std::string::npos);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelvra::core::telemetry
