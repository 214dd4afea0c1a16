// Feeds arbitrary bytes, as a model's reply, to the planner's readers: the plan, the goal and the
// achievement verdict. Besides the sanitizers' findings, it traps when a verdict's progress lies
// outside 0 to 1 or a plan's step count disagrees with its estimate.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/planning/llm_planner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvra::core::planning::LlmPlanner;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view slice = LlmPlanner::extract_json(text);
  if (slice.data() < text.data() || slice.data() + slice.size() > text.data() + text.size()) {
    __builtin_trap();
  }
  if (auto plan = LlmPlanner::parse_plan_response(text); plan.ok()) {
    if (plan->estimated_steps != plan->steps.size()) __builtin_trap();
    (void)plan->has_deadlock();
  }
  (void)LlmPlanner::parse_goal_response(text);
  if (auto verdict = LlmPlanner::parse_achievement_response(text); verdict.ok()) {
    if (!(verdict->progress >= 0.0f && verdict->progress <= 1.0f)) __builtin_trap();
  }
  return 0;
}
