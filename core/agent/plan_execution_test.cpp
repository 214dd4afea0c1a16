// Planning mode through the real agent loop, driven by the in-process scripted model client.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/planning/llm_planner.hpp"
#include "core/tools/executor.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "testing/scripted_llm_client.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::agent {
namespace {

using llm::Message;
using planning::TaskStatus;
using platform::CancellationToken;
using testing::ScriptedLlmClient;
using namespace std::chrono_literals;

struct Outcome {
  platform::Result<AgentResult> result = platform::Error("not run");
  std::vector<AgentEvent> events;
  bool channel_closed = false;
};

class PlanExecutionTest : public ::testing::Test {
 protected:
  AgentLoop loop(bool planning, bool goal_tracking) const {
    AgentConfig config = AgentConfig::make_default();
    config.planning_enabled = planning;
    config.goal_tracking = goal_tracking;
    return AgentLoop(config, tools::ToolContext::make(workspace_), client_,
                     std::make_shared<tools::ToolExecutor>(workspace_));
  }

  Outcome run(const AgentLoop& agent, const std::string& prompt, bool with_sender = true,
              std::vector<Message> history = {},
              std::optional<CancellationToken> cancel = std::nullopt) {
    auto [tx, rx] = platform::bounded<AgentEvent>(1024);
    std::optional<EventSender> sender;
    if (with_sender) sender = std::move(tx);
    Outcome out;
    {
      // The sender given to the operation is the only one left once `tx` has gone.
      // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from sender is empty; dropping it is sound
      EventSender dropped = std::move(tx);
    }
    out.result =
        agent.execute_with_session(history, prompt, std::nullopt, std::move(sender), cancel);
    for (;;) {
      auto got = rx.recv(CancellationToken::none(), platform::Clock::now() + 5s);
      if (!got.ok()) {
        out.channel_closed = got.status == platform::RecvStatus::kClosed;
        break;
      }
      out.events.push_back(std::move(*got.value));
    }
    return out;
  }

  std::vector<std::string> planning_types(const std::vector<AgentEvent>& events) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const std::string_view t = e.type();
      if (t.starts_with("planning_") || t.starts_with("step_") || t.starts_with("goal_") ||
          t == "agent_start" || t == "agent_end" || t == "error") {
        out.emplace_back(t);
      }
    }
    return out;
  }

  ::kelvra::testing::TempDir tmp_{"kelvra-plan"};
  std::filesystem::path workspace_ = tmp_.path();
  std::shared_ptr<ScriptedLlmClient> client_ = std::make_shared<ScriptedLlmClient>();
};

template <typename K>
std::vector<K> only(const std::vector<AgentEvent>& events) {
  std::vector<K> out;
  for (const auto& e : events) {
    if (const K* k = e.as<K>()) out.push_back(*k);
  }
  return out;
}

