/*
 * Pins down the scheduling rules of a plan and the exact JSON text of its records. The scheduling
 * tests build small plans with the two helpers, change statuses through mark_status and compare
 * the ready ids and the deadlock answer. The JSON tests compare whole strings, so key order,
 * omitted keys, number format and error wording are all part of what is fixed. Tables of cases
 * pass their name or input to the assertions, so a failure shows which row broke.
 */
#include "core/planning/types.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/json/json.hpp"

namespace kelvra::core::planning {
namespace {

namespace json = platform::json;

// Builds a step from what matters to scheduling. Priority, tool and success criteria keep their
// defaults, so they stay out of the comparisons.
Task step(std::string id, std::vector<std::string> deps = {},
          TaskStatus status = TaskStatus::Pending) {
  Task t;
  t.id = std::move(id);
  // Reads t.id, not the parameter, because `id` has already been moved from.
  t.content = "do " + t.id;
  t.status = status;
  t.dependencies = std::move(deps);
  return t;
}

// Turns the ready pointers into ids, so that a test can compare both the members and their order
// in one assertion.
std::vector<std::string> ready_ids(const ExecutionPlan& plan) {
  std::vector<std::string> ids;
  for (const Task* t : plan.get_ready_steps()) ids.push_back(t->id);
  return ids;
}

using Ids = std::vector<std::string>;

// The boundary where the helpers' rules about empty ranges matter: no step is ready, yet that is
// no deadlock, and progress is 0 rather than a division by zero.
TEST(ExecutionPlan, EmptyPlan) {
  ExecutionPlan plan;
  EXPECT_EQ(plan.pending_count(), 0u);
  EXPECT_TRUE(plan.get_ready_steps().empty());
  EXPECT_FALSE(plan.has_deadlock());
  EXPECT_EQ(plan.progress(), 0.0f);
}

TEST(ExecutionPlan, DependentStepWaitsForCompletion) {
  ExecutionPlan plan;
  plan.steps = {step("A"), step("B", {"A"})};
  EXPECT_EQ(ready_ids(plan), Ids{"A"});
  EXPECT_FALSE(plan.has_deadlock());

  // Works on a copy, so that `plan` keeps both steps pending for the other endings tried below.
  ExecutionPlan done = plan;
  done.mark_status("A", TaskStatus::Completed);
  EXPECT_EQ(ready_ids(done), Ids{"B"});
  EXPECT_FALSE(done.has_deadlock());
  done.mark_status("B", TaskStatus::Completed);
  EXPECT_TRUE(done.get_ready_steps().empty());
  EXPECT_FALSE(done.has_deadlock()) << "nothing pending is no deadlock";

  // Any ending other than completed, or a step still running, holds its dependants back.
  for (TaskStatus end : {TaskStatus::Failed, TaskStatus::Skipped, TaskStatus::Cancelled}) {
    ExecutionPlan failed = plan;
    failed.mark_status("A", end);
    EXPECT_TRUE(failed.get_ready_steps().empty()) << task_status_name(end);
    // B is still pending and its one dependency has ended without completing, so no step is left
    // that could start.
    EXPECT_TRUE(failed.has_deadlock()) << task_status_name(end);
  }
  ExecutionPlan running = plan;
  running.mark_status("A", TaskStatus::InProgress);
  EXPECT_TRUE(running.get_ready_steps().empty());
  // The check looks at pending and ready steps alone. A running step is neither, so the answer is
  // true even though A may yet complete and release B.
  EXPECT_TRUE(running.has_deadlock());
}

TEST(ExecutionPlan, UnsatisfiableDependencies) {
  struct Case {
    const char* name;
    std::vector<Task> steps;
    Ids ready;
    bool deadlock;
  };
  // In "one of two unmet", A is completed but no step is called "C", so B stays blocked. In
  // "unknown beside a ready step", A can't start either, but B can, and one ready step is enough
  // to rule out a deadlock. The last row lists B's and C's prerequisites as "B", "A" to show that
  // the order of dependencies doesn't matter.
  const Case cases[] = {
      {"unknown id", {step("A", {"nope"})}, {}, true},
      {"itself", {step("A", {"A"})}, {}, true},
      {"unknown beside a ready step", {step("A", {"nope"}), step("B")}, {"B"}, false},
      {"one of two unmet", {step("A", {}, TaskStatus::Completed), step("B", {"A", "C"})}, {}, true},
      {"cycle", {step("A", {"B"}), step("B", {"A"})}, {}, true},
      {"all met, in order",
       {step("A", {}, TaskStatus::Completed), step("B", {}, TaskStatus::Completed),
        step("C", {"B", "A"})},
       {"C"},
       false},
  };
  for (const auto& c : cases) {
    ExecutionPlan plan;
    plan.steps = c.steps;
    EXPECT_EQ(ready_ids(plan), c.ready) << c.name;
    EXPECT_EQ(plan.has_deadlock(), c.deadlock) << c.name;
  }
}

TEST(ExecutionPlan, DuplicateIdsAreJudgedByTheFirst) {
  ExecutionPlan plan;
  plan.steps = {step("A"), step("A", {}, TaskStatus::Completed), step("B", {"A"})};
  // The second "A" is completed, but the first is what B depends on.
  EXPECT_EQ(plan.get_ready_steps().size(), 1u);
  // Compares addresses because both steps have the id "A", so the id alone couldn't tell which one
  // was returned.
  EXPECT_EQ(plan.get_ready_steps()[0], &plan.steps[0]);

  plan.mark_status("A", TaskStatus::Completed);
  EXPECT_EQ(plan.steps[0].status, TaskStatus::Completed);
  // The first A is no longer pending and now satisfies B, which leaves B as the sole ready step.
  EXPECT_EQ(ready_ids(plan), Ids{"B"});

  plan.mark_status("A", TaskStatus::Failed);
  EXPECT_EQ(plan.steps[0].status, TaskStatus::Failed);
  EXPECT_EQ(plan.steps[1].status, TaskStatus::Completed) << "only the first changes";
  // B's lookup stops at the failed first A and does not go on to the completed second one, so B is
  // blocked while still pending.
  EXPECT_TRUE(plan.has_deadlock());
}

TEST(ExecutionPlan, MarkStatusWithUnknownIdChangesNothing) {
  ExecutionPlan plan;
  plan.goal = "g";
  plan.steps = {step("A"), step("B")};
  // A full copy, so the defaulted equality below would reveal a change to any field of the plan or
  // its steps.
  const ExecutionPlan before = plan;
  plan.mark_status("a", TaskStatus::Completed);  // ids compare byte for byte
  plan.mark_status("", TaskStatus::Completed);
  EXPECT_EQ(plan, before);
}

// Repeats are dropped wherever they occur, the first occurrence keeps its place, and "Read" is a
// different name from "read".
TEST(ExecutionPlan, RequiredToolsHaveNoDuplicates) {
  ExecutionPlan plan;
  for (const char* name : {"read", "bash", "read", "grep", "bash", "Read"}) {
    plan.add_required_tool(name);
  }
  EXPECT_EQ(plan.required_tools, (Ids{"read", "bash", "grep", "Read"}));
}

TEST(ExecutionPlan, ProgressCountsOnlyCompletedSteps) {
  ExecutionPlan plan;
  plan.steps = {step("A", {}, TaskStatus::Completed), step("B", {}, TaskStatus::Failed), step("C")};
  // Exact comparison is sound here: progress() performs this same float division, 1 by 3. The
  // failed step counts in the 3 but not in the 1, and it isn't pending either.
  EXPECT_EQ(plan.progress(), 1.0f / 3.0f);
  EXPECT_EQ(plan.pending_count(), 1u);
  plan.mark_status("C", TaskStatus::Completed);
  EXPECT_EQ(plan.progress(), 2.0f / 3.0f);
  // mark_status puts no limit on transitions, so a failed step can become completed and progress
  // can then reach 1.
  plan.mark_status("B", TaskStatus::Completed);
  EXPECT_EQ(plan.progress(), 1.0f);
}

TEST(Task, WritesOnlyWhatIsSet) {
  Task bare{"step-1", "build", TaskStatus::Pending, TaskPriority::Medium, {}, {}, {}};
  // Priority is written even at its default. The default applies when the key is missing on
  // reading; it does not cause the key to be left out on writing.
  EXPECT_EQ(json::to_text(bare),
            R"({"id":"step-1","content":"build","status":"pending","priority":"medium"})");

  Task full{
      "step-2", "test", TaskStatus::InProgress, TaskPriority::Low, "bash", {"step-1", "step-0"},
      "green"};
  EXPECT_EQ(json::to_text(full),
            R"({"id":"step-2","content":"test","status":"in_progress","priority":"low",)"
            R"("tool":"bash","dependencies":["step-1","step-0"],"success_criteria":"green"})");
  // Every field is set here, so a field lost in either direction would break the equality.
  EXPECT_EQ(json::from_text<Task>(json::to_text(full)).value(), full);
}

TEST(Task, StatusAndPriorityTexts) {
  const std::pair<TaskStatus, const char*> statuses[] = {
      {TaskStatus::Pending, "pending"},     {TaskStatus::InProgress, "in_progress"},
      {TaskStatus::Completed, "completed"}, {TaskStatus::Failed, "failed"},
      {TaskStatus::Skipped, "skipped"},     {TaskStatus::Cancelled, "cancelled"},
  };
  // Each status goes through the name function, the writer and the reader, which together show
  // that all three agree on the text.
  for (const auto& [status, text] : statuses) {
    EXPECT_EQ(task_status_name(status), text);
    EXPECT_EQ(json::to_text(status), std::string("\"") + text + "\"");
    EXPECT_EQ(json::from_text<TaskStatus>(std::string("\"") + text + "\"").value(), status);
  }
  EXPECT_EQ(task_priority_name(TaskPriority::High), "high");
  EXPECT_EQ(task_priority_name(TaskPriority::Medium), "medium");
  EXPECT_EQ(task_priority_name(TaskPriority::Low), "low");
  // Complexity keeps its capitals in JSON, unlike the other two enums.
  EXPECT_EQ(json::to_text(std::vector<Complexity>{Complexity::Simple, Complexity::Medium,
                                                  Complexity::Complex, Complexity::VeryComplex}),
            R"(["Simple","Medium","Complex","VeryComplex"])");
  EXPECT_EQ(complexity_name(Complexity::VeryComplex), "VeryComplex");
}

TEST(Task, ReadsDescriptionForContentAndDefaults) {
  auto t = json::from_text<Task>(R"({"id":"s1","description":"look","status":"completed"})");
  // ASSERT rather than EXPECT, because the lines below read the value, which exists only if
  // parsing succeeded.
  ASSERT_TRUE(t.ok()) << t.error().display();
  EXPECT_EQ(t->content, "look");
  EXPECT_EQ(t->status, TaskStatus::Completed);
  EXPECT_EQ(t->priority, TaskPriority::Medium);
  EXPECT_FALSE(t->tool.has_value());
  EXPECT_TRUE(t->dependencies.empty());
  EXPECT_FALSE(t->success_criteria.has_value());
  // Written back under "content".
  EXPECT_EQ(json::to_text(*t),
            R"({"id":"s1","content":"look","status":"completed","priority":"medium"})");
}

TEST(Task, ReadsTheForgivingForms) {
  struct Case {
    const char* input;
    Task expected;
  };
  // In order: null counts as absent for the optional fields and an unknown key is ignored; keys
  // may come in any order; an array is read by position, in the order the fields are declared, and
  // may stop early once the first three are given; null holds the place of an absent tool; a
  // status may be an object with the name as its key and null as its value. Reordering Task's JSON
  // fields would therefore change what the array rows mean.
  const Case cases[] = {
      {R"({"id":"a","content":"c","status":"pending","tool":null,"success_criteria":null,)"
       R"("extra":{"x":[1]}})",
       {"a", "c", TaskStatus::Pending, TaskPriority::Medium, {}, {}, {}}},
      {R"({"status":"failed","priority":"high","content":"c","id":"a","dependencies":["b"]})",
       {"a", "c", TaskStatus::Failed, TaskPriority::High, {}, {"b"}, {}}},
      {R"(["a","c","skipped"])", {"a", "c", TaskStatus::Skipped, TaskPriority::Medium, {}, {}, {}}},
      {R"(["a","c","skipped","low","grep"])",
       {"a", "c", TaskStatus::Skipped, TaskPriority::Low, "grep", {}, {}}},
      {R"(["a","c","cancelled","low",null,["x","y"],"ok"])",
       {"a", "c", TaskStatus::Cancelled, TaskPriority::Low, {}, {"x", "y"}, "ok"}},
      {R"({"id":"a","content":"c","status":{"completed":null}})",
       {"a", "c", TaskStatus::Completed, TaskPriority::Medium, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto t = json::from_text<Task>(c.input);
    ASSERT_TRUE(t.ok()) << c.input << ": " << t.error().display();
    EXPECT_EQ(*t, c.expected) << c.input;
  }
}

TEST(Task, ReadErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Columns count from 1 and point to where the reader noticed the problem. A missing field is
  // noticed at the closing brace, column 34 in the first row; an unknown name at its closing
  // quote; a repeated key at the end of the second key. "description" after "content" is reported
  // as a duplicate `content`, since both fill one field. Null is refused for dependencies,
  // although tool accepts it. In the array of eight, the reader stops at the extra element, column
  // 42.
  const Case cases[] = {
      {R"({"content":"c","status":"pending"})", "missing field `id` at line 1 column 34"},
      {R"({"id":"a","status":"pending"})", "missing field `content` at line 1 column 29"},
      {R"({"id":"a","content":"c"})", "missing field `status` at line 1 column 24"},
      {R"({"id":"a","content":"c","status":"Pending"})",
       "unknown variant `Pending`, expected one of `pending`, `in_progress`, `completed`, "
       "`failed`, `skipped`, `cancelled` at line 1 column 42"},
      {R"({"id":"a","content":"c","status":"done"})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`, "
       "`failed`, `skipped`, `cancelled` at line 1 column 39"},
      {R"({"id":"a","content":"c","status":"pending","priority":"HIGH"})",
       "unknown variant `HIGH`, expected one of `high`, `medium`, `low` at line 1 column 60"},
      {R"({"id":"a","content":"c","status":"pending","dependencies":null})",
       "invalid type: null, expected a sequence at line 1 column 62"},
      {R"({"id":"a","content":"c","status":"pending","id":"b"})",
       "duplicate field `id` at line 1 column 47"},
      {R"({"id":"a","content":"c","description":"d","status":"pending"})",
       "duplicate field `content` at line 1 column 37"},
      {R"({"id":"a","content":"c","status":"pending","tool":5})",
       "invalid type: integer `5`, expected a string at line 1 column 51"},
      {R"(["a","c"])", "invalid length 2, expected struct Task with 7 elements at line 1 column 9"},
      {R"(["a","c","pending","medium",null,[],null,8])", "trailing characters at line 1 column 42"},
      {R"("a")", "invalid type: string \"a\", expected struct Task at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto t = json::from_text<Task>(c.input);
    ASSERT_FALSE(t.ok()) << c.input;
    EXPECT_EQ(t.error().display(), c.error) << c.input;
  }
}

TEST(ExecutionPlan, WritesEveryKeyInOrder) {
  ExecutionPlan plan;
  // Unlike a Task, a plan writes its empty lists too, so a default plan shows all five keys.
  EXPECT_EQ(json::to_text(plan),
            R"({"goal":"","steps":[],"complexity":"Simple","required_tools":[],)"
            R"("estimated_steps":0})");
  plan.goal = "g";
  plan.steps = {step("step-1")};
  plan.complexity = Complexity::Complex;
  plan.add_required_tool("read");
  // Set by hand, as callers must: assigning to `steps` doesn't update the count.
  plan.estimated_steps = plan.steps.size();
  EXPECT_EQ(json::to_text(plan),
            R"({"goal":"g","steps":[{"id":"step-1","content":"do step-1","status":"pending",)"
            R"("priority":"medium"}],"complexity":"Complex","required_tools":["read"],)"
            R"("estimated_steps":1})");
}

TEST(AgentGoal, NewGoalAndItsJson) {
  // The clock is read before and after make(), cut to whole seconds in the same way. The creation
  // time must lie between the two, and all three may be equal, hence the inclusive comparisons.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  AgentGoal goal = AgentGoal::make("ship it");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_EQ(goal.description, "ship it");
  EXPECT_TRUE(goal.success_criteria.empty());
  EXPECT_EQ(goal.progress, 0.0f);
  EXPECT_FALSE(goal.achieved);
  EXPECT_GE(goal.created_at, before);
  EXPECT_LE(goal.created_at, after);
  EXPECT_FALSE(goal.achieved_at.has_value());

  // Replaces the clock value with a fixed one, so that the expected text is the same on every run.
  goal.created_at = 1700000000;
  goal.success_criteria = {"a", "b"};
  // An absent achieved_at is written as null, where a Task would leave the key out, and a
  // whole-number float keeps its ".0".
  EXPECT_EQ(json::to_text(goal),
            R"({"description":"ship it","success_criteria":["a","b"],"progress":0.0,)"
            R"("achieved":false,"created_at":1700000000,"achieved_at":null})");
  goal.achieved = true;
  // A negative value shows that the time is written as a signed number.
  goal.achieved_at = -1;
  goal.progress = 1.0f;
  EXPECT_EQ(json::to_text(goal),
            R"({"description":"ship it","success_criteria":["a","b"],"progress":1.0,)"
            R"("achieved":true,"created_at":1700000000,"achieved_at":-1})");
}

}  // namespace
}  // namespace kelvra::core::planning
