// Sessions with a lane queue, end to end: the scripted provider on 127.0.0.1 calls tools, the
// real agent loop routes each call to its lane by tool name, and a host thread answers the
// external tasks the lanes hand out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_api/agent.hpp"
#include "platform/json/json.hpp"
#include "testing/echo_tool.hpp"
#include "testing/provider_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::testing {
namespace {

using core::agent::AgentEvent;
using core::agent_api::Agent;
using core::agent_api::AgentSession;
using core::agent_api::SessionOptions;
using core::queue::SessionLane;
using core::queue::SessionQueueConfig;
using core::queue::TaskHandlerMode;
using nlohmann::json;

constexpr auto kLong = std::chrono::seconds(30);

json reply_with(const json& content, const std::string& stop) {
  return {{"stream", true},
          {"anthropic",
           {{"id", "msg"},
            {"model", "m"},
            {"stop_reason", stop},
            {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}},
            {"content", content}}}};
}
json tool_use(const std::string& id, const std::string& name, const json& input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}
json text_reply(const std::string& text) {
  return reply_with(json::array({{{"type", "text"}, {"text", text}}}), "end_turn");
}

class SessionQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start().ok()); }

  std::shared_ptr<AgentSession> open(SessionQueueConfig config) {
    auto agent = Agent::create(
        "default_model = \"anthropic/m\"\nproviders {\n  name = "
        "\"anthropic\"\n  api_key = \"sk-test\"\n  base_url = \"" +
        server.url() + "/v1\"\n  models { id = \"m\" }\n}\n");
    EXPECT_TRUE(agent.ok());
    auto session = (*agent)->session(
        ws.path().string(),
        SessionOptions().with_permissive_policy().with_queue_config(std::move(config)));
    EXPECT_TRUE(session.ok());
    EXPECT_TRUE((*session)->lane_queue());
    (*session)->tool_executor()->register_dynamic_tool(echo);
    return *session;
  }

  // A session whose `lane` runs in `mode` (with `tweak` applied to the settings) and a model that
  // calls echo once with `text`, then answers `answer`.
  std::shared_ptr<AgentSession> open_for_one_call(
      SessionLane lane, TaskHandlerMode mode, const std::string& text, const std::string& answer,
      const std::function<void(SessionQueueConfig&)>& tweak = {}) {
    SessionQueueConfig config = SessionQueueConfig::make_default();
    config.lane_handlers[lane] = {mode, 30000};
    if (tweak) tweak(config);
    auto session = open(config);
    EXPECT_TRUE(server
                    .add_reply(reply_with(json::array({tool_use("t1", "echo", {{"text", text}})}),
                                          "tool_use"))
                    .ok());
    EXPECT_TRUE(server.add_reply(text_reply(answer)).ok());
    return session;
  }

  // Streams `prompt`, handing every event to `on_event` (which may act on the session), and
  // returns the events once the stream has closed.
  std::vector<AgentEvent> stream(AgentSession& session, const std::string& prompt,
                                 const std::function<void(const AgentEvent&)>& on_event = {}) {
    auto s = session.stream(prompt);
    std::vector<AgentEvent> events;
    while (true) {
      auto got =
          s.events.recv(platform::CancellationToken::none(), platform::deadline_after(kLong));
      if (!got.ok()) {
        EXPECT_EQ(got.status, platform::RecvStatus::kClosed);
        break;
      }
      if (on_event) on_event(*got.value);
      events.push_back(std::move(*got.value));
    }
    EXPECT_TRUE(s.done.join().ok());
    return events;
  }

  // The tool_result blocks of the last request, by tool_use id.
  std::map<std::string, json> tool_results() {
    const json body = json::parse(server.requests().back().body);
    std::map<std::string, json> out;
    for (const json& m : body.at("messages")) {
      if (!m.at("content").is_array()) continue;
      for (const json& block : m.at("content")) {
        if (block.value("type", "") == "tool_result") out[block.at("tool_use_id")] = block;
      }
    }
    return out;
  }

  ScriptedProviderServer server;
  TempDir ws;
  std::shared_ptr<EchoTool> echo = std::make_shared<EchoTool>();
};

