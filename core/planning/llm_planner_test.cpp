/*
 * Exercises the planner's parsing, model calls and fallbacks. Parsing and fallbacks are static and
 * run directly on sample texts; calls go through a scripted client whose queued replies are used
 * in order and whose recorded requests show what was sent. Error tests look at the outer context
 * and at the cause beneath it.
 */
#include "core/planning/llm_planner.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/llm/types.hpp"
#include "platform/cancellation.hpp"
#include "testing/scripted_llm_client.hpp"

namespace kelvra::core::planning {
namespace {

using platform::CancellationToken;
using testing::ScriptedLlmClient;

// Gives the ids in plan order, repeats included, so one comparison covers order and count.
std::vector<std::string> ids(const ExecutionPlan& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.steps) out.push_back(s.id);
  return out;
}

TEST(LlmPlannerPrompts, FixedTexts) {
  // The exact length catches an edit anywhere in the prompt that adds or drops bytes, and the
  // ending pins the schema's last member. A deliberate change of length must update this number.
  EXPECT_EQ(kPlanningSystemPrompt.size(), 385u);
  EXPECT_TRUE(kPlanningSystemPrompt.ends_with("\"required_tools\": [\"bash\", \"read\"]}\n"));
  EXPECT_TRUE(kGoalExtractionSystemPrompt.ends_with(
      "Use this schema:\n{\"description\": \"...\", \"success_criteria\": [\"criterion 1\", "
      "\"criterion 2\"]}\n"));
  EXPECT_TRUE(kEvaluationSystemPrompt.ends_with(
      "Use this schema:\n{\"achieved\": true|false, \"progress\": 0.0-1.0, "
      "\"remaining_criteria\": [\"...\"]}\n"));
}

TEST(LlmPlannerExtractJson, Slicing) {
  // The cases cover fences, prose, nested objects, white space and braces in the wrong order. Two
  // objects in one text stay one slice, since the cut runs from the first opening to the last
  // closing brace.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"Here is the plan: {\"a\": {\"b\": 2}} Hope it helps.", "{\"a\": {\"b\": 2}}"},
      {"  \n\t{\"a\": 1}\r\n ", "{\"a\": 1}"},
      // Unicode white space (ideographic space, no-break space) is trimmed too.
      {"\xE3\x80\x80no object here\xC2\xA0", "no object here"},
      {"} before {", "} before {"},
      {"only an opening {", "only an opening {"},
      {"{\"a\": 1} and {\"b\": 2}", "{\"a\": 1} and {\"b\": 2}"},
      {"", ""},
      // Text that is not UTF-8 is sliced by bytes, never rejected.
      {"\xFF{\"a\": 1}\xFE", "{\"a\": 1}"},
  };
  for (const auto& c : cases) {
    const std::string_view slice = LlmPlanner::extract_json(c.text);
    EXPECT_EQ(slice, c.expected) << c.text;
    if (!slice.empty()) {
      EXPECT_GE(slice.data(), c.text.data()) << "a view into the text, not a copy";
      // Together with the start check this keeps the whole slice inside the original buffer, so it
      // is valid as long as that text lives.
      EXPECT_LE(slice.data() + slice.size(), c.text.data() + c.text.size());
    }
  }
}

TEST(LlmPlannerParsePlan, MapsReplyOntoPlan) {
  // One reply combines what must be tolerated: prose, a fence, an unknown member, a null tool, a
  // repeated id and a dependency on a step that doesn't exist.
  auto plan = LlmPlanner::parse_plan_response(
      "Sure! Here it is:\n```json\n"
      R"({"goal": "Ship it", "complexity": "Complex", "extra": 1,
          "steps": [
            {"id": "step-1", "description": "Read the code", "tool": "read",
             "success_criteria": "understood"},
            {"id": "step-2", "description": "Fix it", "tool": null,
             "dependencies": ["step-1", "nowhere"]},
            {"id": "step-1", "description": "Same id again", "dependencies": ["step-2"]}],
          "required_tools": ["bash", "read", "bash"]})"
      "\n```");
  ASSERT_TRUE(plan.ok()) << plan.error().display();
  EXPECT_EQ(plan->goal, "Ship it");
  EXPECT_EQ(plan->complexity, Complexity::Complex);
  // The repeated step-1 is kept as a third step; nothing is merged or renamed.
  EXPECT_EQ(ids(*plan), (std::vector<std::string>{"step-1", "step-2", "step-1"}));
  EXPECT_EQ(plan->estimated_steps, 3u);
  // The second bash is dropped and the order of first mention stays.
  EXPECT_EQ(plan->required_tools, (std::vector<std::string>{"bash", "read"}));

  // A Task with only these members set is compared whole, so another member that parsing changed
  // from its default would show up.
  Task first;
  first.id = "step-1";
  first.content = "Read the code";
  first.tool = "read";
  first.success_criteria = "understood";
  EXPECT_EQ(plan->steps[0], first);
  EXPECT_EQ(plan->steps[1].tool, std::nullopt);
  EXPECT_EQ(plan->steps[1].dependencies, (std::vector<std::string>{"step-1", "nowhere"}));
  // The reply has no status or priority, so each step must keep the defaults of Task.
  for (const auto& s : plan->steps) {
    EXPECT_EQ(s.status, TaskStatus::Pending);
    EXPECT_EQ(s.priority, TaskPriority::Medium);
  }
}

