// The run_team tool against the in-process scripted client: every member turn is a child agent
// run of its own, played from one script in the order the team loop asks.
#include "core/agent_tools/task/run_team_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_teams/runner.hpp"
#include "core/events/agent_event.hpp"
#include "core/permissions/policy.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "testing/scripted_llm_client.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::task {
namespace {

using agent::AgentEvent;
using nlohmann::json;
using testing::ScriptedLlmClient;

// Builds the plan a lead is expected to send: {"a","b"} gives {"tasks":["a","b"]}, and an empty
// list gives {"tasks":[]}.
std::string tasks_reply(const std::vector<std::string>& tasks) {
  return json{{"tasks", tasks}}.dump();
}

// Puts the tool on top of a real TaskExecutor, with only the model scripted. Tests queue replies
// on llm, call run, then look at the recorded requests, the published events and the workspace
// directory.
class RunTeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The receiver exists before any run starts and is read only afterwards, so the events of a
    // run wait in the channel until published_types drains them.
    auto [tx, rx] = platform::broadcast<AgentEvent>(1024);
    events_tx = std::make_shared<platform::BroadcastSender<AgentEvent>>(std::move(tx));
    events_rx = std::move(rx);
    // The session allows everything but bash.
    session_policy = std::make_shared<permissions::PermissionPolicy>(
        permissions::PermissionPolicy::permissive());
    // Starting from the permissive policy means that a refusal of bash seen in a test comes from
    // this rule.
    session_policy->deny_all({"bash"});
    TaskExecutor::Parts parts;
    parts.workspace = dir.path();
    parts.agent_registry = subagent::AgentRegistry::create();
    parts.llm_client = llm;
    parts.limits.permission_checker = session_policy;
    tool = std::make_shared<RunTeamTool>(std::make_shared<TaskExecutor>(std::move(parts)));
  }

  // Each call gets a new context, but all of them publish to the same channel. The default token
  // is one that nobody cancels.
  platform::Result<ToolOutput> run(const json& args, platform::CancellationToken cancel = {}) {
    ToolContext ctx = ToolContext::make(dir.path());
    ctx.agent_event_tx = events_tx;
    return tool->execute(args, ctx, cancel);
  }

  // Drains the channel and keeps only the events that frame a delegated task, in order. What it
  // reads is gone, so a second call reports only what was published since.
  std::vector<std::string> published_types() {
    std::vector<std::string> out;
    while (true) {
      auto got = events_rx.try_recv();
      if (got.status != platform::RecvStatus::kValue) return out;
      const std::string type(got.value->type());
      if (type == "subagent_start" || type == "subagent_end") out.push_back(type);
    }
  }

  // Declared first and so destroyed last, after the tool that has it as workspace.
  testing::TempDir dir;
  // Shared with the executor, so replies pushed by a test after SetUp still reach the member runs.
  std::shared_ptr<ScriptedLlmClient> llm = std::make_shared<ScriptedLlmClient>();
  std::shared_ptr<permissions::PermissionPolicy> session_policy;
  std::shared_ptr<RunTeamTool> tool;
  AgentEventSender events_tx;
  platform::BroadcastReceiver<AgentEvent> events_rx;
};

