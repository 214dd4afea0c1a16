// The orchestrator without an agent, whose sub-agents play the five-step placeholder job, and
// with one, whose sub-agents run on child sessions.
#include "core/orchestrator/orchestrator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_api/agent.hpp"
#include "core/orchestrator/internal/wrapper.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "testing/provider_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::orchestrator {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A short summary of an event: its type and, for state changes, the new state, for signals the
// signal's name.
std::string summary(const OrchestratorEvent& e) {
  // The event type always comes first, so callers can match on a prefix. At most one suffix
  // follows, since an event holds one kind of payload.
  std::string out(e.event_type());
  if (const auto* s = e.as<OrchestratorEvent::SubAgentStateChanged>()) {
    out.append(":").append(s->new_state.name());
  }
  // The suffix is the outcome of applying the signal, so an applied signal reads
  // "control_signal_applied:ok" or "control_signal_applied:failed".
  if (const auto* s = e.as<OrchestratorEvent::ControlSignalApplied>()) {
    out += std::string(":") + (s->success ? "ok" : "failed");
  }
  return out;
}

// Every event the stream holds once the sub-agent has finished.
std::vector<OrchestratorEvent> all_events(const SubAgentHandle& handle) {
  // Joining first means the sub-agent's task can publish nothing more, so the stream made next
  // finds the whole run in its backlog. This holds for runs of up to kEventHistoryLimit events; of
  // a longer one only the newest are returned.
  handle.join();
  SubAgentEventStream stream = handle.events();
  std::vector<OrchestratorEvent> out;
  // The deadline is computed anew for each call, so 20 ms bounds the wait for one event and not
  // the whole read. It ends the loop even if the channel is still open after the last event.
  while (auto e = stream.recv(platform::CancellationToken::none(),
                              platform::deadline_after(milliseconds(20)))) {
    out.push_back(std::move(*e));
  }
  return out;
}

// Polls `condition` every 2 ms and gives up after about ten seconds. The condition is tested
// before the clock, so it runs at least once, and a true result counts however late it comes.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// With no sub-agents wait_all has nothing to poll for and succeeds. An unknown id is an error for
// send_control but an empty optional for get_subagent_info.
TEST(Orchestrator, ANewOrchestratorHasNothingToReport) {
  auto orch = AgentOrchestrator::new_memory();
  EXPECT_EQ(orch->active_count(), 0u);
  EXPECT_TRUE(orch->wait_all().ok());
  EXPECT_TRUE(orch->list_subagents().empty());
  EXPECT_TRUE(orch->get_all_states().empty());
  EXPECT_EQ(orch->send_control("subagent-9", ControlSignal::pause()).error().display(),
            "SubAgent 'subagent-9' not found");
  EXPECT_FALSE(orch->get_subagent_info("subagent-9").has_value());
  EXPECT_EQ(orch->run_team("g", ".", {AgentSlot::make("general", "")}).error().display(),
            "run_team requires an orchestrator made with an agent");
}