TEST(LlmPlannerParsePlan, ComplexityWords) {
  // Spelling is exact: simple in lower case is an unknown word and gives Medium, not Simple.
  struct Case {
    const char* word;
    Complexity expected;
  } cases[] = {{"Simple", Complexity::Simple},   {"Medium", Complexity::Medium},
               {"Complex", Complexity::Complex}, {"VeryComplex", Complexity::VeryComplex},
               {"simple", Complexity::Medium},   {"medium", Complexity::Medium},
               {"Hard", Complexity::Medium},     {"", Complexity::Medium}};
  for (const auto& c : cases) {
    auto plan = LlmPlanner::parse_plan_response(std::string(R"({"goal": "g", "complexity": ")") +
                                                c.word + R"(", "steps": []})");
    ASSERT_TRUE(plan.ok()) << c.word << ": " << plan.error().display();
    EXPECT_EQ(plan->complexity, c.expected) << c.word;
    EXPECT_TRUE(plan->steps.empty());
    EXPECT_TRUE(plan->required_tools.empty());
    EXPECT_EQ(plan->estimated_steps, 0u);
  }
}

TEST(LlmPlannerParsePlan, RejectsMalformedReplies) {
  // Missing members, nulls or numbers in the wrong place, a repeated key, two objects and plain
  // prose must each fail as a whole, with no partial plan. An empty mentions is found in every
  // string, so those rows check only that parsing fails and how the error is wrapped.
  struct Case {
    const char* text;
    const char* mentions;  // expected somewhere in the reader's error
  } cases[] = {
      {R"({"complexity": "Simple", "steps": []})", "goal"},
      {R"({"goal": "g", "steps": []})", "complexity"},
      {R"({"goal": "g", "complexity": "Simple"})", "steps"},
      {R"({"goal": "g", "complexity": "Simple", "steps": [{"description": "d"}]})", "id"},
      {R"({"goal": "g", "complexity": "Simple", "steps": [{"id": "a"}]})", "description"},
      // No alias for the step's text.
      {R"({"goal": "g", "complexity": "Simple", "steps": [{"id": "a", "content": "d"}]})",
       "description"},
      {R"({"goal": "g", "complexity": null, "steps": []})", ""},
      {R"({"goal": "g", "complexity": 3, "steps": []})", ""},
      {R"({"goal": "g", "complexity": "Simple", "steps": [], "required_tools": null})", ""},
      {R"({"goal": "g", "complexity": "Simple", "steps": [{"id": "a", "description": "d",
          "dependencies": null}]})",
       ""},
      {R"({"goal": "g", "goal": "h", "complexity": "Simple", "steps": []})", "goal"},
      {R"({"goal": "a"} {"goal": "b"})", ""},
      {"} no object {", ""},
      {"I cannot help with that.", ""},
  };
  for (const auto& c : cases) {
    auto plan = LlmPlanner::parse_plan_response(c.text);
    ASSERT_FALSE(plan.ok()) << c.text;
    // message gives the outermost context only; the reader's own error lies deeper in the chain,
    // hence at least two entries, and shows up in display.
    EXPECT_EQ(plan.error().message(), "Failed to parse plan JSON from LLM response");
    ASSERT_GE(plan.error().chain().size(), 2u);
    EXPECT_NE(plan.error().display().find(c.mentions), std::string::npos) << plan.error().display();
  }
}

