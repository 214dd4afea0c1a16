// The records of planning mode and goal tracking.
//
// An ExecutionPlan is the list of steps the planner builds for a prompt; plan execution runs it in
// waves of ready steps. Each step is a Task, which doubles as the session's to-do item: lists of
// Tasks travel in events and are stored in session files, so the JSON form of a Task is a stable,
// read-back format. Plans and goals are only ever written. The plan's operations are pure
// functions of its step list and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/declare.hpp"

namespace kelvra::core::planning {

// Where a step stands. Written, read and displayed as "pending", "in_progress", "completed",
// "failed", "skipped" or "cancelled".
enum class TaskStatus { Pending, InProgress, Completed, Failed, Skipped, Cancelled };

// Informational only: nothing in planning orders steps by it. "high", "medium" or "low".
enum class TaskPriority { High, Medium, Low };

// The planner's grading of a whole plan, written as the names themselves ("VeryComplex").
enum class Complexity { Simple, Medium, Complex, VeryComplex };

// The lower-case text of a status, as shown wherever tasks are listed.
std::string_view task_status_name(TaskStatus status);
std::string_view task_priority_name(TaskPriority priority);
std::string_view complexity_name(Complexity complexity);

// One step of a plan, or one item of a session's to-do list.
struct Task {
  std::string id;       // e.g. "step-1"; what other steps' `dependencies` name
  std::string content;  // what to do; a plan step's prompt
  TaskStatus status = TaskStatus::Pending;
  TaskPriority priority = TaskPriority::Medium;
  std::optional<std::string> tool;              // the tool the planner expects; informational
  std::vector<std::string> dependencies;        // ids of steps that must be completed first
  std::optional<std::string> success_criteria;  // informational

  friend bool operator==(const Task&, const Task&) = default;
};

// The steps for one prompt. Ids are meant to be unique but nothing enforces it: every lookup by
// id takes the first step, in plan order, whose id is equal byte for byte.
struct ExecutionPlan {
  std::string goal;
  std::vector<Task> steps;  // plan order: the order of a wave's members and of step numbers
  Complexity complexity = Complexity::Simple;
  std::vector<std::string> required_tools;
  uint64_t estimated_steps = 0;  // kept equal to steps.size() by whoever appends steps

  // Sets the status of the first step with this id; does nothing when there is none.
  void mark_status(std::string_view step_id, TaskStatus status);
  // The number of pending steps.
  size_t pending_count() const;
  // The pending steps whose every dependency names a completed step, in plan order. The
  // pointers stay valid until `steps` is changed.
  std::vector<const Task*> get_ready_steps() const;
  // True when some step is pending and none is ready: nothing more can ever run.
  bool has_deadlock() const;
  // Appends the name unless it is already listed.
  void add_required_tool(std::string_view name);
  // Completed steps over all steps; 0 for a plan without steps.
  float progress() const;

  friend bool operator==(const ExecutionPlan&, const ExecutionPlan&) = default;
};

// A goal extracted from a prompt, with its success criteria.
struct AgentGoal {
  std::string description;
  std::vector<std::string> success_criteria;
  float progress = 0;  // 0.0 to 1.0
  bool achieved = false;
  int64_t created_at = 0;  // seconds since the Unix epoch
  std::optional<int64_t> achieved_at;

  // A new goal: no criteria, no progress, not achieved, created now (system clock, whole
  // seconds).
  static AgentGoal make(std::string description);

  friend bool operator==(const AgentGoal&, const AgentGoal&) = default;
};

// JSON forms. A Task is written with "tool", "dependencies" and "success_criteria" only when set
// or not empty, and read with "description" accepted for "content".
KELVRA_JSON_DECLARE(TaskStatus);
KELVRA_JSON_DECLARE(TaskPriority);
KELVRA_JSON_DECLARE(Complexity);
KELVRA_JSON_DECLARE(Task);
KELVRA_JSON_DECLARE(ExecutionPlan);
KELVRA_JSON_DECLARE(AgentGoal);

}  // namespace kelvra::core::planning