TEST(RunTeamParams, ReadsTheArgumentsModelsSend) {
  struct Case {
    json args;
    bool ok;
    RunTeamParams want;
  };
  // The cases pin the edges of both shapes. In an object, a null max_steps counts as absent and an
  // unknown key is ignored, but a wrong type or a negative step count fails. An array must give
  // all five settings in order, so two elements are refused.
  const std::vector<Case> cases = {
      {{{"goal", "g"}}, true, {"g", "general", "general", "general", std::nullopt}},
      {{{"goal", "g"}, {"worker_agent", "explore"}, {"max_steps", nullptr}, {"extra", 1}},
       true,
       {"g", "general", "explore", "general", std::nullopt}},
      {json::array({"g", "plan", "explore", "general", 6}),
       true,
       {"g", "plan", "explore", "general", 6}},
      {json::object(), false, {}},
      {{{"goal", 5}}, false, {}},
      {{{"goal", "g"}, {"lead_agent", true}}, false, {}},
      {{{"goal", "g"}, {"max_steps", -1}}, false, {}},
      {json::array({"g", "plan"}), false, {}},
      {"just a goal", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto got = RunTeamParams::from_json(c.args);
    ASSERT_EQ(got.ok(), c.ok);
    // A refused case has no value to read; its expected params are only a filler.
    if (!c.ok) continue;
    EXPECT_EQ(got->goal, c.want.goal);
    EXPECT_EQ(got->lead_agent, c.want.lead_agent);
    EXPECT_EQ(got->worker_agent, c.want.worker_agent);
    EXPECT_EQ(got->reviewer_agent, c.want.reviewer_agent);
    EXPECT_EQ(got->max_steps, c.want.max_steps);
  }
}

TEST(RunTeamTool, DescribesItself) {
  // A null executor is enough here, because the name, description and schema don't use it.
  RunTeamTool tool(nullptr);
  EXPECT_EQ(tool.name(), "run_team");
  // The size is in bytes, so each arrow counts as three. Any edit of the description text has to
  // update this number.
  EXPECT_EQ(tool.description().size(), 339u);
  EXPECT_NE(tool.description().find("Lead\xE2\x86\x92Worker\xE2\x86\x92Reviewer"),
            std::string::npos);
  const json schema = *tool.parameters();
  EXPECT_EQ(schema["required"], json::array({"goal"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["worker_agent"]["default"], "general");
  // No default is advertised because leaving max_steps out means that no value is set, which
  // differs from any number.
  EXPECT_FALSE(schema["properties"]["max_steps"].contains("default"));
  EXPECT_EQ(schema["examples"][0]["max_steps"], 6);
  // Keys are written in ascending order.
  EXPECT_EQ(schema.dump().rfind("{\"additionalProperties\":false,\"examples\":", 0), 0u);
}

// Covers the three forms of a report entry: "first" has a result, "second" has none and gets the
// placeholder, and "third" was rejected, so its result "poor" is left out.
TEST(RunTeamTool, ReportsDoneTasksBeforeRejectedOnes) {
  agent_teams::TeamRunResult result;
  agent_teams::TeamTask a;
  a.description = "first";
  a.result = "fine";
  agent_teams::TeamTask b;
  b.description = "second";
  agent_teams::TeamTask c;
  c.description = "third";
  c.result = "poor";
  result.done_tasks = {a, b};
  result.rejected_tasks = {c};
  result.rounds = 10;
  EXPECT_EQ(team_report(result),
            "Team run complete. Done: 2, Rejected: 1, Rounds: 10\n\n"
            "[DONE] first\n  Result: fine\n\n"
            "[DONE] second\n  Result: (no result)\n\n"
            "[REJECTED] third\n\n");
  // A default-constructed result still gives the header line, with zeros.
  EXPECT_EQ(team_report({}), "Team run complete. Done: 0, Rejected: 0, Rounds: 0\n\n");
}

TEST_F(RunTeamTest, ALeadWorkerAndReviewerCarryOutTheGoal) {
  // The replies are used up in call order: the plan, both worker turns, then both reviews. The
  // "Plan: " prefix checks that the lead's JSON is found behind leading prose.
  llm->push_reply(ScriptedLlmClient::text("Plan: " + tasks_reply({"write a", "write b"})));
  llm->push_reply(ScriptedLlmClient::text("a written"));
  llm->push_reply(ScriptedLlmClient::text("b written"));
  llm->push_reply(ScriptedLlmClient::text("APPROVED: good"));
  llm->push_reply(ScriptedLlmClient::text("APPROVED: also good"));
  auto out = run({{"goal", "write two files"}});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->content,
            "Team run complete. Done: 2, Rejected: 0, Rounds: 0\n\n"
            "[DONE] write a\n  Result: a written\n\n"
            "[DONE] write b\n  Result: b written\n\n");
  const auto requests = llm->requests();
  // One lead turn, two worker turns and two reviews make five requests.
  ASSERT_EQ(requests.size(), 5u);
  // Every member turn starts from an empty history with its one prompt.
  EXPECT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[0].messages[0].text(), agent_teams::lead_prompt("write two files"));
  EXPECT_EQ(requests[1].messages[0].text(), "write a");
  // Index 3 is the first review: requests 1 and 2 were the two workers, so reviewing starts after
  // both tasks have been worked on.
  EXPECT_EQ(requests[3].messages[0].text(), agent_teams::reviewer_prompt("write a", "a written"));
  // Each turn is framed by its own delegated-task events.
  std::vector<std::string> framed;
  // Strict start and end pairs also show that the five turns did not overlap; two turns running at
  // once could put two starts in a row.
  for (int i = 0; i < 5; ++i) {
    framed.push_back("subagent_start");
    framed.push_back("subagent_end");
  }
  EXPECT_EQ(published_types(), framed);
}

TEST_F(RunTeamTest, MembersAreBoundByTheSessionsPermissions) {
  llm->push_reply(ScriptedLlmClient::text(tasks_reply({"clean up"})));
  // The worker tries a tool the session denies and one its agent type would ask about.
  llm->push_reply(ScriptedLlmClient::tool_uses(
      {{"t1", "bash", json{{"command", "touch made-by-bash"}}},
       {"t2", "patch", json{{"file_path", "x.txt"}, {"diff", "@@ -0,0 +1 @@\n+x\n"}}}}));
  llm->push_reply(ScriptedLlmClient::text("could not"));
  llm->push_reply(ScriptedLlmClient::text("APPROVED"));
  auto out = run({{"goal", "tidy"}});
  ASSERT_TRUE(out.ok()) << out.error().display();
  const auto requests = llm->requests();
  // The worker accounts for two of the four requests: one that asks for the tools and one that
  // carries their results. The latter is index 2, where the refusals must show up.
  ASSERT_EQ(requests.size(), 4u);
  const std::string seen = llm::messages_to_json(requests[2].messages);
  EXPECT_NE(seen.find("Tool 'bash' is blocked by permission policy"), std::string::npos) << seen;
  // Bash is refused by the session's deny rule, whereas patch would need a confirmation that
  // nobody here can give. The worker sees a different text for each.
  EXPECT_NE(seen.find("Tool 'patch' requires confirmation"), std::string::npos) << seen;
  // The messages alone would not prove that nothing ran, so the effects of both tools are checked
  // as well.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "made-by-bash"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.txt"));
}

TEST_F(RunTeamTest, FailuresOfTheCallCarryTheirCause) {
  auto bad = run({{"lead_agent", "general"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid run_team parameters");
  // message() gives only the outermost context, while display() adds the causes, and the missing
  // field is named in a cause.
  EXPECT_NE(bad.error().display().find("goal"), std::string::npos);

  auto unknown = run({{"goal", "g"}, {"lead_agent", "nobody"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Team run failed");
  EXPECT_EQ(unknown.error().display(),
            "Team run failed: Team lead failed: Unknown agent type: 'nobody'");

  llm->push_reply(ScriptedLlmClient::text("not json at all"));
  auto unusable = run({{"goal", "g"}});
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error().display(),
            "Team run failed: lead response contains no JSON object: not json at all");
  // The count spans all three calls so far: the bad arguments and the unknown lead failed without
  // a model request, and only the unreadable plan used one.
  EXPECT_EQ(llm->call_count(), 1u);

  // The lead's model call fails with a JSON error body: that is the cause, not a plan to read.
  const std::string refusal =
      R"(Anthropic API error at http://x/v1/messages (400): {"type":"error","error":{}})";
  // Every request the lead's run makes (streamed, the fallback, the retry) is refused.
  for (int i = 0; i < 4; ++i) {
    ScriptedLlmClient::Step refused = ScriptedLlmClient::fail(refusal);
    refused.stream_fault = ScriptedLlmClient::StreamFault::kSetupFails;
    llm->push(std::move(refused));
  }
  auto lead_down = run({{"goal", "g"}});
  ASSERT_FALSE(lead_down.ok());
  // An rfind from position 0 that returns 0 is a prefix check. The prefix shows each layer that
  // added context, from the tool down to the child task.
  EXPECT_EQ(
      lead_down.error().display().rfind("Team run failed: Team lead failed: Task failed: ", 0), 0u)
      << lead_down.error().display();
  EXPECT_NE(lead_down.error().display().find(refusal), std::string::npos);
}

TEST_F(RunTeamTest, AnEmptyTaskListAndAnUnknownWorkerStillEndInAReport) {
  // Only the lead's reply is queued, since an empty plan leaves nothing to work on or review.
  llm->push_reply(ScriptedLlmClient::text(tasks_reply({})));
  auto empty = run({{"goal", "nothing"}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->content, "Team run complete. Done: 0, Rejected: 0, Rounds: 0\n\n");

  llm->push_reply(ScriptedLlmClient::text(tasks_reply({"do it"})));
  llm->push_reply(ScriptedLlmClient::text("APPROVED"));
  // An unknown lead ends the run, but an unknown worker does not: the error becomes the task's
  // result and goes to the reviewer, whose approval makes it a done task.
  auto unknown = run({{"goal", "g"}, {"worker_agent", "nobody"}});
  ASSERT_TRUE(unknown.ok()) << unknown.error().display();
  EXPECT_EQ(unknown->content,
            "Team run complete. Done: 1, Rejected: 0, Rounds: 0\n\n"
            "[DONE] do it\n  Result: execution error: Unknown agent type: 'nobody'\n\n");
  const auto requests = llm->requests();
  // The client recorded both calls: one request for the empty plan, then the lead and the reviewer
  // of this one. The worker failed before it reached the model, so index 2 is the review.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].messages[0].text(),
            agent_teams::reviewer_prompt("do it", "execution error: Unknown agent type: 'nobody'"));
}

TEST_F(RunTeamTest, ACancelEndsEveryMemberPromptly) {
  llm->push_reply(ScriptedLlmClient::text(tasks_reply({"long job", "another"})));
  // The worker's request gets no answer, so only the cancel can end the turn.
  llm->push(ScriptedLlmClient::hang());
  platform::CancellationToken cancel;
  // run blocks until the team is finished, so it needs its own task while the test cancels from
  // here.
  auto call = platform::spawn([&] { return run({{"goal", "g"}}, cancel); });
  // The second call is the worker's. Cancelling earlier could hit the lead's turn and test another
  // path.
  ASSERT_TRUE(llm->wait_for_calls(2, platform::deadline_after(std::chrono::seconds(10))));
  const auto start = std::chrono::steady_clock::now();
  cancel.cancel();
  auto out = call.join();
  // The clock stops after join, so the limit covers the unwinding of the whole call and not just
  // the cancel signal.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "Team run failed: team run cancelled");
  // The kind has to survive the wrapping by the member, the runner and the tool, so that callers
  // can tell a cancel from a failure without reading the text.
  EXPECT_EQ(out.error().kind(), platform::ErrorKind::kCancelled);
  // The worker's child run has ended too: its task is framed to the end, and nothing else ran.
  EXPECT_EQ(published_types(), (std::vector<std::string>{"subagent_start", "subagent_end",
                                                         "subagent_start", "subagent_end"}));
  // The plan held two tasks; the count shows that "another" never reached the model.
  EXPECT_EQ(llm->call_count(), 2u);
}

}  // namespace
}  // namespace kelvra::core::tools::task