TEST(LlmPlannerFallback, SizedByPromptBytes) {
  // Each limit is tested from both sides: 49 and 50, 149 and 150, 299 and 300 bytes.
  struct Case {
    std::string prompt;
    Complexity complexity;
    size_t steps;
  } cases[] = {
      {"", Complexity::Simple, 2},
      {std::string(49, 'x'), Complexity::Simple, 2},
      {std::string(50, 'x'), Complexity::Medium, 4},
      {std::string(149, 'x'), Complexity::Medium, 4},
      {std::string(150, 'x'), Complexity::Complex, 7},
      {std::string(299, 'x'), Complexity::Complex, 7},
      {std::string(300, 'x'), Complexity::VeryComplex, 10},
      {std::string(5000, 'x'), Complexity::VeryComplex, 10},
  };
  // 40 characters outside ASCII, three bytes each: sized by the 120 bytes.
  std::string wide;
  // Counted as characters, 40 would fall under 50 and give Simple with 2 steps; 120 bytes give
  // Medium with 4.
  for (int i = 0; i < 40; ++i) wide += "\xE2\x82\xAC";
  // The array has a fixed size, so its rows are copied to a vector that can take the computed one.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({wide, Complexity::Medium, 4});

  for (const auto& c : all) {
    const ExecutionPlan plan = LlmPlanner::fallback_plan(c.prompt);
    EXPECT_EQ(plan.goal, c.prompt);
    EXPECT_EQ(plan.complexity, c.complexity) << c.prompt.size();
    ASSERT_EQ(plan.steps.size(), c.steps) << c.prompt.size();
    EXPECT_EQ(plan.estimated_steps, c.steps);
    EXPECT_TRUE(plan.required_tools.empty());
    for (size_t n = 1; n <= plan.steps.size(); ++n) {
      const Task& s = plan.steps[n - 1];
      EXPECT_EQ(s.id, "step-" + std::to_string(n));
      EXPECT_EQ(s.content, "Execute step " + std::to_string(n) + " of the plan\n");
      EXPECT_TRUE(s.dependencies.empty());
      EXPECT_FALSE(s.tool || s.success_criteria);
      EXPECT_EQ(s.status, TaskStatus::Pending);
    }
    EXPECT_EQ(plan.get_ready_steps().size(), c.steps) << "every fallback step is ready at once";
  }
}

