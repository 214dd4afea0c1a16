/*
 * Pins the JSON form of agent events, both as exact text and as a value tree. One table pairs
 * events with the compact text expected of them, and three tests walk it: writing, type names and
 * reading back. A row added to the table is therefore checked in all three ways. The other tests
 * build their own events for rules that need a closer look, such as absent against null values,
 * widened floats, numeric limits, broken UTF-8, merging into an existing object and deep copies.
 */
#include "core/events/agent_event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::agent {
namespace {

namespace json = platform::json;
using planning::TaskStatus;
using E = AgentEvent;

// Derives the total, so usage(1, 2) carries a total of 3 and agrees with the text constant below.
// The two empty optionals are expected as null keys rather than left out.
llm::TokenUsage usage(uint64_t prompt, uint64_t completion) {
  return {prompt, completion, prompt + completion, std::nullopt, std::nullopt};
}

// The usage above as written inside an event.
constexpr const char* kUsage12 =
    R"({"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,)"
    R"("prompt_tokens":1,"total_tokens":3})";

// Unwraps the parse result without looking at its error, so pass it text that is known to be valid
// JSON.
json::Value parsed(const char* text) { return json::parse(text).value(); }

// The two steps complement each other. The first has a tool but no dependencies or success
// criteria, the second has those but no tool. The expected texts built from this plan therefore
// show that an absent tool, an empty dependency list and absent criteria leave no key in a step.
// Changing a value here means changing the task_updated and planning_end rows too.
planning::ExecutionPlan sample_plan() {
  planning::ExecutionPlan plan;
  plan.goal = "ship";
  plan.complexity = planning::Complexity::VeryComplex;
  plan.steps.push_back({"step-1",
                        "build",
                        TaskStatus::Completed,
                        planning::TaskPriority::High,
                        "bash",
                        {},
                        std::nullopt});
  plan.steps.push_back({"step-2",
                        "test",
                        TaskStatus::Pending,
                        planning::TaskPriority::Medium,
                        std::nullopt,
                        {"step-1"},
                        "green"});
  plan.add_required_tool("bash");
  // The steps were pushed straight into the list, so the estimate is set by hand to match the two
  // of them.
  plan.estimated_steps = 2;
  return plan;
}

// The text plays two parts: it is the output expected from the event and the input for the
// read-back test. It must therefore be valid JSON and match the writer's spacing and key order
// exactly.
struct Case {
  AgentEvent event;
  std::string text;  // compact, keys sorted
};