std::string result_text(const json& block) {
  const json& content = block.at("content");
  if (content.is_string()) return content;
  std::string out;
  for (const json& item : content) out += item.value("text", "");
  return out;
}

TEST_F(SessionQueue, ToolCallsGoToTheirLanesAndTheHostAnswersExternalOnesById) {
  SessionQueueConfig config = SessionQueueConfig::make_default();
  config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 30000};
  auto session = open(config);
  ASSERT_TRUE(server
                  .add_reply(reply_with(json::array({tool_use("t1", "ls", {{"path", "src"}}),
                                                     tool_use("t2", "echo", {{"text", "hi"}})}),
                                        "tool_use"))
                  .ok());
  ASSERT_TRUE(server.add_reply(text_reply("Done.")).ok());

  std::vector<core::queue::ExternalTask> seen;
  auto events = stream(*session, "look around", [&](const AgentEvent& e) {
    const auto* pending = e.as<AgentEvent::ExternalTaskPending>();
    if (!pending) return;
    seen = session->pending_external_tasks();
    EXPECT_EQ(session->queue_stats().external_pending, 1u);
    EXPECT_TRUE(session->complete_external_task(
        pending->task_id, {true, json{{"output", "src/main.cpp"}, {"exit_code", 0}}, {}}));
    EXPECT_FALSE(session->complete_external_task(pending->task_id, {true, {}, {}}));
  });

  // Only the read-only call went to the host; the other ran inside.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].command_type, "ls");
  EXPECT_EQ(seen[0].lane, SessionLane::Query);
  EXPECT_EQ(seen[0].payload.get(), (json{{"path", "src"}}));
  EXPECT_EQ(seen[0].task_id, seen[0].session_id + "-1");
  EXPECT_NE(seen[0].session_id, session->session_id());
  EXPECT_EQ(echo->runs, 1);
  // The queue's notices come through their own forwarder, so they are in order among themselves
  // and the loop's tool ends among themselves, but not fixed beside each other.
  std::vector<std::string> notices;
  std::vector<std::string> ends;
  for (const AgentEvent& e : events) {
    if (e.as<AgentEvent::ExternalTaskPending>()) notices.push_back("pending");
    if (e.as<AgentEvent::ExternalTaskCompleted>()) notices.push_back("completed");
    if (const auto* end = e.as<AgentEvent::ToolEnd>())
      ends.push_back(end->name + ":" + end->output);
  }
  EXPECT_EQ(notices, (std::vector<std::string>{"pending", "completed"}));
  EXPECT_EQ(ends, (std::vector<std::string>{"ls:src/main.cpp", "echo:echo: hi"}));
  auto results = tool_results();
  EXPECT_EQ(result_text(results.at("t1")), "src/main.cpp");
  EXPECT_EQ(result_text(results.at("t2")), "echo: hi");
  EXPECT_TRUE(session->pending_external_tasks().empty());
}

TEST_F(SessionQueue, AHostsRefusalIsTheCallsResultAndTheToolNeverRunsInside) {
  auto session =
      open_for_one_call(SessionLane::Execute, TaskHandlerMode::External, "x", "Understood.",
                        [](SessionQueueConfig& c) { c.enable_dlq = true; });

  int refusals = 0;
  stream(*session, "write it", [&](const AgentEvent& e) {
    if (const auto* pending = e.as<AgentEvent::ExternalTaskPending>()) {
      // A refusal is the host's answer: the task is not handed out again.
      EXPECT_TRUE(session->complete_external_task(pending->task_id,
                                                  {false, {}, std::string("denied by the host")}));
      ++refusals;
    }
  });
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(echo->runs, 0);
  const json result = tool_results().at("t1");
  EXPECT_TRUE(result.value("is_error", false));
  EXPECT_NE(result_text(result).find("Command execution error: denied by the host"),
            std::string::npos)
      << result.dump();
  auto letters = json::parse(platform::json::to_text(session->dead_letters()));
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].at("command_type"), "echo");
  EXPECT_EQ(letters[0].at("lane_id"), "skill");
  EXPECT_EQ(letters[0].at("error"), "Command execution error: denied by the host");
  EXPECT_EQ(letters[0].at("attempts"), 1);
  EXPECT_TRUE(letters[0].at("failed_at").get<std::string>().ends_with("Z"));
}

