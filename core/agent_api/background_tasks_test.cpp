// Background tasks of a session, end to end against the scripted provider on 127.0.0.1: their
// children do their work after the call that started them has answered and after the parent's
// run has ended, report it on the session's events, and end with the session's cancel and end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_api/agent.hpp"
#include "core/agent_tools/task/task_executor.hpp"
#include "platform/channel.hpp"
#include "platform/time.hpp"
#include "testing/provider_script.hpp"
#include "testing/provider_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::agent_api {
namespace {

namespace fs = std::filesystem;
using agent::AgentEvent;
using nlohmann::json;

constexpr size_t kChildren = 8;

class BackgroundTasks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start().ok()); }

  std::shared_ptr<AgentSession> open() {
    auto agent = Agent::create(testing::agent_config(server.url()));
    EXPECT_TRUE(agent.ok()) << agent.error().display();
    auto session = (*agent)->session(ws.path().string(), SessionOptions().with_permissive_policy());
    EXPECT_TRUE(session.ok());
    return *session;
  }

  // The parent's turn of `n` background tasks, then its answer; child i's turn writes
  // "out<i>.txt" and runs a short command, then answers. Each reply goes to the request it was
  // written for, whatever order the children's requests come in; the children's first replies
  // wait until released.
  void script(size_t n) {
    json calls = json::array();
    for (size_t i = 0; i < n; ++i) {
      calls.push_back({{"type", "tool_use"},
                       {"id", "toolu_parent_" + std::to_string(i)},
                       {"name", "task"},
                       {"input",
                        {{"agent", "general"},
                         {"description", "child " + std::to_string(i)},
                         {"prompt", "[child " + std::to_string(i) + "] write your file"},
                         {"permissive", true},
                         {"background", true}}}});
    }
    json parent = testing::tool_reply("unused", "task", json::object());
    parent["anthropic"]["content"] = std::move(calls);
    parent["match"] = "start them";
    json answer = testing::text_reply("started");
    answer["match"] = "toolu_parent_";
    ASSERT_TRUE(server.add_script(json::array({parent, answer})).ok());
    for (size_t i = 0; i < n; ++i) {
      const std::string tag = "toolu_child_" + std::to_string(i) + "_";
      json work = testing::tool_reply("unused", "write", json::object());
      work["anthropic"]["content"] = json::array(
          {{{"type", "tool_use"},
            {"id", tag + "w"},
            {"name", "write"},
            {"input", {{"file_path", "out" + std::to_string(i) + ".txt"}, {"content", "done"}}}},
           {{"type", "tool_use"},
            {"id", tag + "b"},
            {"name", "bash"},
            {"input", {{"command", "echo ran " + std::to_string(i)}}}}});
      work["match"] = "[child " + std::to_string(i) + "]";
      work["hold"] = true;
      json done = testing::text_reply("child done");
      done["match"] = tag;
      ASSERT_TRUE(server.add_script(json::array({work, done})).ok());
    }
  }

  testing::ScriptedProviderServer server;
  testing::TempDir ws;
};

TEST_F(BackgroundTasks, ChildrenDoTheirWorkAfterTheParentRunHasEnded) {
  auto session = open();
  auto events = session->tool_context().agent_event_tx->subscribe();
  script(kChildren);

  auto sent = session->send("start them");
  ASSERT_TRUE(sent.ok()) << sent.error().display();
  EXPECT_EQ(sent->text, "started");
  // The parent's run is over before any child has its model's answer: every call of the
  // children comes after it.
  server.release_replies();

  size_t ended = 0;
  const auto deadline = platform::deadline_after(std::chrono::seconds(20));
  while (ended < kChildren) {
    auto got = events.recv(platform::CancellationToken::none(), deadline);
    if (got.status == platform::RecvStatus::kLagged) continue;  // their progress, not their ends
    ASSERT_EQ(got.status, platform::RecvStatus::kValue) << ended << " children ended";
    if (const auto* end = got.value->as<AgentEvent::SubagentEnd>()) {
      EXPECT_TRUE(end->success) << end->output;
      EXPECT_EQ(end->output, "child done");
      ++ended;
    }
  }
  for (size_t i = 0; i < kChildren; ++i) {
    std::ifstream in(ws.path() / ("out" + std::to_string(i) + ".txt"));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "done") << i;
  }
  // What the children's tools answered, as their model read it.
  size_t answered = 0;
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.body.find("after the run ended"), std::string::npos) << request.body;
    answered += request.body.find("ran ") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(answered, kChildren);
  EXPECT_EQ(server.request_count(), 2 + 2 * kChildren);
}

TEST_F(BackgroundTasks, CancelEndsThemAndLaterOnesRun) {
  auto session = open();
  auto events = session->tool_context().agent_event_tx->subscribe();
  script(2);
  ASSERT_TRUE(session->send("start them").ok());
  ASSERT_TRUE(server.wait_for_requests(4, platform::deadline_after(std::chrono::seconds(10))));

  // No run is in progress; the session's work is its background tasks.
  EXPECT_TRUE(session->cancel());
  size_t ended = 0;
  const auto deadline = platform::deadline_after(std::chrono::seconds(10));
  while (ended < 2) {
    auto got = events.recv(platform::CancellationToken::none(), deadline);
    if (got.status == platform::RecvStatus::kLagged) continue;
    ASSERT_EQ(got.status, platform::RecvStatus::kValue);
    if (const auto* end = got.value->as<AgentEvent::SubagentEnd>()) {
      EXPECT_FALSE(end->success);
      ++ended;
    }
  }
  server.release_replies();
  EXPECT_FALSE(session->cancel());  // nothing left to cancel
  EXPECT_FALSE(fs::exists(ws.path() / "out0.txt"));

  // Background tasks started after the cancel run as before.
  ASSERT_TRUE(server.set_script(json::array()).ok());
  script(1);
  ASSERT_TRUE(session->send("start them").ok());
  const auto later = platform::deadline_after(std::chrono::seconds(10));
  for (;;) {
    auto got = events.recv(platform::CancellationToken::none(), later);
    if (got.status == platform::RecvStatus::kLagged) continue;
    ASSERT_EQ(got.status, platform::RecvStatus::kValue);
    if (const auto* end = got.value->as<AgentEvent::SubagentEnd>()) {
      EXPECT_TRUE(end->success) << end->output;
      break;
    }
  }
  EXPECT_TRUE(fs::exists(ws.path() / "out0.txt"));
}

}  // namespace
}  // namespace kelvra::core::agent_api