// Must hold at least one row for each alternative of the event variant, because the first test
// counts the distinct variant indices it meets here. Kinds with an optional part, such as ToolEnd,
// AgentEnd and MemoriesSearched, have two rows, one with the part and one without it.
std::vector<Case> every_kind() {
  // Two members are set and the row using this meta expects just those two keys, since unset
  // members are left out.
  llm::LlmResponseMeta meta;
  meta.provider = "anthropic";
  meta.duration_ms = 12;

  planning::AgentGoal goal;
  goal.description = "fix it";
  goal.success_criteria = {"tests pass"};
  // A quarter is exact in binary, so it is written as plain 0.25. Values such as 0.8f are not
  // exact and show longer digits in their rows.
  goal.progress = 0.25f;
  goal.created_at = 1700000000;

  // Several rows carry a special case. The ToolEnd metadata is given with "z" before "a" and "y"
  // before "b" to show that keys are sorted at both depths while array order stays. The
  // ToolInputDelta text is a broken-off piece of JSON that must travel as a plain string.
  // ExternalTaskPending takes its lane from the enum and writes "Execute", whereas CommandRetry
  // and CommandDeadLettered carry the lane as text and write "query" and "execute" as given.
  std::vector<Case> cases = {
      {E::AgentStart{"hi"}, R"({"prompt":"hi","type":"agent_start"})"},
      {E::TurnStart{3}, R"({"turn":3,"type":"turn_start"})"},
      {E::TextDelta{"a\"b"}, R"({"text":"a\"b","type":"text_delta"})"},
      {E::ToolStart{"t1", "read"}, R"({"id":"t1","name":"read","type":"tool_start"})"},
      {E::ToolInputDelta{"{\"pa"}, R"({"delta":"{\"pa","type":"tool_input_delta"})"},
      {E::ToolEnd{"t1", "bash", "out", -1, std::nullopt},
       R"({"exit_code":-1,"id":"t1","name":"bash","output":"out","type":"tool_end"})"},
      {E::ToolEnd{"t1", "bash", "out", 0, parsed(R"({"z":1,"a":[0.5,{"y":true,"b":null}]})")},
       R"({"exit_code":0,"id":"t1","metadata":{"a":[0.5,{"b":null,"y":true}],"z":1},)"
       R"("name":"bash","output":"out","type":"tool_end"})"},
      {E::ToolOutputDelta{"t1", "bash", "line\n"},
       R"({"delta":"line\n","id":"t1","name":"bash","type":"tool_output_delta"})"},
      {E::TurnEnd{2, usage(1, 2)},
       std::string(R"({"turn":2,"type":"turn_end","usage":)") + kUsage12 + "}"},
      {E::AgentEnd{"done", usage(1, 2), std::nullopt},
       std::string(R"({"text":"done","type":"agent_end","usage":)") + kUsage12 + "}"},
      {E::AgentEnd{"done", usage(1, 2), meta},
       std::string(R"({"meta":{"duration_ms":12,"provider":"anthropic"},"text":"done",)") +
           R"("type":"agent_end","usage":)" + kUsage12 + "}"},
      {E::Error{"boom"}, R"({"message":"boom","type":"error"})"},
      {E::ConfirmationRequired{"t1", "bash", parsed(R"({"command":"ls"})"), 30000},
       R"({"args":{"command":"ls"},"timeout_ms":30000,"tool_id":"t1","tool_name":"bash",)"
       R"("type":"confirmation_required"})"},
      {E::ConfirmationReceived{"t1", true, std::nullopt},
       R"({"approved":true,"reason":null,"tool_id":"t1","type":"confirmation_received"})"},
      {E::ConfirmationReceived{"t1", false, "no"},
       R"({"approved":false,"reason":"no","tool_id":"t1","type":"confirmation_received"})"},
      {E::ConfirmationTimeout{"t1", "rejected"},
       R"({"action_taken":"rejected","tool_id":"t1","type":"confirmation_timeout"})"},
      {E::ExternalTaskPending{"k1", "s1", queue::SessionLane::Execute, "tool",
                              parsed(R"({"tool":"bash"})"), 60000},
       R"({"command_type":"tool","lane":"Execute","payload":{"tool":"bash"},)"
       R"("session_id":"s1","task_id":"k1","timeout_ms":60000,"type":"external_task_pending"})"},
      {E::ExternalTaskCompleted{"k1", "s1", true},
       R"({"session_id":"s1","success":true,"task_id":"k1","type":"external_task_completed"})"},
      {E::PermissionDenied{"t1", "bash", parsed("[1,2]"), "policy"},
       R"({"args":[1,2],"reason":"policy","tool_id":"t1","tool_name":"bash",)"
       R"("type":"permission_denied"})"},
      {E::ContextResolving{{"docs", "code"}},
       R"({"providers":["docs","code"],"type":"context_resolving"})"},
      {E::ContextResolved{4, 900},
       R"({"total_items":4,"total_tokens":900,"type":"context_resolved"})"},
      {E::CommandDeadLettered{"c1", "tool", "execute", "gave up", 3},
       R"({"attempts":3,"command_id":"c1","command_type":"tool","error":"gave up",)"
       R"("lane":"execute","type":"command_dead_lettered"})"},
      {E::CommandRetry{"c1", "tool", "query", 2, 250},
       R"({"attempt":2,"command_id":"c1","command_type":"tool","delay_ms":250,)"
       R"("lane":"query","type":"command_retry"})"},
      {E::QueueAlert{"warning", "depth", "deep"},
       R"({"alert_type":"depth","level":"warning","message":"deep","type":"queue_alert"})"},
      {E::TaskUpdated{"s1", sample_plan().steps},
       R"({"session_id":"s1","tasks":[)"
       R"({"content":"build","id":"step-1","priority":"high","status":"completed",)"
       R"("tool":"bash"},)"
       R"({"content":"test","dependencies":["step-1"],"id":"step-2","priority":"medium",)"
       R"("status":"pending","success_criteria":"green"}],"type":"task_updated"})"},
      {E::MemoryStored{"m1", "episodic", 0.5f, {"a", "b"}},
       R"({"importance":0.5,"memory_id":"m1","memory_type":"episodic","tags":["a","b"],)"
       R"("type":"memory_stored"})"},
      {E::MemoryRecalled{"m1", "note", 0.8f},
       R"({"content":"note","memory_id":"m1","relevance":0.800000011920929,)"
       R"("type":"memory_recalled"})"},
      {E::MemoriesSearched{std::nullopt, {}, 0},
       R"({"query":null,"result_count":0,"tags":[],"type":"memories_searched"})"},
      {E::MemoriesSearched{"rust", {"x"}, 7},
       R"({"query":"rust","result_count":7,"tags":["x"],"type":"memories_searched"})"},
      {E::MemoryCleared{"working", 12}, R"({"count":12,"tier":"working","type":"memory_cleared"})"},
      {E::SubagentStart{"k1", "s2", "s1", "explore", "look around"},
       R"({"agent":"explore","description":"look around","parent_session_id":"s1",)"
       R"("session_id":"s2","task_id":"k1","type":"subagent_start"})"},
      {E::SubagentProgress{"k1", "s2", "running", json::Value()},
       R"({"metadata":null,"session_id":"s2","status":"running","task_id":"k1",)"
       R"("type":"subagent_progress"})"},
      {E::SubagentEnd{"k1", "s2", "explore", "found it", false},
       R"({"agent":"explore","output":"found it","session_id":"s2","success":false,)"
       R"("task_id":"k1","type":"subagent_end"})"},
      {E::PlanningStart{"plan this"}, R"({"prompt":"plan this","type":"planning_start"})"},
      {E::PlanningEnd{sample_plan(), 2},
       R"({"estimated_steps":2,"plan":{"complexity":"VeryComplex","estimated_steps":2,)"
       R"("goal":"ship","required_tools":["bash"],"steps":[)"
       R"({"content":"build","id":"step-1","priority":"high","status":"completed",)"
       R"("tool":"bash"},)"
       R"({"content":"test","dependencies":["step-1"],"id":"step-2","priority":"medium",)"
       R"("status":"pending","success_criteria":"green"}]},"type":"planning_end"})"},
      {E::StepStart{"step-1", "build", 1, 2},
       R"({"description":"build","step_id":"step-1","step_number":1,"total_steps":2,)"
       R"("type":"step_start"})"},
      {E::StepEnd{"step-1", TaskStatus::InProgress, 1, 2},
       R"({"status":"in_progress","step_id":"step-1","step_number":1,"total_steps":2,)"
       R"("type":"step_end"})"},
      {E::GoalExtracted{goal},
       R"({"goal":{"achieved":false,"achieved_at":null,"created_at":1700000000,)"
       R"("description":"fix it","progress":0.25,"success_criteria":["tests pass"]},)"
       R"("type":"goal_extracted"})"},
      {E::GoalProgress{"ship", 1.0f / 3.0f, 1, 3},
       R"({"completed_steps":1,"goal":"ship","progress":0.3333333432674408,"total_steps":3,)"
       R"("type":"goal_progress"})"},
      {E::GoalAchieved{"ship", 3, -5},
       R"({"duration_ms":-5,"goal":"ship","total_steps":3,"type":"goal_achieved"})"},
      {E::ContextCompacted{"s1", 40, 6, 0.9f},
       R"({"after_messages":6,"before_messages":40,"percent_before":0.8999999761581421,)"
       R"("session_id":"s1","type":"context_compacted"})"},
      {E::PersistenceFailed{"s1", "save", "disk full"},
       R"({"error":"disk full","operation":"save","session_id":"s1",)"
       R"("type":"persistence_failed"})"},
      {E::BtwAnswer{"why?", "because", usage(1, 2)},
       std::string(R"({"answer":"because","question":"why?","type":"btw_answer","usage":)") +
           kUsage12 + "}"},
  };
  return cases;
}