TEST(LlmPlannerCreatePlan, AsksOnceWithThePlanningPrompt) {
  auto client = std::make_shared<ScriptedLlmClient>();
  client->push_reply(ScriptedLlmClient::text(R"(```json
{"goal": "Count files", "complexity": "Simple", "steps": [{"id": "s1", "description": "ls"}]}
```)"));
  LlmPlanner planner(client);
  auto plan = planner.create_plan("How many files?", CancellationToken::none());
  ASSERT_TRUE(plan.ok()) << plan.error().display();
  EXPECT_EQ(plan->goal, "Count files");
  EXPECT_EQ(ids(*plan), std::vector<std::string>{"s1"});

  // The recorded request shows that the prompt is sent unchanged as the single message, with the
  // instructions in the system text and no tools offered.
  const auto calls = client->requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].messages, std::vector<llm::Message>{llm::Message::user("How many files?")});
  EXPECT_EQ(calls[0].system, std::string(kPlanningSystemPrompt));
  EXPECT_EQ(calls[0].tools.size(), 0u);
}

TEST(LlmPlannerCreatePlan, ErrorsCarryWhatFailed) {
  auto client = std::make_shared<ScriptedLlmClient>();
  // The queue is used in order: the first call meets the connection error, the second gets a reply
  // that arrives but can't be parsed.
  client->push(ScriptedLlmClient::fail("connection refused"));
  client->push_reply(ScriptedLlmClient::text("no JSON at all"));
  LlmPlanner planner(client);

  auto failed_call = planner.create_plan("p", CancellationToken::none());
  ASSERT_FALSE(failed_call.ok());
  // display joins the chain from the outside in, so the context comes before the client's message.
  EXPECT_EQ(failed_call.error().display(),
            "LLM call failed during plan creation: connection refused");

  // The call itself succeeded this time, so the error must name parsing, not the call.
  auto bad_reply = planner.create_plan("p", CancellationToken::none());
  ASSERT_FALSE(bad_reply.ok());
  EXPECT_EQ(bad_reply.error().message(), "Failed to parse plan JSON from LLM response");
  EXPECT_EQ(client->requests().size(), 2u) << "nothing is retried by the planner";
}

TEST(LlmPlannerGoal, ExtractsAndParses) {
  auto client = std::make_shared<ScriptedLlmClient>();
  // The prose before the object and the unknown note member must not disturb the parse.
  client->push_reply(ScriptedLlmClient::text(
      "The goal:\n{\"description\": \"Add a flag\", \"success_criteria\": [\"flag parsed\", "
      "\"tests pass\"], \"note\": \"ignored\"}"));
  LlmPlanner planner(client);
  // The earlier time comes from the same function that stamps the goal, so both have the same unit
  // and clock; equal values are allowed, as both may fall in one tick.
  const int64_t before = AgentGoal::make("").created_at;
  auto goal = planner.extract_goal("Please add a --verbose flag", CancellationToken::none());
  ASSERT_TRUE(goal.ok()) << goal.error().display();
  EXPECT_EQ(goal->description, "Add a flag");
  EXPECT_EQ(goal->success_criteria, (std::vector<std::string>{"flag parsed", "tests pass"}));
  EXPECT_EQ(goal->progress, 0.0f);
  EXPECT_FALSE(goal->achieved);
  EXPECT_FALSE(goal->achieved_at);
  EXPECT_GE(goal->created_at, before);

  const auto calls = client->requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].messages,
            std::vector<llm::Message>{llm::Message::user("Please add a --verbose flag")});
  EXPECT_EQ(calls[0].system, std::string(kGoalExtractionSystemPrompt));
  EXPECT_EQ(calls[0].tools.size(), 0u);

  // The array form of the record is accepted too.
  auto array = LlmPlanner::parse_goal_response(R"(["d", ["c1"]])");
  // Array elements are matched to members by position, in the order in which the record lists
  // them: description, then success_criteria.
  ASSERT_TRUE(array.ok()) << array.error().display();
  EXPECT_EQ(array->description, "d");
  EXPECT_EQ(array->success_criteria, std::vector<std::string>{"c1"});
}

TEST(LlmPlannerGoal, Failures) {
  // success_criteria is a required member of this record, so its absence is an error, not an empty
  // list.
  auto missing = LlmPlanner::parse_goal_response(R"({"description": "d"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Failed to parse goal JSON from LLM response");
  EXPECT_NE(missing.error().display().find("missing field"), std::string::npos)
      << missing.error().display();
  EXPECT_NE(missing.error().display().find("success_criteria"), std::string::npos);

  auto client = std::make_shared<ScriptedLlmClient>();
  client->push(ScriptedLlmClient::fail("timeout"));
  auto failed = LlmPlanner(client).extract_goal("p", CancellationToken::none());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "LLM call failed during goal extraction: timeout");

  const AgentGoal fallback = LlmPlanner::fallback_goal("the whole prompt");
  EXPECT_EQ(fallback.description, "the whole prompt");
  EXPECT_EQ(fallback.success_criteria, (std::vector<std::string>{"Task is completed successfully",
                                                                 "All requirements are met"}));
  EXPECT_EQ(fallback.progress, 0.0f);
  EXPECT_FALSE(fallback.achieved);
}

TEST(LlmPlannerAchievement, ParsesAndClampsProgress) {
  // Progress outside the range is clamped at both ends, and 1e300, far beyond what a float holds,
  // still ends as 1.0. The row in array form leaves out the third element, so remaining_criteria
  // stays empty.
  struct Case {
    const char* text;
    bool achieved;
    float progress;
    std::vector<std::string> remaining;
  } cases[] = {
      {R"({"achieved": true, "progress": 1.7})", true, 1.0f, {}},
      {R"({"achieved": false, "progress": -0.2, "remaining_criteria": ["x"]})", false, 0.0f, {"x"}},
      {R"(```{"achieved": false, "progress": 0.5, "remaining_criteria": ["a", "b"]}```)",
       false,
       0.5f,
       {"a", "b"}},
      {R"({"achieved": true, "progress": 1e300})", true, 1.0f, {}},
      {R"([false, 0.25])", false, 0.25f, {}},
  };
  for (const auto& c : cases) {
    auto verdict = LlmPlanner::parse_achievement_response(c.text);
    ASSERT_TRUE(verdict.ok()) << c.text << ": " << verdict.error().display();
    EXPECT_EQ(verdict->achieved, c.achieved) << c.text;
    // Exact comparison works because 0, 0.25, 0.5 and 1 have exact binary forms.
    EXPECT_EQ(verdict->progress, c.progress) << c.text;
    EXPECT_EQ(verdict->remaining_criteria, c.remaining) << c.text;
  }
  // Both achieved and progress are required, and the text yes is not taken as a boolean.
  for (const char* bad : {R"({"progress": 0.5})", R"({"achieved": true})",
                          R"({"achieved": "yes", "progress": 0.5})", "not json"}) {
    auto verdict = LlmPlanner::parse_achievement_response(bad);
    ASSERT_FALSE(verdict.ok()) << bad;
    EXPECT_EQ(verdict.error().message(), "Failed to parse achievement JSON from LLM response");
  }
}

TEST(LlmPlannerAchievement, EvaluationMessage) {
  auto client = std::make_shared<ScriptedLlmClient>();
  client->push_reply(ScriptedLlmClient::text(R"({"achieved": true, "progress": 1.0})"));
  client->push_reply(ScriptedLlmClient::text(R"({"achieved": false, "progress": 0.3})"));
  client->push(ScriptedLlmClient::fail("overloaded"));
  LlmPlanner planner(client);

  // The braces in the description look like a placeholder and must reach the model unchanged.
  AgentGoal goal = AgentGoal::make("Write {state} docs");
  goal.success_criteria = {"a page", "an example"};
  ASSERT_TRUE(planner.check_achievement(goal, "docs written", CancellationToken::none()).ok());
  // A goal without criteria still sends the Success Criteria line, with nothing after the colon
  // and space.
  AgentGoal bare = AgentGoal::make("g");
  auto second = planner.check_achievement(bare, "", CancellationToken::none());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->progress, 0.3f);
  auto third = planner.check_achievement(bare, "s", CancellationToken::none());
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().display(), "LLM call failed during achievement check: overloaded");

  const auto calls = client->requests();
  ASSERT_EQ(calls.size(), 3u);
  // Criteria are joined with a semicolon and a space, and the state follows the last label
  // directly, with no line break after it.
  EXPECT_EQ(calls[0].messages,
            std::vector<llm::Message>{llm::Message::user(
                "Goal: Write {state} docs\nSuccess Criteria: a page; an example\n"
                "Current State: docs written")});
  EXPECT_EQ(calls[0].system, std::string(kEvaluationSystemPrompt));
  EXPECT_EQ(calls[0].tools.size(), 0u);
  EXPECT_EQ(calls[1].messages,
            std::vector<llm::Message>{llm::Message::user("Goal: g\nSuccess Criteria: \n"
                                                         "Current State: ")});
}

TEST(LlmPlannerAchievement, FallbackReadsTheStateText) {
  AgentGoal goal = AgentGoal::make("g");
  goal.success_criteria = {"one", "two"};
  struct Case {
    const char* state;
    bool achieved;
  } cases[] = {
      {"All DONE here.", true},
      {"The task is Complete.", true},
      {"Completed the migration", true},
      {"finished at last", true},
      {"Nothing happened yet", false},
      {"", false},
      {"The work is incomplete.", false},
      {"This is NOT COMPLETE yet", false},
      {"The list is not completed", false},
      {"Step one incomplete, step two complete", true},
      {"incomplete, but done for today", true},
      {"It is not done.", false},
      {"The work is not finished yet", false},
      {"This isn't done", false},
      {"Not yet done: the tests", false},
      {"It has not been completed", false},
      {"Unfinished business", false},
      {"The plan was abandoned", false},
      {"not done yet, but the rest is finished", true},
      {"It isn\u2019t done yet", false},
      {"The task cannot be completed", false},
      {"I was unable to complete the migration", false},
      {"Failed to complete the build", false},
      {"Nothing was done", false},
      {"I was not able to complete it", false},
      {"I was able to complete it", true},
      {"The build was done", true},
  };
  for (const auto& c : cases) {
    const AchievementResponse v = LlmPlanner::fallback_check_achievement(goal, c.state);
    EXPECT_EQ(v.achieved, c.achieved) << c.state;
    if (c.achieved) {
      // A claim overrides the goal: full progress and no criteria left, although the goal lists
      // two.
      EXPECT_EQ(v.progress, 1.0f) << c.state;
      EXPECT_TRUE(v.remaining_criteria.empty()) << c.state;
    } else {
      // The goal was made with zero progress and that value is handed back, not an estimate from
      // the text.
      EXPECT_EQ(v.progress, 0.0f) << c.state;
      EXPECT_EQ(v.remaining_criteria, goal.success_criteria) << c.state;
    }
  }
}

}  // namespace
}  // namespace kelvra::core::planning
