// Agent teams whose members are sessions of one agent, against the scripted provider on
// 127.0.0.1: each member prompt is one send of that member's session.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_api/agent.hpp"
#include "core/agent_api/team_member.hpp"
#include "core/agent_teams/runner.hpp"
#include "core/subagent/agent_definition.hpp"
#include "platform/runtime.hpp"
#include "testing/provider_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::testing {
namespace {

using core::agent_api::Agent;
using namespace core::agent_teams;  // NOLINT(google-build-using-namespace): the vocabulary here
using nlohmann::json;

// The text of the last user message of a recorded request.
std::string last_user_text(const RecordedRequest& request) {
  const json body = json::parse(request.body);
  const json& last = body.at("messages").back();
  if (last.at("content").is_string()) return last.at("content").get<std::string>();
  std::string text;
  for (const json& block : last.at("content")) text += block.value("text", "");
  return text;
}

// An agent whose default model is the scripted server's.
core::error::CodeResult<std::shared_ptr<Agent>> agent_of(const ScriptedProviderServer& server) {
  return Agent::create(
      "default_model = \"anthropic/m\"\nproviders {\n  name = \"anthropic\"\n"
      "  api_key = \"sk-test\"\n  base_url = \"" +
      server.url() + "/v1\"\n  models { id = \"m\" }\n}\n");
}

TEST(TeamSessions, MembersBoundToSessionsRunTasksAsPromptsAndRememberThem) {
  ScriptedProviderServer server;
  ASSERT_TRUE(server.start().ok());
  TempDir ws;
  auto agent = agent_of(server);
  ASSERT_TRUE(agent.ok()) << agent.error().display();

  TeamConfig config;
  config.poll_interval_ms = 1;
  TeamRunner runner = TeamRunner::with_agent(
      *AgentTeam::create("crew", config), core::agent_api::member_session_opener(*agent),
      ws.path().string(), core::subagent::AgentRegistry::create());
  ASSERT_TRUE(runner.add_lead("plan").ok());
  ASSERT_TRUE(runner.add_worker("general").ok());
  ASSERT_TRUE(runner.add_reviewer("general", TeamMemberOptions{{}, {}, {}, 3}).ok());

  // A task that looks like a slash command is still work for the model.
  ASSERT_TRUE(server.add_reply(text_reply(json{{"tasks", {"/help", "explain"}}}.dump())).ok());
  ASSERT_TRUE(server.add_reply(text_reply("helped")).ok());
  ASSERT_TRUE(server.add_reply(text_reply("explained")).ok());
  ASSERT_TRUE(server.add_reply(text_reply("APPROVED")).ok());
  ASSERT_TRUE(server.add_reply(text_reply("APPROVED")).ok());
  auto result = runner.run_until_done("support users");
  ASSERT_TRUE(result.ok()) << result.error().display();
  ASSERT_EQ(result->done_tasks.size(), 2u);
  EXPECT_EQ(result->done_tasks[0].result, "helped");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(last_user_text(requests[0]), lead_prompt("support users"));
  EXPECT_EQ(last_user_text(requests[1]), "/help");
  // The worker's session keeps its history: the second task follows the first exchange.
  const json second = json::parse(requests[2].body);
  EXPECT_EQ(second.at("messages").size(), 3u);
  EXPECT_EQ(last_user_text(requests[2]), "explain");
  EXPECT_EQ(last_user_text(requests[3]), reviewer_prompt("/help", "helped"));
}

// A session of the scripted server's agent, for one member's prompts.
class MemberSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start().ok());
    auto agent = agent_of(server);
    ASSERT_TRUE(agent.ok());
    auto opened = (*agent)->session(ws.path().string());
    ASSERT_TRUE(opened.ok());
    session = *opened;
  }

  // Runs the member prompt "work", cancels it once `ready` returns, and says how long the
  // prompt took to end after that.
  std::pair<core::error::CodeResult<std::string>, std::chrono::steady_clock::duration>
  cancel_member_prompt(const std::function<void()>& ready) {
    core::agent_api::SessionMemberExecutor member(session);
    platform::CancellationToken cancel;
    auto call = platform::spawn([&] { return member.execute("work", cancel); });
    ready();
    const auto start = std::chrono::steady_clock::now();
    cancel.cancel();
    auto answer = call.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(answer.ok());  // the task's own join
    return {answer.ok() ? std::move(*answer) : core::error::CodeResult<std::string>(""), took};
  }

  ScriptedProviderServer server;
  TempDir ws;
  std::shared_ptr<core::agent_api::AgentSession> session;
};

TEST_F(MemberSession, ACancelledPromptEndsTheSessionsRun) {
  ASSERT_TRUE(server.add_reply(text_reply("too late", 10, 5, 10000)).ok());
  auto [answer, took] = cancel_member_prompt([&] {
    ASSERT_TRUE(server.wait_for_requests(1, platform::deadline_after(std::chrono::seconds(10))));
  });
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_FALSE(answer.ok());
}

TEST_F(MemberSession, APromptWaitingForTheBusySessionEndsWhenCancelled) {
  // Another send holds the session while the member's prompt waits its turn.
  ASSERT_TRUE(server.add_reply(text_reply("busy", 10, 5, 10000)).ok());
  auto busy = platform::spawn([&] { return session->send("hold"); });
  ASSERT_TRUE(server.wait_for_requests(1, platform::deadline_after(std::chrono::seconds(10))));
  auto [answer, took] = cancel_member_prompt([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the wait
  });
  EXPECT_LT(took, std::chrono::milliseconds(500));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().display(), "Operation cancelled by user");
  EXPECT_EQ(server.requests().size(), 1u);  // the member never reached the model
  EXPECT_TRUE(session->cancel());
  (void)busy.join();
}

}  // namespace
}  // namespace kelvra::testing