// Text and value are compared separately because they can fail separately: the text also fixes key
// order, spacing and number digits, which a comparison of parsed values would miss.
TEST(AgentEvent, EveryKindIsWrittenAsItsSortedObject) {
  std::set<size_t> kinds_seen;
  for (const auto& c : every_kind()) {
    // The set ignores repeats, so kinds with two rows count once and the size below is the number
    // of different kinds covered.
    kinds_seen.insert(c.event.value.index());
    EXPECT_EQ(to_json_text(c.event), c.text) << c.event.type();
    // The value itself is the same object, not merely the same text.
    EXPECT_EQ(to_json(c.event), parsed(c.text.c_str())) << c.event.type();
  }
  EXPECT_EQ(kinds_seen.size(), AgentEvent::kKinds);
  // The literal makes a change in the number of kinds fail here until the table and the name list
  // have been brought up to date.
  EXPECT_EQ(AgentEvent::kKinds, 39u);
}

// Ties the variant's index order to the name table. Moving an alternative without moving its name
// would give events the wrong "type", and this list would catch it.
TEST(AgentEvent, TypeNamesFollowTheKindOrder) {
  const char* const expected[] = {
      "agent_start",
      "turn_start",
      "text_delta",
      "tool_start",
      "tool_input_delta",
      "tool_end",
      "tool_output_delta",
      "turn_end",
      "agent_end",
      "error",
      "confirmation_required",
      "confirmation_received",
      "confirmation_timeout",
      "external_task_pending",
      "external_task_completed",
      "permission_denied",
      "context_resolving",
      "context_resolved",
      "command_dead_lettered",
      "command_retry",
      "queue_alert",
      "task_updated",
      "memory_stored",
      "memory_recalled",
      "memories_searched",
      "memory_cleared",
      "subagent_start",
      "subagent_progress",
      "subagent_end",
      "planning_start",
      "planning_end",
      "step_start",
      "step_end",
      "goal_extracted",
      "goal_progress",
      "goal_achieved",
      "context_compacted",
      "persistence_failed",
      "btw_answer",
  };
  // This has to stop the test on a mismatch, since the loop below indexes the array up to kKinds
  // and would read past the end of a shorter one.
  ASSERT_EQ(std::size(expected), AgentEvent::kKinds);
  for (size_t i = 0; i < AgentEvent::kKinds; ++i) {
    EXPECT_EQ(agent_event_type_name(i), expected[i]) << i;
  }
  // kKinds is the first index past the last kind, and it gives an empty name rather than reading
  // outside the table.
  EXPECT_EQ(agent_event_type_name(AgentEvent::kKinds), "");
  // The "type" written is the kind's own name.
  for (const auto& c : every_kind()) {
    EXPECT_EQ(to_json(c.event)->at("type"), std::string(c.event.type()));
    // Links the event's own name with the list through the variant index, so the index lookup,
    // type() and the written key must all agree.
    EXPECT_EQ(c.event.type(), expected[c.event.value.index()]);
  }
}