// A tool call that passes its lane's time-out has had effects already: it is not run again (by
// the lane's retries or in place of the queue), and the model is not invited to repeat it.
TEST_F(SessionQueue, AToolCallThatTimesOutInItsLaneRanOnce) {
  SessionQueueConfig config = SessionQueueConfig::make_default();
  config.default_timeout_ms = 300;
  config.enable_dlq = true;
  config.enable_metrics = true;
  auto session = open(config);
  ASSERT_TRUE(
      server
          .add_reply(reply_with(
              json::array({tool_use("t1", "bash", {{"command", "echo run >> runs.txt; sleep 1"}})}),
              "tool_use"))
          .ok());
  ASSERT_TRUE(server.add_reply(text_reply("It timed out.")).ok());
  const auto started = std::chrono::steady_clock::now();
  auto sent = session->send("append a line");
  ASSERT_TRUE(sent.ok()) << sent.error().display();
  EXPECT_EQ(sent->text, "It timed out.");
  // One time-out and no back-off: well under what a retry (100 ms, then 300 ms more) would add.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // A run started behind the caller's back would be the queue's: once the queue has shut down,
  // every run it started has returned, and none starts after. A retry still waiting for its turn
  // is dropped by the shutdown, so the count of retries says there was none.
  ASSERT_TRUE(session->lane_queue()->shutdown(platform::deadline_after(kLong)).ok());
  const json m = json::parse(platform::json::to_text(*session->queue_metrics()));
  EXPECT_EQ(m.at("counters").value("queue.commands.retried", 0), 0) << m.dump();
  std::ifstream runs(ws.path() / "runs.txt");
  const std::string lines((std::istreambuf_iterator<char>(runs)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lines, "run\n");
  const json result = tool_results().at("t1");
  EXPECT_TRUE(result.value("is_error", false));
  EXPECT_EQ(result_text(result), "Tool execution error: Tool 'bash' timed out after 300ms")
      << result.dump();
  auto letters = json::parse(platform::json::to_text(session->dead_letters()));
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].at("attempts"), 1);
}

TEST_F(SessionQueue, HybridLanesAnnounceCallsAndRunThemInside) {
  auto session = open_for_one_call(SessionLane::Execute, TaskHandlerMode::Hybrid, "y", "Fine.",
                                   [](SessionQueueConfig& c) { c.enable_metrics = true; });

  std::vector<std::string> order;
  stream(*session, "go", [&](const AgentEvent& e) {
    if (const auto* p = e.as<AgentEvent::ExternalTaskPending>()) {
      order.push_back("pending");
      EXPECT_FALSE(session->complete_external_task(p->task_id, {true, {}, {}}));
    }
    if (const auto* c = e.as<AgentEvent::ExternalTaskCompleted>()) {
      order.push_back(c->success ? "completed" : "failed");
    }
    if (e.as<AgentEvent::ToolEnd>()) order.push_back("tool_end");
  });
  // The queue's notices reach the stream through their own forwarder, so only their order among
  // themselves is fixed, not where they fall beside the loop's own tool_end.
  std::vector<std::string> notices;
  std::ranges::copy_if(order, std::back_inserter(notices),
                       [](const std::string& s) { return s != "tool_end"; });
  EXPECT_EQ(notices, (std::vector<std::string>{"pending", "completed"}));
  EXPECT_EQ(std::ranges::count(order, "tool_end"), 1);
  EXPECT_EQ(echo->runs, 1);

  // A lane frees a command's slot before it hands the result back, so the turn's end finds it idle.
  const json stats = json::parse(platform::json::to_text(session->queue_stats()));
  EXPECT_EQ(stats.at("lanes").at("Execute").at("handler_mode"), "Hybrid");
  EXPECT_EQ(stats.at("lanes").at("Query").at("handler_mode"), "Internal");
  EXPECT_EQ(stats.at("total_active"), 0);
  auto metrics = session->queue_metrics();
  ASSERT_TRUE(metrics);
  const json m = json::parse(platform::json::to_text(*metrics));
  EXPECT_EQ(m.at("counters").at("queue.commands.completed"), 1);
  EXPECT_EQ(m.at("histograms").at("queue.command.duration_ms").at("count"), 1);
  EXPECT_TRUE(m.at("gauges").is_object());
}

