// The model-facing side of planning mode: turning a prompt into an ExecutionPlan, extracting a
// goal with success criteria, and judging whether a goal was achieved.
//
// Each question is one blocking, non-streamed call to the loop's LlmClient with a fixed
// JSON-only instruction as the system prompt. Replies are read leniently about what surrounds
// the JSON object (prose, markdown fences) and strictly about the object itself. Every question
// has a heuristic answer that cannot fail, so callers can always go on:
//
//   LlmPlanner planner(client);
//   auto plan = planner.create_plan(prompt, token);
//   ExecutionPlan p = plan.ok() ? *std::move(plan) : LlmPlanner::fallback_plan(prompt);
//
// The planner keeps no state beyond its client and may be used from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/planning/types.hpp"
#include "platform/json/declare.hpp"
#include "platform/result.hpp"

namespace kelvra::platform {
class CancellationToken;
}  // namespace kelvra::platform

namespace kelvra::core::llm {
class LlmClient;
}  // namespace kelvra::core::llm

namespace kelvra::core::planning {

// One element of "steps" in the model's plan.
struct StepResponse {
  std::string id;
  std::string description;
  std::optional<std::string> tool;
  std::vector<std::string> dependencies;
  std::optional<std::string> success_criteria;

  friend bool operator==(const StepResponse&, const StepResponse&) = default;
};

// The object the model is asked to return for a plan.
struct PlanResponse {
  std::string goal;
  std::string complexity;  // free text; mapped onto Complexity, unknown words becoming Medium
  std::vector<StepResponse> steps;
  std::vector<std::string> required_tools;

  friend bool operator==(const PlanResponse&, const PlanResponse&) = default;
};

// The object the model is asked to return for a goal.
struct GoalResponse {
  std::string description;
  std::vector<std::string> success_criteria;

  friend bool operator==(const GoalResponse&, const GoalResponse&) = default;
};

// A verdict on a goal, from the model or from the heuristic.
struct AchievementResponse {
  bool achieved = false;
  float progress = 0;  // 0.0 to 1.0
  std::vector<std::string> remaining_criteria;

  friend bool operator==(const AchievementResponse&, const AchievementResponse&) = default;
};

KELVRA_JSON_DECLARE(StepResponse);
KELVRA_JSON_DECLARE(PlanResponse);
KELVRA_JSON_DECLARE(GoalResponse);
KELVRA_JSON_DECLARE(AchievementResponse);

// The fixed system prompts, byte for byte as the model receives them.
extern const std::string_view kPlanningSystemPrompt;
extern const std::string_view kGoalExtractionSystemPrompt;
extern const std::string_view kEvaluationSystemPrompt;

class LlmPlanner {
 public:
  explicit LlmPlanner(std::shared_ptr<llm::LlmClient> client);

  // Asks the model for a plan of `prompt`. Fails with "LLM call failed during plan creation"
  // around the client's error, or with the parse errors of parse_plan_response.
  platform::Result<ExecutionPlan> create_plan(std::string_view prompt,
                                              const platform::CancellationToken& token) const;

  // Asks the model for the goal of `prompt` and its success criteria. Fails with "LLM call
  // failed during goal extraction" or the parse errors of parse_goal_response.
  platform::Result<AgentGoal> extract_goal(std::string_view prompt,
                                           const platform::CancellationToken& token) const;

  // Asks the model whether `goal` is achieved given `state` (what the run produced). Fails with
  // "LLM call failed during achievement check" or the errors of parse_achievement_response.
  platform::Result<AchievementResponse> check_achievement(
      const AgentGoal& goal, std::string_view state,
      const platform::CancellationToken& token) const;

  // The object cut out of a reply: `text` trimmed of Unicode white space, then narrowed to the
  // span from its first "{" to its last "}" when both exist in that order. A view into `text`.
  static std::string_view extract_json(std::string_view text);

  // A plan from the model's reply. Ids and dependencies are taken as given (duplicates, unknown
  // ids and cycles included): plan execution ends such a plan through deadlock detection.
  static platform::Result<ExecutionPlan> parse_plan_response(std::string_view text);
  // A goal from the model's reply, created now.
  static platform::Result<AgentGoal> parse_goal_response(std::string_view text);
  // A verdict from the model's reply, with progress limited to 0.0 to 1.0.
  static platform::Result<AchievementResponse> parse_achievement_response(std::string_view text);

  // A plan sized by the prompt's length in bytes: 2, 4, 7 or 10 independent steps, the whole
  // prompt as the goal.
  static ExecutionPlan fallback_plan(std::string_view prompt);
  // The whole prompt as the goal, with two generic success criteria.
  static AgentGoal fallback_goal(std::string_view prompt);
  // A verdict from words in the state text: achieved when it says complete (but not incomplete
  // or not complete), done or finished; otherwise the goal's own progress and all its criteria
  // as remaining.
  static AchievementResponse fallback_check_achievement(const AgentGoal& goal,
                                                        std::string_view state);

 private:
  std::shared_ptr<llm::LlmClient> client_;
};

}  // namespace kelvra::core::planning