// Fixes the exact event order of a placeholder run: 2 opening events, 5 steps of 2 events each and
// 2 closing ones, 14 in all.
TEST(Orchestrator, APlaceholderRunReportsEveryStepAndEnds) {
  auto orch = AgentOrchestrator::new_memory();
  auto handle = orch->spawn_subagent(SubAgentConfig::make("general", "ignored"));
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle->id(), "subagent-1");
  auto output = handle->wait();
  ASSERT_TRUE(output.ok());
  // The output is built from the id and the agent type; the prompt, "ignored", does not appear in
  // it.
  EXPECT_EQ(*output, "Placeholder result for SubAgent subagent-1 (general)");

  std::vector<std::string> want = {"sub_agent_started", "sub_agent_state_changed:Running"};
  for (int step = 1; step <= 5; ++step) {
    want.push_back("tool_execution_started");
    want.push_back("sub_agent_progress");
  }
  // The state changes before the completion event is sent. wait() looks only at the state, so it
  // can return between the two; the join in all_events is what guarantees that the last event is
  // there.
  want.push_back("sub_agent_state_changed:Completed");
  want.push_back("sub_agent_completed");
  const std::vector<OrchestratorEvent> events = all_events(*handle);
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(summary(e));
  EXPECT_EQ(got, want);
  // Index 3 is the progress event of step 1: 0 is the start, 1 the change to Running, 2 the first
  // tool start. Index 4, checked below, is then the tool start of step 2.
  const auto* third = events[3].as<OrchestratorEvent::SubAgentProgress>();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->message, "Step 1/5 completed");
  EXPECT_EQ(*to_json(events[4]), json::parse(R"({"args":{"path":"/tmp/file.txt"},
      "event_type":"tool_execution_started","id":"subagent-1","tool_id":"tool-2",
      "tool_name":"read"})"));

  // A finished sub-agent no longer counts as active, but it stays registered, so its info can
  // still be read by id.
  EXPECT_EQ(orch->active_count(), 0u);
  auto info = orch->get_subagent_info("subagent-1");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->state,
            "Completed { success: true, output: \"Placeholder result for SubAgent subagent-1 "
            "(general)\" }");
  EXPECT_EQ(info->current_activity, SubAgentActivity::idle());
  // The join inside all_events has already made sure that the run is over, so the control channel
  // is closed by now and the failure does not depend on timing.
  EXPECT_EQ(handle->pause().error().display(), "Failed to send control signal: channel closed");
  EXPECT_TRUE(orch->pending_external_tasks_for("subagent-1").empty());
  EXPECT_FALSE(orch->complete_external_task("subagent-1", "t", {}));
  // Numbers go on counting after a sub-agent has ended, so an id is not reused. This second
  // sub-agent is still running when `orch` goes out of scope, which cancels it and waits for its
  // task.
  EXPECT_EQ(orch->spawn_subagent(SubAgentConfig::make("plan", ""))->id(), "subagent-2");
}

// Sends four signals to one sub-agent and checks the events each leaves behind. The first goes
// through the orchestrator by id, the others through the handle.
TEST(Orchestrator, PauseResumeAndParameterSignalsApplyAtCheckpoints) {
  auto orch = AgentOrchestrator::new_memory();
  SubAgentHandle handle = *orch->spawn_subagent(SubAgentConfig::make("general", "p"));
  ASSERT_TRUE(orch->send_control(handle.id(), ControlSignal::pause()).ok());
  // The state and the activity are awaited one after the other, because a reader may see the new
  // state before the new activity.
  ASSERT_TRUE(eventually([&] { return handle.state() == SubAgentState::paused(); }));
  ASSERT_TRUE(eventually([&] {
    return handle.activity() == SubAgentActivity::waiting_for_control("Paused by orchestrator");
  }));
  // at() throws for a missing id, so this also shows that a paused sub-agent is still listed among
  // the active ones.
  EXPECT_EQ(orch->get_active_activities().at(handle.id()).name(), "waiting_for_control");
  // Sent while the sub-agent is paused: a signal other than resume or cancel is handled at once
  // and leaves it paused.
  ASSERT_TRUE(handle.send_control(ControlSignal::adjust_params(std::nullopt, 30)).ok());
  ASSERT_TRUE(handle.send_control(ControlSignal::resume()).ok());
  ASSERT_TRUE(handle.send_control(ControlSignal::resume()).ok());  // while running already
  ASSERT_TRUE(handle.wait().ok());

  std::vector<std::string> signals;
  // Step events are filtered out, since how many steps run before the pause depends on timing.
  // What remains is 1 initial change to Running, 3 events for the pause, 2 for the parameters,
  // which change no state, and 3 for each resume: 12 in all.
  for (const auto& e : all_events(handle)) {
    const std::string s = summary(e);
    // rfind with position 0 can match only at the start, so this is a prefix test for both control
    // signal events.
    if (s.rfind("control_", 0) == 0 || s == "sub_agent_state_changed:Paused" ||
        s == "sub_agent_state_changed:Running") {
      signals.push_back(s);
    }
  }
  EXPECT_EQ(signals, (std::vector<std::string>{
                         "sub_agent_state_changed:Running", "control_signal_received",
                         "sub_agent_state_changed:Paused", "control_signal_applied:ok",
                         "control_signal_received", "control_signal_applied:ok",
                         "control_signal_received", "sub_agent_state_changed:Running",
                         "control_signal_applied:ok", "control_signal_received",
                         "sub_agent_state_changed:Running", "control_signal_applied:ok"}));
}

