// Sub-agents of an orchestrator bound to an agent: each runs its prompt on a child session whose
// model is the scripted provider on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_api/agent.hpp"
#include "core/orchestrator/orchestrator.hpp"
#include "testing/provider_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::orchestrator {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using E = OrchestratorEvent;

// Gives each test its own provider server, workspace and orchestrator. Replies are queued on the
// server before the sub-agent is spawned, one for each model turn the test expects, and are used
// in the order they were added.
class ChildRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be started first, because its URL goes into the agent's configuration. The
    // default model "anthropic/m" names the provider and the model declared in that same text.
    ASSERT_TRUE(server.start().ok());
    auto agent = agent_api::Agent::create(
        "default_model = \"anthropic/m\"\nproviders {\n  name = \"anthropic\"\n"
        "  api_key = \"sk-test\"\n  base_url = \"" +
        server.url() + "/v1\"\n  models { id = \"m\" }\n}\n");
    ASSERT_TRUE(agent.ok()) << agent.error().display();
    orch = AgentOrchestrator::from_agent(*agent);
  }

  // Returns a plain value, so a test can still change limits or lanes before spawning.
  SubAgentConfig config(std::string prompt) {
    SubAgentConfig c = SubAgentConfig::make("general", std::move(prompt));
    c.workspace = ws.path().string();
    c.permissive = true;
    return c;
  }

  // Collects the events of a finished run. It joins first, so calling it while the child still
  // waits for something from the test would block. The stream is opened after the end and still
  // delivers earlier events, which the tests rely on.
  static std::vector<OrchestratorEvent> events_of(const SubAgentHandle& handle) {
    handle.join();
    SubAgentEventStream stream = handle.events();
    std::vector<OrchestratorEvent> out;
    // The short deadline ends the loop once nothing more arrives. It need not cover the run
    // itself, which is over by now.
    while (auto e = stream.recv(platform::CancellationToken::none(),
                                platform::deadline_after(milliseconds(20)))) {
      out.push_back(std::move(*e));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the orchestrator goes before the workspace and the
  // server its children use.
  testing::ScriptedProviderServer server;
  testing::TempDir ws;
  std::unique_ptr<AgentOrchestrator> orch;
};

TEST_F(ChildRun, AnAnswerWithoutToolsIsReportedAsTheChildsOwnEvents) {
  ASSERT_TRUE(server.add_reply(testing::text_reply("All clear.")).ok());
  SubAgentHandle handle = *orch->spawn_subagent(config("check"));
  auto output = handle.wait();
  ASSERT_TRUE(output.ok()) << output.error().display();
  EXPECT_EQ(*output, "All clear.");
  std::vector<std::string> internal;
  std::string text;
  for (const auto& e : events_of(handle)) {
    const auto* inner = e.as<E::SubAgentInternalEvent>();
    // The stream also carries the orchestrator's own events; only those passed on from the child's
    // session are compared here.
    if (inner == nullptr) continue;
    const std::string type(inner->event.type());
    if (const auto* delta = inner->event.as<agent::AgentEvent::TextDelta>()) text += delta->text;
    // Runs of the same type are collapsed, so the expected list does not depend on how many pieces
    // the answer is streamed in. The joined text checks the pieces themselves.
    if (internal.empty() || internal.back() != type) internal.push_back(type);
  }
  EXPECT_EQ(internal,
            (std::vector<std::string>{"agent_start", "turn_start", "text_delta", "turn_end"}));
  EXPECT_EQ(text, "All clear.");
  EXPECT_TRUE(orch->pending_external_tasks_for(handle.id()).empty());
}

TEST_F(ChildRun, ToolCallsAreAnnouncedCompletedAndCounted) {
  // Two turns are scripted: the first asks for the tool, and the second answers once the tool's
  // result is in.
  ASSERT_TRUE(server.add_reply(testing::tool_reply("c1", "ls", json{{"path", "."}})).ok());
  ASSERT_TRUE(server.add_reply(testing::text_reply("Listed.")).ok());
  SubAgentConfig c = config("list");
  // An unusual limit, so that the 7 expected in total_steps below can be traced to this setting.
  c.max_steps = 7;
  SubAgentHandle handle = *orch->spawn_subagent(c);
  ASSERT_TRUE(handle.wait().ok());
  const auto events = events_of(handle);
  // These point into events, which must stay alive and unchanged while they are read. Each ends at
  // the last event of its kind, and a single tool call is scripted.
  const E::ToolExecutionStarted* started = nullptr;
  const E::ToolExecutionCompleted* completed = nullptr;
  const E::SubAgentProgress* progress = nullptr;
  for (const auto& e : events) {
    if (auto* s = e.as<E::ToolExecutionStarted>()) started = s;
    if (auto* s = e.as<E::ToolExecutionCompleted>()) completed = s;
    if (auto* s = e.as<E::SubAgentProgress>()) progress = s;
  }
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->tool_id, "c1");
  EXPECT_EQ(started->tool_name, "ls");
  EXPECT_EQ(*started->args, json({{"path", "."}}));
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->tool_id, "c1");
  EXPECT_EQ(completed->exit_code, 0);
  // Even a listing that takes less than a millisecond has to be reported as at least 1.
  EXPECT_GE(completed->duration_ms, 1u);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->step, 1u);
  EXPECT_EQ(progress->total_steps, 7u);
  EXPECT_EQ(progress->message, "Completed tool call 1");
  // The answer's turn came after the tool's end, and the run leaves the activity as it was.
  EXPECT_EQ(handle.activity(), SubAgentActivity::requesting_llm(0));
}