// Two conventions live side by side. ToolEnd's metadata and AgentEnd's meta vanish when absent,
// while the reason of ConfirmationReceived and the query of MemoriesSearched are written as null.
// A reader of the JSON can tell these apart, so swapping one for the other changes the format.
TEST(AgentEvent, AbsentValuesAreLeftOutOrWrittenAsNull) {
  auto keys = [](const AgentEvent& e) {
    std::vector<std::string> out;
    // The value needs a name because items() refers into it; looping over a temporary would leave
    // the loop reading a destroyed object.
    const json::Value v = to_json(e);
    for (const auto& item : v->items()) out.push_back(item.key());
    return out;
  };
  using Keys = std::vector<std::string>;
  // The expected key lists are alphabetical, which is the order in which the object yields its
  // keys.
  EXPECT_EQ(keys(E::ToolEnd{"i", "n", "o", 0, std::nullopt}),
            (Keys{"exit_code", "id", "name", "output", "type"}));
  EXPECT_EQ(keys(E::AgentEnd{"t", {}, std::nullopt}), (Keys{"text", "type", "usage"}));
  // Metadata present but JSON null is present: it is written.
  EXPECT_EQ(to_json(E::ToolEnd{"i", "n", "o", 0, json::Value()})->at("metadata"), nullptr);
  // Present but empty meta is an empty object.
  EXPECT_EQ(to_json(E::AgentEnd{"t", {}, llm::LlmResponseMeta{}})->at("meta"),
            nlohmann::json::object());
  EXPECT_TRUE(to_json(E::ConfirmationReceived{"i", true, std::nullopt})->at("reason").is_null());
  EXPECT_TRUE(to_json(E::MemoriesSearched{std::nullopt, {}, 0})->at("query").is_null());
}