// A cancel must end the run in the cancelled state, with no later change to Completed.
TEST(Orchestrator, ACancelledSubAgentStaysCancelled) {
  auto orch = AgentOrchestrator::new_memory();
  SubAgentHandle handle = *orch->spawn_subagent(SubAgentConfig::make("general", "p"));
  ASSERT_TRUE(handle.cancel().ok());
  EXPECT_EQ(handle.wait().error().display(), "SubAgent was cancelled");
  const std::vector<OrchestratorEvent> events = all_events(handle);
  std::vector<std::string> tail;
  // Only the last four events are compared, because the number of steps played before the cancel
  // varies. The run always has more than four, so the unsigned subtraction cannot wrap: the start
  // and the change to Running come before these.
  for (size_t i = events.size() - 4; i < events.size(); ++i) tail.push_back(summary(events[i]));
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "control_signal_received", "sub_agent_state_changed:Cancelled",
                      "control_signal_applied:failed", "sub_agent_completed"}));
  // The cancel is reported as a signal applied without success, its reason carried in `error`. The
  // completion event repeats that reason as its output.
  const auto* applied = events[events.size() - 2].as<OrchestratorEvent::ControlSignalApplied>();
  EXPECT_EQ(applied->error, "Cancelled by orchestrator");
  const auto* completed = events.back().as<OrchestratorEvent::SubAgentCompleted>();
  EXPECT_FALSE(completed->success);
  EXPECT_EQ(completed->output, "Cancelled by orchestrator");
  EXPECT_EQ(handle.state(), SubAgentState::cancelled());
}

// Ten threads try three spawns each, so 30 attempts compete for 8 places in every round: 8 succeed
// and 22 are refused.
TEST(Orchestrator, TheLimitOfActiveSubAgentsHoldsUnderConcurrentSpawns) {
  // The sub-agents' time stands still until the test moves it, so none ends while the spawners
  // race: each round, exactly the limit's worth of spawns succeeds and every other is refused.
  // Then the clock runs them to their end, which frees the places for the next round.
  const auto clock = std::make_shared<platform::ManualClock>();
  OrchestratorConfig config;
  config.max_concurrent_subagents = 8;
  config.clock = clock;
  // Made without an agent, so the sub-agents play the placeholder job, whose sleeps follow the
  // manual clock.
  AgentOrchestrator orch(config);
  size_t completed_before = 0;
  for (int round = 0; round < 7; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The counters are atomic because all ten spawner threads raise them.
    std::atomic<int> spawned{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> spawners;
    for (int t = 0; t < 10; ++t) {
      spawners.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
          auto handle = orch.spawn_subagent(SubAgentConfig::make("general", "p"));
          if (handle.ok()) {
            ++spawned;
            continue;
          }
          EXPECT_EQ(handle.error().display(), "Maximum concurrent subagents (8) reached");
          ++refused;
        }
      });
    }
    for (auto& t : spawners) t.join();
    EXPECT_EQ(spawned.load(), 8);
    EXPECT_EQ(refused.load(), 22);
    // Counts from the states themselves rather than from active_count(), since sub-agents of
    // earlier rounds are still in the map as completed ones.
    size_t active = 0;
    for (const auto& [id, state] : orch.get_all_states()) active += state.is_active() ? 1 : 0;
    EXPECT_EQ(active, 8u);
    // Each placeholder sleeps ten times 100 ms of the clock's time.
    for (int step = 0; step < 1000 && orch.active_count() > 0; ++step) {
      // Time moves in steps of 100 ms with a short real sleep after each, so that the tasks can
      // wake and begin their next sleep. A single leap of 1000 ms would end only the sleep in
      // progress, as the following ones start from the new time.
      clock->advance(milliseconds(100));
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(orch.wait_all().ok());
    size_t completed = 0;
    for (const auto& [id, state] : orch.get_all_states()) {
      completed += state.kind == SubAgentState::Kind::kCompleted ? 1 : 0;
    }
    // Finished sub-agents are kept, so the count grows by 8 a round: 8, 16 and so on up to 56
    // after the seventh.
    EXPECT_EQ(completed, completed_before + 8);
    completed_before = completed;
  }
}