TEST_F(ChildRun, ACancelEndsTheChildsOperationToo) {
  ASSERT_TRUE(server.add_reply(testing::text_reply("too late", 10, 5, 10000)).ok());
  SubAgentHandle handle = *orch->spawn_subagent(config("slow"));
  // Waits until the child's model request has reached the server, so that the cancel meets an
  // operation in progress and not a run that has yet to begin.
  ASSERT_TRUE(server.wait_for_requests(1, platform::deadline_after(std::chrono::seconds(10))));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle.cancel().ok());
  EXPECT_EQ(handle.wait().error().display(), "SubAgent was cancelled");
  handle.join();  // the child's operation has ended as well
  // The measured time covers the cancel, the wait and the join, so a child that kept waiting for
  // its reply would go over the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  EXPECT_EQ(handle.state(), SubAgentState::cancelled());
}

TEST_F(ChildRun, ExternalTasksOfTheChildReachTheHostAndAreAnsweredThroughTheOrchestrator) {
  queue::SessionQueueConfig lanes = queue::SessionQueueConfig::make_default();
  // Hands the Query lane to an external handler, so the child's "ls" becomes a task for the host
  // and the run pauses until the test answers it.
  lanes.lane_handlers[queue::SessionLane::Query] = {queue::TaskHandlerMode::External, 30000};
  ASSERT_TRUE(server.add_reply(testing::tool_reply("q1", "ls", json{{"path", "src"}})).ok());
  ASSERT_TRUE(server.add_reply(testing::text_reply("Seen.")).ok());
  SubAgentHandle handle = *orch->spawn_subagent(config("look").with_lane_config(std::move(lanes)));
  SubAgentEventStream stream = handle.events();
  std::optional<E::ExternalTaskPending> pending;
  // Read live instead of through events_of(), whose join would never return while the task is
  // unanswered. The deadline applies to each receive, so a missing event ends the loop and fails
  // the check below.
  while (auto e = stream.recv(platform::CancellationToken::none(),
                              platform::deadline_after(std::chrono::seconds(10)))) {
    if (const auto* p = e->as<E::ExternalTaskPending>()) {
      pending = *p;
      break;
    }
  }
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->command_type, "ls");
  EXPECT_EQ(pending->lane, queue::SessionLane::Query);
  const auto waiting = orch->pending_external_tasks_for(handle.id());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].task_id, pending->task_id);
  // An unknown sub-agent id is refused even with a valid task id, and the task stays open: the
  // same id is accepted in the next call.
  EXPECT_FALSE(orch->complete_external_task("subagent-99", pending->task_id, {}));
  EXPECT_TRUE(orch->complete_external_task(
      handle.id(), pending->task_id, {true, json{{"output", "main.cpp"}, {"exit_code", 0}}, {}}));
  auto output = handle.wait();
  ASSERT_TRUE(output.ok()) << output.error().display();
  EXPECT_EQ(*output, "Seen.");
  bool completed = false;
  for (const auto& e : events_of(handle)) {
    // Takes the success flag from the event, which should mirror the true given in the answer
    // above.
    if (const auto* c = e.as<E::ExternalTaskCompleted>()) completed = c->success;
  }
  EXPECT_TRUE(completed);
  // A run that ended normally leaves no child session behind.
  EXPECT_TRUE(orch->pending_external_tasks_for(handle.id()).empty());
}