// A float is written with the double value it converts to, not with the shortest digits that would
// identify the float. For example 0.8f becomes 0.800000011920929 and not 0.8.
TEST(AgentEvent, FloatsAreWidenedToTheDoubleTheyHold) {
  const float values[] = {0.8f, 0.1f, 1.0f, 0.0f, 0.3f};
  for (float f : values) {
    const auto v = to_json(E::MemoryRecalled{"m", "c", f});
    // Checked before the value because get<double>() would also convert an integer, so 1.0f or
    // 0.0f written as 1 or 0 would slip through the comparison.
    ASSERT_TRUE(v->at("relevance").is_number_float());
    // Exact equality is right here, since converting a float to a double loses nothing.
    EXPECT_EQ(v->at("relevance").get<double>(), static_cast<double>(f)) << f;
  }
  EXPECT_NE(to_json_text(E::MemoryRecalled{"m", "c", 0.8f}).find("0.800000011920929"),
            std::string::npos);
  // Nested records widen too.
  planning::AgentGoal goal;
  // Goes through the record description of a nested goal instead of a member of the event itself,
  // so both ways must widen alike.
  goal.progress = 0.8f;
  EXPECT_EQ(to_json(E::GoalExtracted{goal})->at("goal").at("progress").get<double>(),
            static_cast<double>(0.8f));
}

