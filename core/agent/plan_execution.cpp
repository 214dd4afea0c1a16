// Planning mode: the planning path of execute_with_session, plan execution and goal tracking.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/agent/agent_loop.hpp"
#include "core/agent/internal/plan_runner.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace kelvra::core::agent {

namespace {

using planning::AchievementResponse;
using planning::AgentGoal;
using planning::ExecutionPlan;
using planning::LlmPlanner;
using platform::CancellationToken;
using platform::Error;
using platform::Result;

constexpr std::string_view kTarget = internal::kPlanLogTarget;

const EventSender* sender_of(const std::optional<EventSender>& event_tx) {
  return event_tx ? &*event_tx : nullptr;
}

Error cancelled() { return Error(platform::ErrorKind::kCancelled, kCancelledMessage); }

}  // namespace

ExecutionPlan AgentLoop::plan(std::string_view prompt, const CancellationToken& cancel) const {
  auto plan = LlmPlanner(llm_client_).create_plan(prompt, cancel);
  if (plan.ok()) return std::move(plan).value();
  KLOG_WARN(kTarget) << "LLM plan creation failed, using fallback: " << plan.error().message();
  return LlmPlanner::fallback_plan(prompt);
}

AgentGoal AgentLoop::extract_goal(std::string_view prompt, const CancellationToken& cancel) const {
  auto goal = LlmPlanner(llm_client_).extract_goal(prompt, cancel);
  if (goal.ok()) return std::move(goal).value();
  KLOG_WARN(kTarget) << "LLM goal extraction failed, using fallback: " << goal.error().message();
  return LlmPlanner::fallback_goal(prompt);
}

AchievementResponse AgentLoop::check_goal_achievement(const AgentGoal& goal, std::string_view state,
                                                      const CancellationToken& cancel) const {
  auto verdict = LlmPlanner(llm_client_).check_achievement(goal, state, cancel);
  if (verdict.ok()) return std::move(verdict).value();
  KLOG_WARN(kTarget) << "LLM achievement check failed, using fallback: "
                     << verdict.error().message();
  return LlmPlanner::fallback_check_achievement(goal, state);
}

Result<AgentResult> AgentLoop::execute_plan(const std::vector<llm::Message>& history,
                                            const ExecutionPlan& plan,
                                            std::optional<EventSender> event_tx,
                                            const CancellationToken& cancel) const {
  // Every step is a complete loop run of its own, on its own copy of the loop: parallel steps
  // share the client, the executor and the services, never a run's state.
  internal::StepRunner run_step =
      [loop = *this](const std::vector<llm::Message>& steps_history, const std::string& prompt,
                     const EventSender* events, const CancellationToken& token) {
        const AgentLoop step_loop = loop;  // NOLINT(performance-unnecessary-copy-initialization)
        std::optional<EventSender> step_events;
        if (events != nullptr) step_events = *events;
        return step_loop.execute_plan_step(steps_history, prompt, std::move(step_events), token);
      };
  return internal::run_plan(history, plan, sender_of(event_tx), config_->goal_tracking,
                            std::move(run_step), cancel);
}

Result<AgentResult> AgentLoop::execute_with_planning(const std::vector<llm::Message>& history,
                                                     std::string_view prompt,
                                                     std::optional<EventSender> event_tx,
                                                     const CancellationToken& cancel) const {
  const EventSender* events = sender_of(event_tx);
  // The plan's run is the stream's one run: its start comes first and its end (or error) last,
  // the plan and its steps in between; a cancelled plan, like a cancelled loop, sends neither.
  internal::send_event(events, AgentEvent::AgentStart{std::string(prompt)});
  auto result = plan_and_execute(history, prompt, event_tx, cancel);
  if (result.ok()) {
    internal::send_event(events, AgentEvent::AgentEnd{result->text, result->usage, std::nullopt});
  } else if (result.error().kind() != platform::ErrorKind::kCancelled) {
    internal::send_event(events, AgentEvent::Error{result.error().message()});
  }
  return result;
}

Result<AgentResult> AgentLoop::plan_and_execute(const std::vector<llm::Message>& history,
                                                std::string_view prompt,
                                                const std::optional<EventSender>& event_tx,
                                                const CancellationToken& cancel) const {
  const EventSender* events = sender_of(event_tx);
  internal::send_event(events, AgentEvent::PlanningStart{std::string(prompt)});

  std::optional<AgentGoal> goal;
  if (config_->goal_tracking) {
    goal = extract_goal(prompt, cancel);
    if (cancel.is_cancelled()) return cancelled();
    internal::send_event(events, AgentEvent::GoalExtracted{*goal});
  }

  // The planner sees only the prompt, not the conversation before it.
  const ExecutionPlan plan = this->plan(prompt, cancel);
  if (cancel.is_cancelled()) return cancelled();
  internal::send_event(events, AgentEvent::PlanningEnd{plan, plan.steps.size()});

  const auto started = platform::Clock::now();
  auto result = execute_plan(history, plan, event_tx, cancel);
  if (!result.ok() || !goal) return result;

  const AchievementResponse verdict = check_goal_achievement(*goal, result->text, cancel);
  if (cancel.is_cancelled()) return cancelled();
  if (verdict.achieved) {
    const auto elapsed_ms = static_cast<int64_t>(platform::ms_since(started));
    internal::send_event(
        events, AgentEvent::GoalAchieved{goal->description, plan.steps.size(), elapsed_ms});
  }
  return result;
}

}  // namespace kelvra::core::agent