TEST_F(PlanExecutionTest, ChainWithGoalTracking) {
  client_->push_reply(ScriptedLlmClient::text(
      R"({"description": "Fix the bug", "success_criteria": ["tests pass", "no warnings"]})"));
  client_->push_reply(ScriptedLlmClient::text(R"(Here is my plan:
```json
{"goal": "Fix it", "complexity": "Medium",
 "steps": [{"id": "find", "description": "Find the bug"},
           {"id": "fix", "description": "Fix the bug", "dependencies": ["find"]}]}
```)"));
  client_->push_reply(
      ScriptedLlmClient::text("Found it in parser.cpp", ScriptedLlmClient::usage(100, 10)));
  client_->push_reply(
      ScriptedLlmClient::text("Fixed it; tests pass", ScriptedLlmClient::usage(200, 20)));
  client_->push_reply(
      ScriptedLlmClient::text(R"({"achieved": true, "progress": 1.0, "remaining_criteria": []})"));

  const std::vector<Message> history = {Message::user("hi"),
                                        ScriptedLlmClient::text("hello").message};
  Outcome out = run(loop(true, true), "Please fix the crash", true, history);
  ASSERT_TRUE(out.result.ok()) << out.result.error().display();
  EXPECT_TRUE(out.channel_closed);

  EXPECT_EQ(
      planning_types(out.events),
      (std::vector<std::string>{"agent_start", "planning_start", "goal_extracted", "planning_end",
                                "step_start", "step_end", "goal_progress", "step_start", "step_end",
                                "goal_progress", "goal_achieved", "agent_end"}));
  // One run for the reader: the steps' turns pair up inside it, and the end is the plan's.
  EXPECT_EQ(only<AgentEvent::TurnStart>(out.events).size(), 2u);
  EXPECT_EQ(only<AgentEvent::TurnEnd>(out.events).size(), 2u);
  EXPECT_EQ(only<AgentEvent::AgentStart>(out.events)[0].prompt, "Please fix the crash");
  EXPECT_EQ(only<AgentEvent::AgentEnd>(out.events)[0].text, "Fixed it; tests pass");
  EXPECT_EQ(only<AgentEvent::PlanningStart>(out.events)[0].prompt, "Please fix the crash");
  const auto goal = only<AgentEvent::GoalExtracted>(out.events)[0].goal;
  EXPECT_EQ(goal.description, "Fix the bug");
  EXPECT_EQ(goal.success_criteria, (std::vector<std::string>{"tests pass", "no warnings"}));
  const auto plan_end = only<AgentEvent::PlanningEnd>(out.events)[0];
  EXPECT_EQ(plan_end.estimated_steps, 2u);
  EXPECT_EQ(plan_end.plan.goal, "Fix it");
  EXPECT_EQ(only<AgentEvent::StepEnd>(out.events)[1],
            (AgentEvent::StepEnd{"fix", TaskStatus::Completed, 2, 2}));
  EXPECT_EQ(only<AgentEvent::GoalProgress>(out.events)[0],
            (AgentEvent::GoalProgress{"Fix it", 0.5f, 1, 2}));
  const auto achieved = only<AgentEvent::GoalAchieved>(out.events)[0];
  EXPECT_EQ(achieved.goal, "Fix the bug");
  EXPECT_EQ(achieved.total_steps, 2u) << "the plan's steps, not the messages";
  EXPECT_GE(achieved.duration_ms, 0);

  const auto requests = client_->requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].system, std::string(planning::kGoalExtractionSystemPrompt));
  EXPECT_EQ(requests[0].messages, std::vector<Message>{Message::user("Please fix the crash")});
  EXPECT_FALSE(requests[0].streaming);
  EXPECT_EQ(requests[1].system, std::string(planning::kPlanningSystemPrompt));
  EXPECT_EQ(requests[1].messages, std::vector<Message>{Message::user("Please fix the crash")});
  // The first step sees the earlier conversation, the plan message and its own prompt.
  const std::string plan_message =
      "Goal: Fix it\n\nExecute the following plan step by step:\n1. Find the bug\n2. Fix the bug\n";
  std::vector<Message> first_step = history;
  first_step.push_back(Message::user(plan_message));
  first_step.push_back(Message::user("Execute step 1: Find the bug\n"));
  EXPECT_EQ(requests[2].messages, first_step);
  EXPECT_TRUE(requests[2].streaming) << "a step with a listener streams like any run";
  EXPECT_EQ(requests[4].messages, std::vector<Message>{Message::user(
                                      "Goal: Fix the bug\nSuccess Criteria: tests pass; "
                                      "no warnings\nCurrent State: Fixed it; tests pass")});
  EXPECT_EQ(requests[4].system, std::string(planning::kEvaluationSystemPrompt));

  EXPECT_EQ(out.result->text, "Fixed it; tests pass");
  EXPECT_EQ(out.result->usage.prompt_tokens, 300u);
  EXPECT_EQ(out.result->usage.total_tokens, 330u);
  for (const auto& m : out.result->messages) {
    EXPECT_EQ(m.text().find("Please fix the crash"), std::string::npos)
        << "the user's prompt itself is never added";
  }
  EXPECT_EQ(out.result->messages.size(), history.size() + 1 + std::size_t{2} * 2);
}

TEST_F(PlanExecutionTest, FallbackPlanRunsAsOneParallelWave) {
  client_->push(ScriptedLlmClient::fail("provider down"));
  client_->push_reply(ScriptedLlmClient::text("step output"));
  client_->push_reply(ScriptedLlmClient::text("step output"));
  platform::LogCapture logs;
  Outcome out = run(loop(true, false), "List the files");
  ASSERT_TRUE(out.result.ok()) << out.result.error().display();

  const auto warned = logs.records_with_message(
      "LLM plan creation failed, using fallback: LLM call failed during plan creation");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, platform::Level::kWarn);
  EXPECT_EQ(warned[0].target, "kelvra_code_core::agent");

  const auto plan = only<AgentEvent::PlanningEnd>(out.events)[0].plan;
  EXPECT_EQ(plan.goal, "List the files");
  EXPECT_EQ(plan.complexity, planning::Complexity::Simple);
  const auto types = planning_types(out.events);
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(types[3], "step_start");
  EXPECT_EQ(types[4], "step_start") << "both steps start before either step's own events";
  // Two parallel step runs, one run for the reader: one start, the end last, each turn closed.
  EXPECT_EQ(only<AgentEvent::AgentStart>(out.events).size(), 1u);
  EXPECT_EQ(only<AgentEvent::AgentEnd>(out.events).size(), 1u);
  EXPECT_TRUE(out.events.back().is<AgentEvent::AgentEnd>());
  EXPECT_EQ(only<AgentEvent::TurnStart>(out.events).size(), 2u);
  EXPECT_EQ(only<AgentEvent::TurnEnd>(out.events).size(), 2u);
  EXPECT_TRUE(only<AgentEvent::GoalProgress>(out.events).empty());

  std::vector<std::string> step_prompts;
  for (const auto& r : client_->requests()) {
    if (r.system && *r.system == planning::kPlanningSystemPrompt) continue;
    step_prompts.push_back(r.messages.back().text());
  }
  std::sort(step_prompts.begin(), step_prompts.end());
  EXPECT_EQ(step_prompts,
            (std::vector<std::string>{"Execute step 1: Execute step 1 of the plan\n\n",
                                      "Execute step 2: Execute step 2 of the plan\n\n"}));
  // The run's answer is the model's own, not the engine's summary of the wave.
  EXPECT_EQ(out.result->text, "step output");
  EXPECT_EQ(out.result->messages.back().text(),
            "The following steps were executed in parallel:\n- Step 1 (step-1): step output\n"
            "- Step 2 (step-2): step output\n\nContinue with the next steps.\n");
}