TEST(Orchestrator, SummariesKeepTheCreationTimeAndStampTheirOwn) {
  auto orch = AgentOrchestrator::new_memory();
  SubAgentConfig config = SubAgentConfig::make("explore", "p");
  config.description = "look";
  config.parent_id = "root";
  SubAgentHandle handle = *orch->spawn_subagent(config);
  const auto first = orch->list_subagents();
  // Without this gap both calls could fall on the same clock tick, and the strict comparison of
  // updated_at below would fail.
  std::this_thread::sleep_for(milliseconds(5));
  const auto second = orch->list_subagents();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].created_at, second[0].created_at);
  EXPECT_GT(second[0].updated_at, first[0].updated_at);
  EXPECT_EQ(second[0].id, handle.id());
  EXPECT_EQ(second[0].agent_type, "explore");
  EXPECT_EQ(second[0].description, "look");
  EXPECT_EQ(second[0].parent_id, "root");
  EXPECT_TRUE(second[0].current_activity.has_value());
}

// Handles share the sub-agent's state, so they stay usable after the orchestrator is gone.
TEST(Orchestrator, DroppingTheOrchestratorEndsEverySubAgent) {
  std::vector<SubAgentHandle> handles;
  auto orch = AgentOrchestrator::new_memory();
  for (int i = 0; i < 3; ++i)
    handles.push_back(*orch->spawn_subagent(SubAgentConfig::make("g", "")));
  // A full placeholder run sleeps ten times 100 ms, about a second. Finishing in under 500 ms
  // therefore shows that the sub-agents were cancelled and not merely waited for.
  const auto start = std::chrono::steady_clock::now();
  orch.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  for (const SubAgentHandle& h : handles) {
    // Checked without waiting: the reset returns only after the tasks have ended.
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(h.state(), SubAgentState::cancelled());
  }
}

// Publishes 1024 + 76 = 1100 events into a bare shared state, with no task behind it. The oldest
// 76 must go, which leaves step 77 at the front.
TEST(Orchestrator, TheEventHistoryKeepsTheNewestEvents) {
  internal::SubAgentShared shared;
  for (uint64_t i = 1; i <= kEventHistoryLimit + 76; ++i) {
    shared.publish(OrchestratorEvent::SubAgentProgress{"s", i, 0, ""});
  }
  EXPECT_EQ(shared.history.size(), kEventHistoryLimit);
  EXPECT_EQ(shared.dropped, 76u);
  EXPECT_EQ(shared.history.front().as<OrchestratorEvent::SubAgentProgress>()->step, 77u);
}

// A stream opened while events are being sent replays the history and goes on live without
// missing an event or receiving one twice.
TEST(Orchestrator, AStreamOpenedMidRunSeesEveryLaterEventOnce) {
  // The shared state and its handle are built by hand, so the test alone decides what is published
  // and no sub-agent task takes part.
  auto shared = std::make_shared<internal::SubAgentShared>();
  shared->id = "s";
  constexpr uint64_t kEvents = 20000;
  auto [tx, rx] = platform::broadcast<OrchestratorEvent>(kEvents);  // wide enough never to lag
  shared->events = std::move(tx);
  const SubAgentHandle handle(shared);
  std::thread publisher([&shared] {
    for (uint64_t i = 1; i <= kEvents; ++i) {
      shared->publish(OrchestratorEvent::SubAgentProgress{"s", i, 0, ""});
    }
  });
  std::vector<SubAgentEventStream> streams;
  // Streams are opened while the publisher runs, so they start at different points of the
  // sequence. The yield gives the publisher a chance to get on between two of them.
  for (int i = 0; i < 40; ++i) {
    streams.push_back(handle.events());
    std::this_thread::yield();
  }
  // The streams are read only after everything has been sent. Each must hold all its unread events
  // until then, which is why the channel has room for all 20000.
  publisher.join();
  for (SubAgentEventStream& stream : streams) {
    // Empty until the first event, because a stream may start at any step: the history has dropped
    // all but the newest 1024 events by the time a late one opens.
    std::optional<uint64_t> last;
    while (auto e = stream.recv(platform::CancellationToken::none(),
                                platform::deadline_after(milliseconds(20)))) {
      const uint64_t step = e->as<OrchestratorEvent::SubAgentProgress>()->step;
      if (last) {
        // One comparison catches both faults: a lost event makes the step jump, and one delivered
        // by backlog and channel alike makes it repeat.
        ASSERT_EQ(step, *last + 1);
      }
      last = step;
    }
    // A stream opened after the publisher's end still gets the last step from the history. One
    // that yielded nothing would leave `last` empty and fail here.
    EXPECT_EQ(last, kEvents);
  }
}

