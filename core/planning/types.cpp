/*
 * Ties the planning enums and records to their JSON text and works out which steps of a plan may
 * run. Each enum has one table of names that serves JSON and the name functions alike, so the two
 * cannot drift apart. Readiness is not stored: it is worked out again from the current step
 * statuses on every call, so a change made through mark_status shows in the next query. The two
 * file-local helpers hold the dependency rule, and both the ready list and the deadlock check go
 * through them.
 */
#include "core/planning/types.hpp"

#include <algorithm>
#include <chrono>

#include "platform/json/json.hpp"

namespace kelvra::core::planning {

namespace json = platform::json;

// These texts end up in stored session files, so changing one makes files that hold the old text
// unreadable. The order of the pairs is also the order in which a read error lists the accepted
// names.
KELVRA_JSON_DEFINE(TaskStatus,
                   json::string_enum<TaskStatus>("TaskStatus",
                                                 {{"pending", TaskStatus::Pending},
                                                  {"in_progress", TaskStatus::InProgress},
                                                  {"completed", TaskStatus::Completed},
                                                  {"failed", TaskStatus::Failed},
                                                  {"skipped", TaskStatus::Skipped},
                                                  {"cancelled", TaskStatus::Cancelled}}))

KELVRA_JSON_DEFINE(TaskPriority, json::string_enum<TaskPriority>("TaskPriority",
                                                                 {{"high", TaskPriority::High},
                                                                  {"medium", TaskPriority::Medium},
                                                                  {"low", TaskPriority::Low}}))

KELVRA_JSON_DEFINE(Complexity,
                   json::string_enum<Complexity>("Complexity",
                                                 {{"Simple", Complexity::Simple},
                                                  {"Medium", Complexity::Medium},
                                                  {"Complex", Complexity::Complex},
                                                  {"VeryComplex", Complexity::VeryComplex}}))

// Session files written by hand or by older tools name the step's text "description"; both are
// read, "content" is written.
KELVRA_JSON_DEFINE(
    Task, json::record<Task>(
              "Task", json::field("id", &Task::id),
              json::field("content", &Task::content).also_read_as("description"),
              json::field("status", &Task::status),
              json::defaulted("priority", &Task::priority, TaskPriority::Medium),
              json::defaulted("tool", &Task::tool).omit_if_absent(),
              json::defaulted("dependencies", &Task::dependencies).omit_if_empty(),
              json::defaulted("success_criteria", &Task::success_criteria).omit_if_absent()))

KELVRA_JSON_DEFINE(
    ExecutionPlan,
    json::record<ExecutionPlan>("ExecutionPlan", json::field("goal", &ExecutionPlan::goal),
                                json::field("steps", &ExecutionPlan::steps),
                                json::field("complexity", &ExecutionPlan::complexity),
                                json::field("required_tools", &ExecutionPlan::required_tools),
                                json::field("estimated_steps", &ExecutionPlan::estimated_steps)))

KELVRA_JSON_DEFINE(AgentGoal, json::record<AgentGoal>(
                                  "AgentGoal", json::field("description", &AgentGoal::description),
                                  json::field("success_criteria", &AgentGoal::success_criteria),
                                  json::field("progress", &AgentGoal::progress),
                                  json::field("achieved", &AgentGoal::achieved),
                                  json::field("created_at", &AgentGoal::created_at),
                                  json::optional("achieved_at", &AgentGoal::achieved_at)))

std::string_view task_status_name(TaskStatus status) {
  // The null pointer carries only a type: it selects the description that belongs to TaskStatus,
  // and no TaskStatus object is needed.
  return kelvra_json_description(static_cast<const TaskStatus*>(nullptr)).name_of(status);
}

std::string_view task_priority_name(TaskPriority priority) {
  return kelvra_json_description(static_cast<const TaskPriority*>(nullptr)).name_of(priority);
}

std::string_view complexity_name(Complexity complexity) {
  return kelvra_json_description(static_cast<const Complexity*>(nullptr)).name_of(complexity);
}

namespace {

// Linear search that returns a pointer into `steps`, or null when no step has the id. With
// duplicate ids the earliest step wins, the same one that mark_status changes.
const Task* find_step(const std::vector<Task>& steps, std::string_view id) {
  for (const auto& step : steps) {
    if (step.id == id) return &step;
  }
  return nullptr;
}

// A step without dependencies is ready as soon as it is pending, because all_of over an empty
// range is true.
bool is_ready(const std::vector<Task>& steps, const Task& step) {
  if (step.status != TaskStatus::Pending) return false;
  return std::all_of(step.dependencies.begin(), step.dependencies.end(),
                     [&](const std::string& dep) {
                       const Task* d = find_step(steps, dep);
                       // The null test must come first. A dependency on an id that no step has
                       // counts as unmet, so such a step stays blocked instead of running too
                       // early.
                       return d != nullptr && d->status == TaskStatus::Completed;
                     });
}

}  // namespace

void ExecutionPlan::mark_status(std::string_view step_id, TaskStatus status) {
  for (auto& step : steps) {
    if (step.id == step_id) {
      // Stopping at the first match keeps this in step with find_step: the status written here is
      // the one dependants are judged by.
      step.status = status;
      return;
    }
  }
}

size_t ExecutionPlan::pending_count() const {
  return static_cast<size_t>(std::count_if(
      steps.begin(), steps.end(), [](const Task& t) { return t.status == TaskStatus::Pending; }));
}

std::vector<const Task*> ExecutionPlan::get_ready_steps() const {
  std::vector<const Task*> ready;
  for (const auto& step : steps) {
    // Stores the address of the element in `steps`, not of a copy, so the plan must outlive the
    // returned list.
    if (is_ready(steps, step)) ready.push_back(&step);
  }
  return ready;
}

bool ExecutionPlan::has_deadlock() const {
  // Without this test a finished plan would count as deadlocked, since none of its steps is ready
  // either.
  if (pending_count() == 0) return false;
  return std::none_of(steps.begin(), steps.end(),
                      [&](const Task& step) { return is_ready(steps, step); });
}

void ExecutionPlan::add_required_tool(std::string_view name) {
  if (std::find(required_tools.begin(), required_tools.end(), name) != required_tools.end()) {
    return;
  }
  required_tools.emplace_back(name);
}

float ExecutionPlan::progress() const {
  // Avoids dividing zero by zero, which would give NaN.
  if (steps.empty()) return 0.0f;
  const auto completed = std::count_if(
      steps.begin(), steps.end(), [](const Task& t) { return t.status == TaskStatus::Completed; });
  // Failed, skipped and cancelled steps stay in the divisor, so a plan that ends with one of them
  // stops short of 1. One completed step of three gives about 0.33.
  return static_cast<float>(completed) / static_cast<float>(steps.size());
}

AgentGoal AgentGoal::make(std::string description) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  AgentGoal goal;
  goal.description = std::move(description);
  // duration_cast drops the fraction of a second. The remaining fields keep their member
  // initialisers.
  goal.created_at = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return goal;
}

}  // namespace kelvra::core::planning