TEST_F(ChildRun, AChildErrorEndsTheSubAgentInError) {
  ASSERT_TRUE(server.add_reply(testing::tool_reply("c1", "ls", json{{"path", "."}})).ok());
  SubAgentConfig c = config("loop");
  // The one scripted turn asks for a tool, so a limit of 1 is used up before the child can give an
  // answer.
  c.max_steps = 1;
  SubAgentHandle handle = *orch->spawn_subagent(c);
  // wait() puts "SubAgent error: " in front of the child's message, while the completion event
  // below carries the message without it.
  EXPECT_EQ(handle.wait().error().display(),
            "SubAgent error: Agent error: Max tool rounds (1) exceeded");
  const auto events = events_of(handle);
  // The completion event has to be the last one of the run, also when the run fails.
  const auto* completed = events.back().as<E::SubAgentCompleted>();
  ASSERT_NE(completed, nullptr);
  EXPECT_FALSE(completed->success);
  EXPECT_EQ(completed->output, "Agent error: Max tool rounds (1) exceeded");
}

TEST_F(ChildRun, TeamsRunFromSlots) {
  std::vector<AgentSlot> slots = {AgentSlot::make("general", ""), AgentSlot::make("general", ""),
                                  AgentSlot::make("general", "")};
  // The middle slot keeps its default role and acts as the worker. Member names combine the role
  // with the slot's index, hence "lead-0" and "worker-1" below.
  slots[0].role = agent_teams::TeamRole::kLead;
  slots[2].role = agent_teams::TeamRole::kReviewer;
  // All members share one server, so the replies follow the order of their turns: the lead's task
  // list as JSON, the worker's result, then the reviewer's approval.
  ASSERT_TRUE(server.add_reply(testing::text_reply(R"({"tasks": ["note it"]})")).ok());
  ASSERT_TRUE(server.add_reply(testing::text_reply("noted")).ok());
  ASSERT_TRUE(server.add_reply(testing::text_reply("APPROVED")).ok());
  auto result = orch->run_team("keep notes", ws.path().string(), slots);
  ASSERT_TRUE(result.ok()) << result.error().display();
  ASSERT_EQ(result->done_tasks.size(), 1u);
  EXPECT_EQ(result->done_tasks[0].result, "noted");
  EXPECT_EQ(result->done_tasks[0].posted_by, "lead-0");
  EXPECT_EQ(result->done_tasks[0].assigned_to, "worker-1");

  // The lead's slot is still valid and no further replies are queued, so the error has to come
  // from looking up the worker's type.
  slots[1].agent_type = "nobody";
  EXPECT_EQ(orch->run_team("g", ws.path().string(), slots).error().display(),
            "agent 'nobody' not found in registry");
}

}  // namespace
}  // namespace kelvra::core::orchestrator