TEST_F(PlanExecutionTest, GoalFallbacks) {
  struct Case {
    const char* final_text;
    bool achieved;
  } cases[] = {{"All DONE.", true}, {"The work is incomplete.", false}, {"Nothing yet.", false}};
  for (const auto& c : cases) {
    client_ = std::make_shared<ScriptedLlmClient>();
    client_->push_reply(ScriptedLlmClient::text(R"({"description": "no criteria"})"));
    client_->push_reply(ScriptedLlmClient::text(
        R"({"goal": "g", "complexity": "Simple", "steps": [{"id": "only", "description": "go"}]})"));
    client_->push_reply(ScriptedLlmClient::text(c.final_text));
    client_->push(ScriptedLlmClient::fail("evaluation failed"));
    platform::LogCapture logs;
    Outcome out = run(loop(true, true), "Do the thing");
    ASSERT_TRUE(out.result.ok()) << out.result.error().display();

    EXPECT_EQ(logs.records_with_message("LLM goal extraction failed, using fallback: Failed to "
                                        "parse goal JSON from LLM response")
                  .size(),
              1u);
    EXPECT_EQ(logs.records_with_message("LLM achievement check failed, using fallback: LLM call "
                                        "failed during achievement check")
                  .size(),
              1u);
    const auto goal = only<AgentEvent::GoalExtracted>(out.events)[0].goal;
    EXPECT_EQ(goal.description, "Do the thing");
    EXPECT_EQ(goal.success_criteria.size(), 2u);
    const auto achieved = only<AgentEvent::GoalAchieved>(out.events);
    EXPECT_EQ(achieved.size(), c.achieved ? 1u : 0u) << c.final_text;
    if (c.achieved) {
      EXPECT_EQ(achieved[0].goal, "Do the thing");
      EXPECT_EQ(achieved[0].total_steps, 1u);
    }
  }
}

TEST_F(PlanExecutionTest, GoalTrackingWithoutPlanningDoesNothing) {
  client_->push_reply(ScriptedLlmClient::text("plain answer"));
  Outcome out = run(loop(false, true), "Just answer");
  ASSERT_TRUE(out.result.ok()) << out.result.error().display();
  EXPECT_EQ(client_->call_count(), 1u);
  EXPECT_EQ(planning_types(out.events), (std::vector<std::string>{"agent_start", "agent_end"}));
  EXPECT_EQ(out.result->text, "plain answer");
}

TEST_F(PlanExecutionTest, WithoutASenderTheSameCallsAreMade) {
  client_->push_reply(ScriptedLlmClient::text(R"({"description": "d", "success_criteria": []})"));
  client_->push_reply(ScriptedLlmClient::text(
      R"({"goal": "g", "complexity": "Simple", "steps": [{"id": "a", "description": "go"}]})"));
  client_->push_reply(ScriptedLlmClient::text("finished"));
  client_->push_reply(ScriptedLlmClient::text(R"({"achieved": false, "progress": 0.4})"));
  Outcome out = run(loop(true, true), "Do it", /*with_sender=*/false);
  ASSERT_TRUE(out.result.ok()) << out.result.error().display();
  EXPECT_TRUE(out.events.empty());
  const auto requests = client_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(
      requests[3].messages,
      std::vector<Message>{Message::user("Goal: d\nSuccess Criteria: \nCurrent State: finished")});
  for (const auto& r : requests) EXPECT_FALSE(r.streaming);
  EXPECT_EQ(out.result->text, "finished");
}

TEST_F(PlanExecutionTest, CancelStopsThePlanPromptly) {
  client_->push_reply(ScriptedLlmClient::text(
      R"({"goal": "g", "complexity": "Simple", "steps": [
          {"id": "a", "description": "wait"}, {"id": "b", "description": "after", "dependencies": ["a"]}]})"));
  client_->push(ScriptedLlmClient::hang());
  client_->push_reply(ScriptedLlmClient::text("must not be used"));
  CancellationToken cancel;
  auto canceller = platform::spawn([client = client_, cancel] {
    client->wait_for_calls(2, platform::Clock::now() + 10s);
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  Outcome out = run(loop(true, false), "Plan this", true, {}, cancel);
  const auto took = std::chrono::steady_clock::now() - started;
  (void)canceller.join();
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().display(), "Operation cancelled by user");
  EXPECT_TRUE(out.channel_closed);
  EXPECT_LT(took, 5s);
  std::printf(
      "cancelled planned run took %lld ms (cancel about 100 ms after the step started)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(client_->call_count(), 2u) << "no step starts after the cancel";
  const auto ends = only<AgentEvent::StepEnd>(out.events);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].status, TaskStatus::Failed);
}

}  // namespace
}  // namespace kelvra::core::agent