// A tool that ends quickly runs on the run's own thread when its lane is idle, as it would without
// a queue; the lane still counts it, and a Hybrid lane still announces it.
TEST_F(SessionQueue, AQuickToolRunsOnTheRunsThreadWhenItsLaneIsIdle) {
  struct Case {
    TaskHandlerMode mode;
    bool quick;
    bool on_the_runs_thread;
  } cases[] = {{TaskHandlerMode::Internal, true, true},
               {TaskHandlerMode::Hybrid, true, true},
               {TaskHandlerMode::Internal, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(core::queue::handler_mode_name(c.mode)) +
                 (c.quick ? ", quick" : ", not quick"));
    echo = std::make_shared<EchoTool>();
    echo->quick = c.quick;
    auto session = open_for_one_call(SessionLane::Execute, c.mode, "q", "Done.",
                                     [](SessionQueueConfig& q) { q.enable_metrics = true; });
    auto result = session->send("go");
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->text, "Done.");
    EXPECT_EQ(echo->runs, 1);
    EXPECT_EQ(echo->ran_on.load() == std::this_thread::get_id(), c.on_the_runs_thread);
    EXPECT_EQ(result_text(tool_results().at("t1")), "echo: q");
    const json m = json::parse(platform::json::to_text(*session->queue_metrics()));
    EXPECT_EQ(m.at("counters").at("queue.commands.completed"), 1);
  }
}

// The queue's notices travel beside the loop's own events; the run passes every one of them on
// before its end event, so a reader that stops at the end sees them all, each once. Many short
// runs on one session, while the other threads of the machine are busy, give the race its chances.
TEST_F(SessionQueue, EveryQueueNoticeArrivesOnceAndBeforeTheEnd) {
  SessionQueueConfig config = SessionQueueConfig::make_default();
  config.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::Hybrid, 30000};
  auto session = open(config);
  constexpr int kRuns = 300;
  for (int run = 0; run < kRuns; ++run) {
    const std::string n = std::to_string(run);
    ASSERT_TRUE(server
                    .add_reply(reply_with(
                        json::array({tool_use(std::string("t").append(n), "echo", {{"text", n}})}),
                        "tool_use"))
                    .ok());
    ASSERT_TRUE(server.add_reply(text_reply(std::string("run ").append(n))).ok());
    std::vector<std::string> order;
    for (const AgentEvent& e : stream(*session, "go")) {
      if (e.as<AgentEvent::ExternalTaskPending>()) order.push_back("pending");
      if (e.as<AgentEvent::ExternalTaskCompleted>()) order.push_back("completed");
      if (e.as<AgentEvent::AgentEnd>()) order.push_back("end");
    }
    ASSERT_EQ(order, (std::vector<std::string>{"pending", "completed", "end"})) << "run " << run;
  }
  EXPECT_EQ(echo->runs, kRuns);
}

