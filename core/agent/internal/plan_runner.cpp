#include "core/agent/internal/plan_runner.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace kelvra::core::agent::internal {

namespace {

using planning::ExecutionPlan;
using planning::Task;
using planning::TaskStatus;
using platform::CancellationToken;
using platform::Error;
using platform::Result;

// What a parallel step's task hands back to the coordinator.
struct StepOutcome {
  size_t index = 0;  // position in the plan; the step number is index + 1
  Result<AgentResult> run = Error("step did not run");
};

// Sums over successful steps. Cache counts are left out: they describe single calls, not a plan.
struct Totals {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  uint64_t tool_calls = 0;

  void add(const AgentResult& result) {
    prompt_tokens += result.usage.prompt_tokens;
    completion_tokens += result.usage.completion_tokens;
    total_tokens += result.usage.total_tokens;
    tool_calls += result.tool_calls_count;
  }
};

size_t completed_count(const ExecutionPlan& plan) {
  return static_cast<size_t>(std::count_if(plan.steps.begin(), plan.steps.end(), [](const Task& t) {
    return t.status == TaskStatus::Completed;
  }));
}

// A step the operation's cancel stopped did not fail: that is no error to report.
void log_step_failure(const Task& step, const Error& error) {
  if (error.kind() == platform::ErrorKind::kCancelled) {
    KLOG_INFO(kPlanLogTarget) << "Plan step '" << step.id << "' cancelled";
    return;
  }
  KLOG_ERROR(kPlanLogTarget) << "Plan step '" << step.id << "' failed: " << error.display();
}

// Runs an inline step on the coordinating thread. A step that throws fails like one that
// returned an error, as a parallel step's task would, so nothing escapes to the host.
Result<AgentResult> run_inline(const StepRunner& runner, const std::vector<llm::Message>& history,
                               const std::string& prompt, const PlanEventSender* events,
                               const CancellationToken& token) {
  try {
    return runner(history, prompt, events, token);
  } catch (const std::exception& e) {
    return Error::from_exception(e).context(platform::kTaskFailed);
  } catch (...) {
    return Error("unknown exception").context(platform::kTaskFailed);
  }
}

}  // namespace

std::string plan_message(const ExecutionPlan& plan) {
  // Concatenated rather than filled placeholder by placeholder, so that a goal naming a
  // placeholder is sent as it is.
  std::string text = "Goal: " + plan.goal + "\n\nExecute the following plan step by step:\n";
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    if (i > 0) text += '\n';
    text += std::to_string(i + 1);
    text += ". ";
    text += plan.steps[i].content;
  }
  text += '\n';
  return text;
}

std::string step_prompt(size_t step_number, std::string_view content) {
  std::string text = "Execute step " + std::to_string(step_number) + ": ";
  text += content;
  text += '\n';
  return text;
}

std::string parallel_summary(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string text = "The following steps were executed in parallel:\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  text += "\n\nContinue with the next steps.\n";
  return text;
}

void send_event(const PlanEventSender* events, AgentEvent event) {
  if (events == nullptr) return;
  // Sending on a copy keeps this usable with a shared const sender from any thread.
  PlanEventSender sender = *events;
  (void)sender.send(std::move(event));
}