// Arguments are trimmed and then parsed: blank text gives null, and text that is not JSON is kept
// as a JSON string. A tool that began only now is reported as 1 ms and not 0.
TEST(OrchestratorWrapper, ReadsToolArgumentsAndDurations) {
  EXPECT_EQ(*internal::parse_tool_args("  {\"a\": 1} "), json({{"a", 1}}));
  EXPECT_TRUE(internal::parse_tool_args(" \n ").is_null());
  EXPECT_EQ(*internal::parse_tool_args(" not json "), json("not json"));
  EXPECT_EQ(internal::tool_duration_ms(std::chrono::steady_clock::now()), 1u);
}

// ----- sub-agents of an orchestrator bound to an agent: each runs its prompt on a child session
// whose model is the scripted provider on 127.0.0.1 -----

class ChildRun : public ::testing::Test {
 protected:
  // The server has to be started first, because the agent's configuration contains its URL.
  void SetUp() override {
    ASSERT_TRUE(server.start().ok());
    auto agent = agent_api::Agent::create(
        "default_model = \"anthropic/m\"\nproviders {\n  name = \"anthropic\"\n"
        "  api_key = \"sk-test\"\n  base_url = \"" +
        server.url() + "/v1\"\n  models { id = \"m\" }\n}\n");
    ASSERT_TRUE(agent.ok()) << agent.error().display();
    orch = AgentOrchestrator::from_agent(*agent);
  }

  SubAgentConfig config(std::string prompt) {
    SubAgentConfig c = SubAgentConfig::make("general", std::move(prompt));
    c.workspace = ws.path().string();
    c.permissive = true;
    return c;
  }

  testing::ScriptedProviderServer server;
  testing::TempDir ws;
  // Declared last and so destroyed first: its destructor cancels the sub-agents and waits for them
  // while the server and the workspace they use still exist.
  std::unique_ptr<AgentOrchestrator> orch;
};

TEST_F(ChildRun, AnAnswerWithoutToolsIsReportedAsTheChildsOwnEvents) {
  // Replies are queued before the spawn, since the child may ask its model as soon as it runs.
  ASSERT_TRUE(server.add_reply(testing::text_reply("All clear.")).ok());
  SubAgentHandle handle = *orch->spawn_subagent(config("check"));
  auto output = handle.wait();
  ASSERT_TRUE(output.ok()) << output.error().display();
  EXPECT_EQ(*output, "All clear.");
  std::vector<std::string> internal;
  std::string text;
  for (const auto& e : all_events(handle)) {
    const auto* inner = e.as<OrchestratorEvent::SubAgentInternalEvent>();
    if (inner == nullptr) continue;
    const std::string type(inner->event.type());
    if (const auto* delta = inner->event.as<agent::AgentEvent::TextDelta>()) text += delta->text;
    // Repeated neighbours are merged, so the expected list does not depend on how many deltas the
    // answer arrives in. The text itself is joined from all of them.
    if (internal.empty() || internal.back() != type) internal.push_back(type);
  }
  EXPECT_EQ(internal,
            (std::vector<std::string>{"agent_start", "turn_start", "text_delta", "turn_end"}));
  EXPECT_EQ(text, "All clear.");
  EXPECT_TRUE(orch->pending_external_tasks_for(handle.id()).empty());
}