TEST_F(SessionQueue, CancellingTheRunGivesUpTheHostsTaskAndTheNextSendWorks) {
  auto session =
      open_for_one_call(SessionLane::Execute, TaskHandlerMode::External, "z", "After the cancel.",
                        [](SessionQueueConfig& c) { c.enable_dlq = true; });

  std::string task_id;
  std::chrono::steady_clock::time_point cancelled_at;
  stream(*session, "wait for the host", [&](const AgentEvent& e) {
    if (const auto* pending = e.as<AgentEvent::ExternalTaskPending>()) {
      task_id = pending->task_id;
      cancelled_at = std::chrono::steady_clock::now();
      EXPECT_TRUE(session->cancel());
    }
  });
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(3));
  ASSERT_FALSE(task_id.empty());
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (!session->pending_external_tasks().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(session->pending_external_tasks().empty());
  EXPECT_FALSE(session->complete_external_task(task_id, {true, json{{"output", "late"}}, {}}));
  EXPECT_EQ(echo->runs, 0);
  EXPECT_TRUE(session->dead_letters().empty());  // given up, not failed

  auto next = session->send("and now?");
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(next->text, "After the cancel.");
}

TEST_F(SessionQueue, HostCommandsNeedAQueue) {
  auto agent = Agent::create(
      "default_model = \"anthropic/m\"\nproviders {\n  name = "
      "\"anthropic\"\n  api_key = \"sk-test\"\n  base_url = \"" +
      server.url() + "/v1\"\n  models { id = \"m\" }\n}\n");
  ASSERT_TRUE(agent.ok());
  auto plain = (*agent)->session(ws.path().string());
  ASSERT_TRUE(plain.ok());
  auto refused = (*plain)->submit_batch(SessionLane::Control, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "No queue configured on this session");
  (*plain)->set_lane_handler(SessionLane::Query, {TaskHandlerMode::External, 1});
  EXPECT_EQ((*plain)->queue_stats(), core::queue::SessionQueueStats{});
  EXPECT_FALSE((*plain)->complete_external_task("x-1", {true, {}, {}}));
  EXPECT_FALSE((*plain)->queue_metrics());

  auto session = open(SessionQueueConfig::make_default());
  auto empty = session->submit_batch(SessionLane::Control, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// A host command waiting for the host itself, as the side question's model sees it.
class HostCommand final : public core::queue::SessionCommand {
 public:
  platform::Result<platform::json::Value> execute(const platform::CancellationToken&) override {
    return platform::json::Value(json(nullptr));
  }
  std::string_view command_type() const override { return "deploy"; }
  platform::json::Value payload() const override { return json{{"env", "staging"}}; }
};

TEST_F(SessionQueue, SideQuestionsSeeTheQueueAndTheTasksWaitingForTheHost) {
  SessionQueueConfig config = SessionQueueConfig::make_default();
  config.lane_handlers[SessionLane::Control] = {TaskHandlerMode::External, 60000};
  auto session = open(config);
  EXPECT_EQ(session->build_btw_runtime_context(), "");  // a queue with nothing to report

  auto submitted = session->submit(SessionLane::Control, std::make_shared<HostCommand>());
  ASSERT_TRUE(submitted.ok());
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (session->pending_external_tasks().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  const std::string context = session->build_btw_runtime_context();
  EXPECT_EQ(context.rfind("[session queue]\nactive=1, pending=0, external_pending=1\n"
                          "- Control: active=1, pending=0, handler=External\n\n"
                          "[pending external tasks]\n- deploy Control remaining=",
                          0),
            0u)
      << context;
  EXPECT_TRUE(context.ends_with("ms {\"env\":\"staging\"}")) << context;

  const std::string id = session->pending_external_tasks().at(0).task_id;
  EXPECT_TRUE(session->complete_external_task(id, {true, json{{"deployed", true}}, {}}));
  auto got = submitted->recv(platform::CancellationToken::none(), platform::deadline_after(kLong));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value->ok());
  EXPECT_EQ((*got.value)->get(), (json{{"deployed", true}}));
}

}  // namespace
}  // namespace kelvra::testing