TEST(AgentEvent, ExtremeNumbersKeepTheirKind) {
  // The largest unsigned value fits neither a signed 64-bit integer nor a double exactly, so a
  // detour through either type would change it.
  const auto big = to_json(E::TurnStart{UINT64_MAX});
  EXPECT_EQ(big->at("turn").get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(to_json(E::ToolEnd{"i", "n", "o", INT32_MIN, std::nullopt})->at("exit_code"),
            INT32_MIN);
  EXPECT_EQ(to_json(E::GoalAchieved{"g", 0, INT64_MIN})->at("duration_ms"), INT64_MIN);
  // A float that is not a number has no JSON form; it becomes null rather than breaking the
  // object.
  const auto nan = to_json(E::ContextCompacted{"s", 1, 1, std::numeric_limits<float>::quiet_NaN()});
  EXPECT_TRUE(nan->at("percent_before").is_null());
}

// The byte 0xff can't occur in valid UTF-8. It is replaced by U+FFFD, which is the bytes EF BF BD,
// and the letters around it survive.
TEST(AgentEvent, BrokenUtf8IsRepairedNotDropped) {
  const auto v =
      to_json(E::TextDelta{"a\xff"
                           "b"});
  // The literals are split before "b" because a hex escape takes as many hex digits as follow, and
  // "b" is one of them.
  EXPECT_EQ(v->at("text"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(AgentEvent, WritesIntoAnObjectHoldingOtherKeys) {
  // "id" is the key that collides: "theirs" gives way to "t1", while "zeta", "agent_id" and the
  // nested object stay as they were.
  json::Value target = parsed(R"({"zeta":1,"agent_id":"a7","id":"theirs","nested":{"k":[1]}})");
  ASSERT_TRUE(write_json_into(E::ToolStart{"t1", "read"}, target).ok());
  // The event's keys join the object; a key both write takes the event's value.
  EXPECT_EQ(json::dump(target),
            R"({"agent_id":"a7","id":"t1","name":"read","nested":{"k":[1]},"type":"tool_start",)"
            R"("zeta":1})");

  // A default value is JSON null, and it is accepted as if it were an empty object.
  json::Value empty;
  ASSERT_TRUE(write_json_into(E::Error{"x"}, empty).ok());
  EXPECT_EQ(json::dump(empty), R"({"message":"x","type":"error"})");

  // An array, a string, a number and a boolean have no keys to join, so each must give an error.
  for (const char* bad : {"[1]", "\"text\"", "3", "true"}) {
    json::Value v = parsed(bad);
    auto status = write_json_into(E::Error{"x"}, v);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_NE(status.error().display().find("cannot write an event's keys into a JSON"),
              std::string::npos);
    // The literal is parsed again for the comparison, so a failed call that had already altered
    // its target would show.
    EXPECT_EQ(v, parsed(bad)) << "left unchanged";
  }
}

// The args value is reached through a dereference, so a copy that shared its target would see
// later changes. The test alters the original after copying and expects the copy to keep "ls" and
// "bash".
TEST(AgentEvent, CopiesAreDeep) {
  AgentEvent original = E::ConfirmationRequired{"t1", "bash", parsed(R"({"cmd":"ls"})"), 5};
  AgentEvent copy = original;
  auto& args = std::get<E::ConfirmationRequired>(original.value).args;
  (*args)["cmd"] = "rm";
  std::get<E::ConfirmationRequired>(original.value).tool_name = "edit";
  const auto* c = copy.as<E::ConfirmationRequired>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tool_name, "bash");
  EXPECT_EQ((*c->args)["cmd"], "ls");
  EXPECT_NE(copy, original);

  AgentEvent tasks = E::TaskUpdated{"s", sample_plan().steps};
  AgentEvent tasks_copy = tasks;
  // The first sample step starts without dependencies, so an empty list in the copy proves that
  // the step vectors are separate.
  std::get<E::TaskUpdated>(tasks.value).tasks[0].dependencies.push_back("x");
  EXPECT_TRUE(tasks_copy.as<E::TaskUpdated>()->tasks[0].dependencies.empty());
}

TEST(AgentEvent, ConstructAndMatch) {
  AgentEvent e = E::StepEnd{"step-2", TaskStatus::Failed, 2, 3};
  EXPECT_TRUE(e.is<E::StepEnd>());
  EXPECT_FALSE(e.is<E::StepStart>());
  // Asking for a kind the event does not hold gives a null pointer, so callers can test the result
  // instead of catching an exception.
  EXPECT_EQ(e.as<E::StepStart>(), nullptr);
  // The return type is spelled out because the two branches return different types, and std::visit
  // needs one result type for all alternatives.
  const std::string seen = std::visit(
      [](const auto& kind) -> std::string {
        // The test must be made at compile time: kinds without a step_id member would not compile
        // if the first branch were kept for them.
        if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, E::StepEnd>) {
          return kind.step_id;
        } else {
          return "";
        }
      },
      e.value);
  EXPECT_EQ(seen, "step-2");
  // A default event holds the variant's first alternative, so putting another kind first would
  // change what an empty event claims to be.
  EXPECT_EQ(AgentEvent().type(), "agent_start");
}

// Reads each row's text and writes it again. Comparing texts shows that no key or value was lost
// on the way through the event.
TEST(AgentEvent, ObjectFormReadsBack) {
  for (const auto& c : every_kind()) {
    auto back = json::from_text<AgentEvent>(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().display();
    // Floats were widened on the way out; everything else comes back equal.
    EXPECT_EQ(to_json_text(*back), c.text);
  }
  auto bad = json::from_text<AgentEvent>(R"({"type":"agent_stop","prompt":"x"})");
  ASSERT_FALSE(bad.ok());
  // The first 30 characters end just after the comma and space, so the list of accepted names that
  // follows may grow without touching this test.
  EXPECT_EQ(bad.error().display().substr(0, 30), "unknown variant `agent_stop`, ");
}

}  // namespace
}  // namespace kelvra::core::agent