TEST_F(ChildRun, ToolCallsAreAnnouncedCompletedAndCounted) {
  // Replies are used in order: the first makes the child call the tool, the second answers the
  // request that carries the tool's result.
  ASSERT_TRUE(server.add_reply(testing::tool_reply("c1", "ls", json{{"path", "."}})).ok());
  ASSERT_TRUE(server.add_reply(testing::text_reply("Listed.")).ok());
  SubAgentConfig c = config("list");
  c.max_steps = 7;
  SubAgentHandle handle = *orch->spawn_subagent(c);
  ASSERT_TRUE(handle.wait().ok());
  const auto events = all_events(handle);
  // These point into `events`, which has to outlive them. If a kind occurs more than once, the
  // last event wins.
  const OrchestratorEvent::ToolExecutionStarted* started = nullptr;
  const OrchestratorEvent::ToolExecutionCompleted* completed = nullptr;
  const OrchestratorEvent::SubAgentProgress* progress = nullptr;
  for (const auto& e : events) {
    if (auto* s = e.as<OrchestratorEvent::ToolExecutionStarted>()) started = s;
    if (auto* s = e.as<OrchestratorEvent::ToolExecutionCompleted>()) completed = s;
    if (auto* s = e.as<OrchestratorEvent::SubAgentProgress>()) progress = s;
  }
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->tool_id, "c1");
  EXPECT_EQ(started->tool_name, "ls");
  EXPECT_EQ(*started->args, json({{"path", "."}}));
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->tool_id, "c1");
  EXPECT_EQ(completed->exit_code, 0);
  EXPECT_GE(completed->duration_ms, 1u);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->step, 1u);
  // The total is the configured max_steps, not the number of tool calls the run will make, so one
  // call gives step 1 of 7.
  EXPECT_EQ(progress->total_steps, 7u);
  EXPECT_EQ(progress->message, "Completed tool call 1");
  // The answer's turn came after the tool's end, and the run leaves the activity as it was.
  EXPECT_EQ(handle.activity(), SubAgentActivity::requesting_llm(0));
}

TEST_F(ChildRun, ACancelEndsTheChildsOperationToo) {
  ASSERT_TRUE(server.add_reply(testing::text_reply("too late", 10, 5, 10000)).ok());
  SubAgentHandle handle = *orch->spawn_subagent(config("slow"));
  // Makes sure the child is already waiting on its model, so the cancel has to break off a request
  // in progress.
  ASSERT_TRUE(server.wait_for_requests(1, platform::deadline_after(std::chrono::seconds(10))));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle.cancel().ok());
  EXPECT_EQ(handle.wait().error().display(), "SubAgent was cancelled");
  // wait() returns as soon as the state says cancelled, which may be before the child has stopped.
  // The join covers the rest, so the time limit below applies to both.
  handle.join();  // the child's operation has ended as well
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  EXPECT_EQ(handle.state(), SubAgentState::cancelled());
}

// Signals reach a sub-agent whose child is silent (waiting on its model): a pause shows at once,
// holds back the child's answer until the resume, and a cancel ends a paused sub-agent.
TEST_F(ChildRun, SignalsApplyWhileTheChildWaitsOnItsModel) {
  ASSERT_TRUE(server.add_reply(testing::text_reply("answered", 10, 5, 300)).ok());
  SubAgentHandle handle = *orch->spawn_subagent(config("wait"));
  ASSERT_TRUE(server.wait_for_requests(1, platform::deadline_after(seconds(10))));
  ASSERT_TRUE(handle.pause().ok());
  ASSERT_TRUE(eventually([&] {
    return handle.state() == SubAgentState::paused() &&
           handle.activity() == SubAgentActivity::waiting_for_control("Paused by orchestrator");
  }));
  // The sub-agent would have completed during this sleep if the pause did not hold the answer
  // back.
  std::this_thread::sleep_for(milliseconds(600));  // the reply has come by now
  EXPECT_EQ(handle.state(), SubAgentState::paused());
  ASSERT_TRUE(handle.resume().ok());
  auto output = handle.wait();
  ASSERT_TRUE(output.ok()) << output.error().display();
  EXPECT_EQ(*output, "answered");

  ASSERT_TRUE(server.add_reply(testing::text_reply("never read", 10, 5, 10000)).ok());
  SubAgentHandle paused = *orch->spawn_subagent(config("wait longer"));
  // The server counts requests over its whole life: the first sub-agent made one, so the second
  // one's is number 2.
  ASSERT_TRUE(server.wait_for_requests(2, platform::deadline_after(seconds(10))));
  ASSERT_TRUE(paused.pause().ok());
  ASSERT_TRUE(eventually([&] { return paused.state() == SubAgentState::paused(); }));
  const auto start = std::chrono::steady_clock::now();
  // Sent without a resume before it: a paused sub-agent must still take a cancel.
  ASSERT_TRUE(paused.cancel().ok());
  EXPECT_EQ(paused.wait().error().display(), "SubAgent was cancelled");
  paused.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}