Result<AgentResult> run_plan(std::vector<llm::Message> history, ExecutionPlan plan,
                             const PlanEventSender* events, bool goal_tracking, StepRunner run_step,
                             const CancellationToken& token) {
  if (plan.steps.empty()) return Error(kPlanWithoutSteps);
  const uint64_t total_steps = plan.steps.size();
  Totals totals;
  // The model's answer to the latest step that succeeded: a wave of parallel steps leaves only
  // the engine's summary of them in the history, and that is no answer.
  std::optional<std::string> last_answer;
  auto runner = std::make_shared<const StepRunner>(std::move(run_step));

  std::string plan_text = plan_message(plan);
  history.push_back(llm::Message::user(plan_text));

  for (;;) {
    if (token.is_cancelled()) return Error(platform::ErrorKind::kCancelled, kCancelledMessage);

    // Steps are tracked by position, not looked up by id: with duplicate ids a lookup would find
    // the first step again and again, and the plan would never end.
    std::vector<size_t> ready;
    for (const Task* step : plan.get_ready_steps()) {
      ready.push_back(static_cast<size_t>(step - plan.steps.data()));
    }

    if (ready.empty()) {
      if (plan.has_deadlock()) {
        KLOG_WARN(kPlanLogTarget) << "Plan deadlock detected: " << plan.pending_count()
                                  << " pending steps with unresolvable dependencies";
      }
      break;
    }

    if (ready.size() == 1) {
      const size_t index = ready.front();
      const uint64_t number = index + 1;
      send_event(events, AgentEvent::StepStart{plan.steps[index].id, plan.steps[index].content,
                                               number, total_steps});
      plan.steps[index].status = TaskStatus::InProgress;
      const std::string prompt = step_prompt(number, plan.steps[index].content);
      const CancellationToken step_token = token.child_token();
      Result<AgentResult> run = run_inline(*runner, history, prompt, events, step_token);
      if (run.ok()) {
        totals.add(*run);
        last_answer = run->text;
        history = std::move(run->messages);
        plan.steps[index].status = TaskStatus::Completed;
      } else {
        log_step_failure(plan.steps[index], run.error());
        plan.steps[index].status = TaskStatus::Failed;
      }
      send_event(events, AgentEvent::StepEnd{plan.steps[index].id, plan.steps[index].status, number,
                                             total_steps});
    } else {
      for (size_t index : ready) {
        plan.steps[index].status = TaskStatus::InProgress;
        send_event(events, AgentEvent::StepStart{plan.steps[index].id, plan.steps[index].content,
                                                 index + 1, total_steps});
      }

      // At most kPlanStepsAtOnce steps run at a time, the next starting as one ends: a plan of
      // hundreds of independent steps must not start hundreds of runs, each with its model
      // request and its thread, at once.
      platform::TaskSet<StepOutcome> wave;
      size_t started = 0;
      auto start_next = [&] {
        const size_t index = ready[started++];
        std::optional<PlanEventSender> sender;
        if (events != nullptr) sender = *events;
        wave.spawn(
            [runner, index, wave_history = history,
             prompt = step_prompt(index + 1, plan.steps[index].content),
             sender = std::move(sender)](const CancellationToken& step_token) mutable {
              // The sender copy ends with the step, so the channel closes when the plan does.
              std::optional<PlanEventSender> own = std::exchange(sender, std::nullopt);
              StepOutcome outcome;
              outcome.index = index;
              outcome.run = (*runner)(wave_history, prompt, own ? &*own : nullptr, step_token);
              return outcome;
            },
            token);
      };
      while (started < ready.size() && started < kPlanStepsAtOnce) start_next();

      std::vector<std::string> lines;
      std::optional<size_t> last_index;  // the latest step of the plan that succeeded in the wave
      // Waited for without the operation's token: a cancel reaches the steps through their own
      // tokens, and the wave ends once they have stopped, so no step outlives the operation.
      while (auto finished = wave.join_next()) {
        if (started < ready.size() && !token.is_cancelled()) start_next();
        if (!finished->ok()) {
          // The task itself ended abnormally (it threw, or was cancelled before it started). Its
          // step cannot be told apart, so it stays in progress.
          if (!token.is_cancelled()) {
            KLOG_ERROR(kPlanLogTarget)
                << "Parallel plan step task crashed: " << finished->error().display();
          }
          continue;
        }
        StepOutcome& outcome = finished->value();
        Task& step = plan.steps[outcome.index];
        if (outcome.run.ok()) {
          totals.add(*outcome.run);
          step.status = TaskStatus::Completed;
          lines.push_back("- Step " + std::to_string(outcome.index + 1) + " (" + step.id +
                          "): " + outcome.run->text);
          if (!last_index || outcome.index > *last_index) {
            last_index = outcome.index;
            last_answer = outcome.run->text;
          }
        } else {
          log_step_failure(step, outcome.run.error());
          step.status = TaskStatus::Failed;
        }
        send_event(events,
                   AgentEvent::StepEnd{step.id, step.status, outcome.index + 1, total_steps});
      }
      if (!lines.empty()) history.push_back(llm::Message::user(parallel_summary(std::move(lines))));
    }

    if (goal_tracking) {
      send_event(events, AgentEvent::GoalProgress{plan.goal, plan.progress(), completed_count(plan),
                                                  total_steps});
    }
  }

  AgentResult result;
  // When no step succeeded (none could start, or each failed), the plan is what there is to show:
  // an empty text would pass for an answer the model gave.
  result.text = last_answer ? std::move(*last_answer) : std::move(plan_text);
  result.messages = std::move(history);
  result.usage.prompt_tokens = totals.prompt_tokens;
  result.usage.completion_tokens = totals.completion_tokens;
  result.usage.total_tokens = totals.total_tokens;
  result.tool_calls_count = totals.tool_calls;
  return result;
}

}  // namespace kelvra::core::agent::internal