TEST_F(ChildRun, ThreeHundredSubAgentsOfASlowModelAllProgressAtOnce) {
  constexpr size_t kCount = 300;
  OrchestratorConfig wide;
  wide.max_concurrent_subagents = kCount;
  auto agent = agent_api::Agent::create(
      "default_model = \"anthropic/m\"\nproviders {\n  name = \"anthropic\"\n"
      "  api_key = \"sk-test\"\n  base_url = \"" +
      server.url() + "/v1\"\n  models { id = \"m\" }\n}\n");
  ASSERT_TRUE(agent.ok());
  // Replaces the fixture's orchestrator, which has spawned nothing, with one whose limit admits
  // all 300 at once.
  orch = AgentOrchestrator::from_agent_with_config(*agent, wide);
  // Every reply comes a while after its request: each sub-agent waits on its model, and they
  // all do at once.
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(server.add_reply(testing::text_reply("done", 10, 5, 1500)).ok());
  }
  // The engine's threads, sampled while the sub-agents run: each waits on its model on its own
  // task's thread, and nothing else of it holds one (the server's threads are not the pool's).
  const size_t threads_before = platform::Runtime::get().stats().threads;
  std::atomic<bool> sampling{true};
  std::atomic<size_t> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      const size_t now = platform::Runtime::get().stats().threads;
      // Only the sampler writes `peak`, so the separate compare and store lose no update; the main
      // thread reads it after the join.
      if (now > peak) peak = now;
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  std::vector<SubAgentHandle> handles;
  for (size_t i = 0; i < kCount; ++i) {
    auto handle = orch->spawn_subagent(config("wait for the model"));
    ASSERT_TRUE(handle.ok()) << handle.error().display();
    handles.push_back(std::move(*handle));
  }
  // All of them reach the model before the first reply comes back.
  EXPECT_TRUE(server.wait_for_requests(kCount, platform::deadline_after(seconds(60))))
      << server.request_count() << " of " << kCount << " sub-agents reached the model";
  // Sampling covers the time from the first spawn until all requests have arrived. The bound below
  // allows 300 * 5 / 2 = 750 threads on top of the earlier count, where three for each sub-agent
  // would be 900.
  sampling = false;
  sampler.join();
  // Short pool jobs handing the events over come on top, more of them at once on a busy machine
  // (up to 1.9 a sub-agent at 8 busy loops a core); three threads a sub-agent are beyond this.
  EXPECT_LT(peak.load(), threads_before + kCount * 5 / 2)
      << "a sub-agent waiting on its model holds more than its own thread";
  for (auto& handle : handles) {
    auto output = handle.wait();
    ASSERT_TRUE(output.ok()) << output.error().display();
    EXPECT_EQ(*output, "done");
  }
}

TEST_F(ChildRun, ExternalTasksOfTheChildReachTheHostAndAreAnsweredThroughTheOrchestrator) {
  queue::SessionQueueConfig lanes = queue::SessionQueueConfig::make_default();
  // Tool calls in the Query lane, such as this `ls`, are handed to the host instead of being run,
  // and the child waits for the host's result.
  lanes.lane_handlers[queue::SessionLane::Query] = {queue::TaskHandlerMode::External, 30000};
  ASSERT_TRUE(server.add_reply(testing::tool_reply("q1", "ls", json{{"path", "src"}})).ok());
  ASSERT_TRUE(server.add_reply(testing::text_reply("Seen.")).ok());
  SubAgentHandle handle = *orch->spawn_subagent(config("look").with_lane_config(std::move(lanes)));
  // Opened after the spawn, yet it cannot miss the pending task: whatever was sent before is in
  // the backlog.
  SubAgentEventStream stream = handle.events();
  std::optional<OrchestratorEvent::ExternalTaskPending> pending;
  while (auto e = stream.recv(platform::CancellationToken::none(),
                              platform::deadline_after(std::chrono::seconds(10)))) {
    if (const auto* p = e->as<OrchestratorEvent::ExternalTaskPending>()) {
      // Copied out, because `p` points into an event that is gone when the loop ends.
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
  // An id the orchestrator does not know is refused and leaves the task waiting, so the right call
  // after it still succeeds.
  EXPECT_FALSE(orch->complete_external_task("subagent-99", pending->task_id, {}));
  EXPECT_TRUE(orch->complete_external_task(
      handle.id(), pending->task_id, {true, json{{"output", "main.cpp"}, {"exit_code", 0}}, {}}));
  auto output = handle.wait();
  ASSERT_TRUE(output.ok()) << output.error().display();
  EXPECT_EQ(*output, "Seen.");
  bool completed = false;
  for (const auto& e : all_events(handle)) {
    if (const auto* c = e.as<OrchestratorEvent::ExternalTaskCompleted>()) completed = c->success;
  }
  EXPECT_TRUE(completed);
  // A run that ended normally leaves no child session behind.
  EXPECT_TRUE(orch->pending_external_tasks_for(handle.id()).empty());
}

// With max_steps at 1 the single tool round uses up the limit, and the child fails instead of
// asking for an answer. No second reply is queued for that reason.
TEST_F(ChildRun, AChildErrorEndsTheSubAgentInError) {
  ASSERT_TRUE(server.add_reply(testing::tool_reply("c1", "ls", json{{"path", "."}})).ok());
  SubAgentConfig c = config("loop");
  c.max_steps = 1;
  SubAgentHandle handle = *orch->spawn_subagent(c);
  EXPECT_EQ(handle.wait().error().display(),
            "SubAgent error: Agent error: Max tool rounds (1) exceeded");
  const auto events = all_events(handle);
  const auto* completed = events.back().as<OrchestratorEvent::SubAgentCompleted>();
  ASSERT_NE(completed, nullptr);
  EXPECT_FALSE(completed->success);
  // The event carries the bare message; the "SubAgent error: " in front of it is added by wait().
  EXPECT_EQ(completed->output, "Agent error: Max tool rounds (1) exceeded");
}

// A lead, a worker and a reviewer handle one task. The number in a member's name is its slot's
// index, not a count within its role, so the only worker is "worker-1".
TEST_F(ChildRun, TeamsRunFromSlots) {
  std::vector<AgentSlot> slots = {AgentSlot::make("general", ""), AgentSlot::make("general", ""),
                                  AgentSlot::make("general", "")};
  slots[0].role = agent_teams::TeamRole::kLead;
  slots[2].role = agent_teams::TeamRole::kReviewer;
  // The members ask the model one after another, so the order of the replies matters: the lead's
  // task list, the worker's result, the reviewer's verdict.
  ASSERT_TRUE(server.add_reply(testing::text_reply(R"({"tasks": ["note it"]})")).ok());
  ASSERT_TRUE(server.add_reply(testing::text_reply("noted")).ok());
  ASSERT_TRUE(server.add_reply(testing::text_reply("APPROVED")).ok());
  auto result = orch->run_team("keep notes", ws.path().string(), slots);
  ASSERT_TRUE(result.ok()) << result.error().display();
  ASSERT_EQ(result->done_tasks.size(), 1u);
  EXPECT_EQ(result->done_tasks[0].result, "noted");
  EXPECT_EQ(result->done_tasks[0].posted_by, "lead-0");
  EXPECT_EQ(result->done_tasks[0].assigned_to, "worker-1");

  // An unknown agent type fails while the slots are bound to sessions, before any model request,
  // so no replies are queued for this run.
  slots[1].agent_type = "nobody";
  EXPECT_EQ(orch->run_team("g", ws.path().string(), slots).error().display(),
            "agent 'nobody' not found in registry");
}

}  // namespace
}  // namespace kelvra::core::orchestrator
