// The team loop, driven by members whose answers the tests choose.
#include "core/agent_teams/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/subagent/agent_definition.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace kelvra::core::agent_teams {
namespace {

using error::CodeError;
using error::CodeResult;

// Built the same way as the runner's own errors, so display() gives back the bare text and the
// tests can compare whole messages.
CodeError failure(std::string text) {
  return CodeError::internal(platform::Error(std::move(text)));
}

// A member that answers with a function of its prompt and records what it was asked.
class Scripted : public AgentExecutor {
 public:
  using Fn =
      std::function<CodeResult<std::string>(std::string_view, const platform::CancellationToken&)>;
  explicit Scripted(Fn fn) : fn_(std::move(fn)) {}
  // `text` is captured by copy because the lambda lives on in `fn_` after this call, and several
  // workers may call it at once.
  static std::shared_ptr<Scripted> answering(std::string text) {
    return std::make_shared<Scripted>(
        [text](std::string_view, const platform::CancellationToken&) -> CodeResult<std::string> {
          return text;
        });
  }
  static std::shared_ptr<Scripted> failing(std::string text) {
    return std::make_shared<Scripted>(
        [text](std::string_view, const platform::CancellationToken&) -> CodeResult<std::string> {
          return failure(text);
        });
  }

  CodeResult<std::string> execute(std::string_view prompt,
                                  const platform::CancellationToken& cancel) override {
    {
      // The lock covers only the recording and is released before `fn_` runs. Two workers may
      // share one Scripted; if the lock were held during the answer they would take turns, and
      // WorkersRunConcurrently would see its workers one at a time.
      std::lock_guard lock(mu_);
      prompts_.emplace_back(prompt);
    }
    ++active;
    auto out = fn_(prompt, cancel);
    --active;
    return out;
  }
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }

  // How many answers are being worked on at this moment. The cancel test waits for it to reach 2
  // before cancelling, and expects 0 once the run has returned.
  std::atomic<int> active{0};

 private:
  Fn fn_;
  mutable std::mutex mu_;
  std::vector<std::string> prompts_;
};

// Goes through the JSON library so that special characters in a task are escaped; the task " \n "
// in the blank-task test needs this to arrive as a valid string.
std::string tasks_json(const std::vector<std::string>& tasks) {
  nlohmann::json doc = {{"tasks", tasks}};
  return doc.dump();
}

// The 1 ms poll keeps idle waiting short, which matters because the limit applies twice over: ten
// rounds of ten review passes sleep 90 times, nine in each round.
TeamConfig fast(uint64_t max_rounds = 10) {
  TeamConfig config;
  config.max_rounds = max_rounds;
  config.poll_interval_ms = 1;
  return config;
}

// A runner of a lead, `workers` workers and (unless null) a reviewer.
TeamRunner runner_of(TeamConfig config, std::shared_ptr<AgentExecutor> lead,
                     std::vector<std::shared_ptr<AgentExecutor>> workers,
                     std::shared_ptr<AgentExecutor> reviewer) {
  // The members have to be in the team before it moves into the runner, since bind_session refuses
  // an id the team does not know. Worker ids count from 1, so workers[0] is bound to "worker-1".
  AgentTeam team = *AgentTeam::create("crew", config);
  team.add_member("lead", TeamRole::kLead);
  for (size_t i = 0; i < workers.size(); ++i) {
    team.add_member("worker-" + std::to_string(i + 1), TeamRole::kWorker);
  }
  if (reviewer) team.add_member("reviewer", TeamRole::kReviewer);
  TeamRunner runner(std::move(team));
  EXPECT_TRUE(runner.bind_session("lead", std::move(lead)).ok());
  for (size_t i = 0; i < workers.size(); ++i) {
    EXPECT_TRUE(runner.bind_session("worker-" + std::to_string(i + 1), workers[i]).ok());
  }
  if (reviewer) {
    EXPECT_TRUE(runner.bind_session("reviewer", reviewer).ok());
  }
  return runner;
}

std::vector<std::string> descriptions(const std::vector<TeamTask>& tasks) {
  std::vector<std::string> out;
  for (const TeamTask& t : tasks) out.push_back(t.description);
  return out;
}

TEST(TeamPrompts, HaveTheirExactTextAndSubstituteInOrder) {
  // Filling a placeholder with its own name leaves the template as it was, so 363 here and 263
  // below are the lengths of the whole templates, and text added or lost anywhere in them shows
  // up.
  EXPECT_EQ(lead_prompt("{goal}").size(), 363u);
  const std::string lead = lead_prompt("ship it");
  EXPECT_EQ(lead.rfind("You are the lead agent in a team. Your goal is: ship it\n\n", 0), 0u);
  EXPECT_NE(lead.find("\n{{\"tasks\": [\"task description 1\", \"task description 2\", ...]}}\n"),
            std::string::npos);
  EXPECT_EQ(lead.back(), '\n');
  EXPECT_EQ(reviewer_prompt("{task}", "{result}").size(), 263u);
  // The task goes in first, so a "{result}" in it is filled as well.
  EXPECT_EQ(reviewer_prompt("fix {result}", "done")
                .rfind("Review the following completed task:\n\nTask: fix done\nResult: done\n", 0),
            0u);
}

TEST(TeamPrompts, AReviewApprovesOnlyWithoutAnEarlierRejection) {
  // The third and fourth replies hold both words and differ only in their order, which is what
  // decides. The lower-case "approved" fails because the search respects case, and the empty reply
  // because it holds neither word.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"APPROVED: fine", true},
      {"Looks good. APPROVED", true},
      {"APPROVED, though it was REJECTED before", true},
      {"REJECTED: not APPROVED", false},
      {"REJECTED: missing tests", false},
      {"approved", false},
      {"", false},
  };
  for (const auto& [reply, approves] : cases) EXPECT_EQ(review_approves(reply), approves) << reply;
}

TEST(ParseTaskList, ReadsTheLeadsReply) {
  struct Case {
    std::string reply;
    std::vector<std::string> tasks;
    std::string error;  // the failure's text, or its start when it ends with "*"
  };
  // The two "unclosed" rows get there differently: the first has no "}" at all, while in "} then
  // {" the last "}" comes before the first "{". The first row covers prose around the object and
  // an element that is not a string.
  const std::vector<Case> cases = {
      {"Here you go: {\"tasks\": [\"a\", 3, \"b\"]} Hope that helps.", {"a", "b"}, ""},
      {"{\"tasks\": []}", {}, ""},
      {"no json here", {}, "lead response contains no JSON object: no json here"},
      {"{\"tasks\": [", {}, "lead response JSON object is unclosed"},
      {"} then {", {}, "lead response JSON object is unclosed"},
      {"{\"other\": 1}", {}, "lead JSON response missing 'tasks' array"},
      {"{\"tasks\": \"a\"}", {}, "lead JSON response missing 'tasks' array"},
      {"{not json}", {}, "failed to parse lead JSON response: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = parse_task_list(c.reply);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, c.tasks);
      continue;
    }
    ASSERT_FALSE(got.ok());
    // What follows this prefix is the JSON library's own wording, so only the part the runner
    // writes is compared, with the star taken off.
    if (c.error.back() == '*') {
      EXPECT_EQ(got.error().display().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u);
    } else {
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

TEST(TeamRunner, RunsEndBeforePostingWhenTheLeadCannotGiveTasks) {
  {
    // No executor is bound here, and the run still fails for want of a lead, which shows that the
    // lead is looked for before any executor.
    AgentTeam team = *AgentTeam::create("crew", fast());
    team.add_member("w", TeamRole::kWorker);
    TeamRunner runner(std::move(team));
    EXPECT_EQ(runner.run_until_done("g").error().display(), "team has no Lead member");
  }
  {
    AgentTeam team = *AgentTeam::create("crew", fast());
    team.add_member("boss", TeamRole::kLead);
    TeamRunner runner(std::move(team));
    EXPECT_EQ(runner.run_until_done("g").error().display(),
              "no executor bound for lead member 'boss'");
  }
  // An executor that fails gets the "Team lead failed" prefix, while a reply that arrives but
  // holds no plan keeps the message of parse_task_list. Both end before the first post, so the
  // board stays empty.
  const std::vector<std::pair<std::shared_ptr<AgentExecutor>, std::string>> cases = {
      {Scripted::failing("model down"), "Team lead failed: model down"},
      {Scripted::answering("no tasks for you"),
       "lead response contains no JSON object: no tasks for you"},
  };
  for (const auto& [lead, error] : cases) {
    TeamRunner runner = runner_of(fast(), lead, {Scripted::answering("x")}, nullptr);
    auto result = runner.run_until_done("g");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), error);
    EXPECT_EQ(runner.team().task_board()->len(), 0u);
  }
}

TEST(TeamRunner, ApprovedWorkEndsAfterOneRoundWithoutExtraPasses) {
  auto lead = Scripted::answering(tasks_json({"one", "two", "three"}));
  auto worker = Scripted::answering("did it");
  auto reviewer = Scripted::answering("APPROVED: good");
  TeamRunner runner = runner_of(fast(), lead, {worker}, reviewer);
  auto result = runner.run_until_done("build");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(descriptions(result->done_tasks), (std::vector<std::string>{"one", "two", "three"}));
  for (const TeamTask& t : result->done_tasks) EXPECT_EQ(t.result, "did it");
  EXPECT_TRUE(result->rejected_tasks.empty());
  // The single pass approves all three tasks, nothing is left outstanding, and run_reviewer
  // returns before counting it. With no rejected task there is no second round either.
  EXPECT_EQ(result->rounds, 0u);
  EXPECT_EQ(lead->prompts(), (std::vector<std::string>{lead_prompt("build")}));
  // The worker gets each description as its whole prompt, a slash included.
  EXPECT_EQ(worker->prompts(), (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_EQ(reviewer->prompts().size(), 3u);
  EXPECT_EQ(reviewer->prompts()[0], reviewer_prompt("one", "did it"));
}

// A blank task is no work: it is not posted, so it is never run (it would fail as an empty
// prompt) and never reported done.
TEST(TeamRunner, BlankTasksOfTheLeadAreLeftOut) {
  // Only "one" survives: the first text is empty and the third trims to nothing. The board length
  // of 1 below shows that the other two were never posted, rather than posted and skipped by the
  // worker.
  auto lead = Scripted::answering(tasks_json({"", "one", " \n "}));
  auto worker = Scripted::answering("did it");
  auto reviewer = Scripted::answering("APPROVED: good");
  TeamRunner runner = runner_of(fast(), lead, {worker}, reviewer);
  auto result = runner.run_until_done("build");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(descriptions(result->done_tasks), (std::vector<std::string>{"one"}));
  EXPECT_EQ(worker->prompts(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(runner.team().task_board()->len(), 1u);
}

TEST(TeamRunner, ARejectedTaskIsWorkedAgainInTheNextRound) {
  auto lead = Scripted::answering(tasks_json({"write docs"}));
  // Numbers the drafts over the whole run, so the final result tells which attempt was accepted.
  std::atomic<int> attempt{0};
  auto worker = std::make_shared<Scripted>(
      [&](std::string_view, const platform::CancellationToken&) -> CodeResult<std::string> {
        return "draft " + std::to_string(++attempt);
      });
  auto reviewer = std::make_shared<Scripted>(
      [](std::string_view prompt, const platform::CancellationToken&) -> CodeResult<std::string> {
        // The reviewer knows the draft by the result text in its prompt. Its refusal also contains
        // "APPROVED", after "REJECTED", so a check for that word alone would accept draft 1 and
        // end the run a round early.
        if (prompt.find("Result: draft 1") != std::string_view::npos) {
          return std::string("REJECTED: too short, not APPROVED");
        }
        return std::string("APPROVED");
      });
  // With a limit of 4, round one rejects draft 1 in its first pass. No worker runs during a
  // review, so the task stays rejected and outstanding through the other three passes, and draft 2
  // has to wait for round two.
  TeamRunner runner = runner_of(fast(4), lead, {worker}, reviewer);
  auto result = runner.run_until_done("docs");
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->done_tasks.size(), 1u);
  EXPECT_EQ(result->done_tasks[0].result, "draft 2");
  // The rejecting round sweeps the limit's number of passes; the approving one adds none.
  EXPECT_EQ(result->rounds, 4u);
  EXPECT_EQ(worker->prompts(), (std::vector<std::string>{"write docs", "write docs"}));
}

TEST(TeamRunner, FailingMembersAreAbsorbedAndTheRoundLimitEndsTheRun) {
  auto lead = Scripted::answering(tasks_json({"a", "b"}));
  auto worker = Scripted::failing("no such agent");
  auto reviewer = Scripted::failing("reviewer gone");
  TeamRunner runner = runner_of(fast(), lead, {worker}, reviewer);
  auto result = runner.run_until_done("g");
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->done_tasks.empty());
  ASSERT_EQ(result->rejected_tasks.size(), 2u);
  // The worker's failure has become the task's result, and the reviewer's failure a rejection, so
  // the run itself succeeds. Each round works both tasks again and ends with both rejected, until
  // the limit of ten stops it.
  EXPECT_EQ(result->rejected_tasks[0].result, "execution error: no such agent");
  EXPECT_EQ(result->rounds, 100u);  // ten rounds of ten passes
}

TEST(TeamRunner, RoundLimitsAndMissingMembersShapeTheResult) {
  // `rounds` and `in_review` are the expected values; the fields before them set up the team.
  struct Case {
    const char* name;
    uint64_t max_rounds;
    bool worker;
    bool reviewer;
    uint64_t rounds;
    size_t in_review;
  };
  // With no round the tasks are only posted. Without a worker the reviewer makes its three passes
  // over an empty review list, and since nothing is rejected the run ends at 3, not 9. Without a
  // reviewer both results wait in review, in neither list of the outcome.
  const std::vector<Case> cases = {
      {"no round at all", 0, true, true, 0, 0},
      {"no worker", 3, false, true, 3, 0},
      {"no reviewer", 10, true, false, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = Scripted::answering("ok");
    auto reviewer = Scripted::answering("APPROVED");
    TeamRunner runner = runner_of(fast(c.max_rounds), Scripted::answering(tasks_json({"a", "b"})),
                                  c.worker ? std::vector<std::shared_ptr<AgentExecutor>>{worker}
                                           : std::vector<std::shared_ptr<AgentExecutor>>{},
                                  c.reviewer ? reviewer : nullptr);
    auto result = runner.run_until_done("g");
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->done_tasks.empty());
    EXPECT_TRUE(result->rejected_tasks.empty());
    EXPECT_EQ(result->rounds, c.rounds);
    EXPECT_EQ(runner.team().task_board()->len(), 2u);
    EXPECT_EQ(runner.team().task_board()->stats().in_review, c.in_review);
  }
}

TEST(TeamRunner, TasksBeyondTheBoardsCapacityAreDroppedWithAWarning) {
  std::vector<std::string> sixty;
  for (int i = 1; i <= 60; ++i) sixty.push_back(std::string("t").append(std::to_string(i)));
  platform::LogCapture log(platform::Level::kWarn);
  // A limit of 0 and no workers confine the run to posting. Tasks are taken in order, so the
  // fiftieth is "t50" and the last ten are turned away, reported in one warning and not in ten.
  TeamRunner runner = runner_of(fast(0), Scripted::answering(tasks_json(sixty)), {}, nullptr);
  ASSERT_TRUE(runner.run_until_done("g").ok());
  EXPECT_EQ(runner.team().task_board()->len(), 50u);
  EXPECT_EQ(runner.team().task_board()->get("task-50")->description, "t50");
  EXPECT_EQ(
      log.records_with_message("Task board is full: dropped 10 of the lead's 60 tasks").size(), 1u);
}

TEST(TeamRunner, WorkersRunConcurrently) {
  // Each worker holds its first task until the other has one too.
  std::atomic<int> started{0};
  auto worker = std::make_shared<Scripted>(
      [&](std::string_view, const platform::CancellationToken& cancel) -> CodeResult<std::string> {
        ++started;
        // The deadline turns a failure into an answer: if the workers ran one after the other, the
        // first would give up after ten seconds and reply "alone" instead of hanging the test.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started.load() < 2 && std::chrono::steady_clock::now() < until) {
          platform::sleep_for(std::chrono::milliseconds(1), cancel);
        }
        return std::string(started.load() >= 2 ? "together" : "alone");
      });
  TeamRunner runner = runner_of(fast(), Scripted::answering(tasks_json({"a", "b"})),
                                {worker, worker}, Scripted::answering("APPROVED"));
  auto result = runner.run_until_done("g");
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->done_tasks.size(), 2u);
  for (const TeamTask& t : result->done_tasks) EXPECT_EQ(t.result, "together");
  // Both workers share one executor, so its answers cannot tell them apart; the member recorded on
  // each task shows that two different workers took them.
  EXPECT_NE(result->done_tasks[0].assigned_to, result->done_tasks[1].assigned_to);
}

TEST(TeamRunner, ACancelEndsEveryMemberPromptly) {
  // Workers that work until they are cancelled.
  auto hanging = std::make_shared<Scripted>(
      [](std::string_view, const platform::CancellationToken& cancel) -> CodeResult<std::string> {
        // The 30 seconds are far beyond the 200 ms allowed below, so a prompt end can only come
        // from the token and not from this wait running out.
        cancel.wait(platform::deadline_after(std::chrono::seconds(30)));
        return failure("cancelled");
      });
  TeamRunner runner = runner_of(fast(), Scripted::answering(tasks_json({"a", "b", "c"})),
                                {hanging, hanging}, Scripted::answering("APPROVED"));
  platform::CancellationToken cancel;
  // run_until_done blocks until the run is over, so it needs a thread of its own for the test to
  // cancel it from outside.
  auto run = platform::spawn([&] { return runner.run_until_done("g", cancel); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hanging->active.load() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Both workers must be inside an answer before the cancel, otherwise the test would not show
  // that running work is interrupted. The third task finds no free worker.
  ASSERT_EQ(hanging->active.load(), 2);
  const auto start = std::chrono::steady_clock::now();
  cancel.cancel();
  auto result = run.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(200));
  ASSERT_TRUE(result.ok());  // the task's own join
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().display(), kTeamRunCancelled);
  // The run joins its workers before it returns, so no answer may still be going on here.
  EXPECT_EQ(hanging->active.load(), 0);
  // The cut-off work is no result: the tasks are left in progress.
  EXPECT_EQ(runner.team().task_board()->stats().in_review, 0u);
}

// Opens "sessions" that answer with the agent type's name and the options they were given.
class FakeAgent : public MemberSessionOpener {
 public:
  CodeResult<std::shared_ptr<AgentExecutor>> open_member_session(
      std::string_view workspace, const subagent::AgentDefinition& definition,
      const std::optional<TeamMemberOptions>& options) override {
    // Recorded before the failure check, so a refused opening is listed too. The last part is
    // "none" when no options came at all, "-" when they came without a model, and otherwise the
    // model.
    opened.push_back(std::string(workspace) + "|" + definition.name + "|" +
                     (options ? options->model.value_or("-") : "none"));
    if (fail_next) {
      // The failure applies to one opening only; the next call succeeds again.
      fail_next = false;
      return failure("cannot open");
    }
    return std::shared_ptr<AgentExecutor>(Scripted::answering(definition.name));
  }
  std::vector<std::string> opened;
  bool fail_next = false;
};

TEST(TeamRunner, OpensMemberSessionsFromItsDefaultContext) {
  auto agent = std::make_shared<FakeAgent>();
  auto registry = subagent::AgentRegistry::create();
  TeamRunner runner =
      TeamRunner::with_agent(*AgentTeam::create("crew", fast()), agent, "/ws", registry);
  // An unknown type is refused before the opener is asked, so "nobody" is missing from `opened`.
  // It still uses up the number 1, which is why the workers below are "worker-2" and "worker-3".
  EXPECT_EQ(runner.add_worker("nobody").error().display(), "agent 'nobody' not found in registry");
  ASSERT_TRUE(runner.add_worker("general").ok());
  // The braces fill the fields by position: workspace, model, prompt slots, tool rounds.
  ASSERT_TRUE(runner.add_worker("explore", TeamMemberOptions{"/other", {}, {}, {}}).ok());
  agent->fail_next = true;
  EXPECT_EQ(runner.add_lead("plan").error().display(), "cannot open");
  // The session is opened before the member is added, so the refused opening leaves no "lead"
  // behind and the next add_lead starts afresh.
  EXPECT_FALSE(runner.team().role_of("lead").has_value());
  ASSERT_TRUE(runner.add_lead("plan", TeamMemberOptions{{}, "a/b", {}, {}}).ok());
  EXPECT_EQ(runner.team().members_by_role(TeamRole::kWorker),
            (std::vector<std::string>{"worker-2", "worker-3"}));
  EXPECT_TRUE(runner.has_executor("lead"));
  // A workspace alone gives no session options.
  EXPECT_EQ(agent->opened, (std::vector<std::string>{"/ws|general|none", "/other|explore|none",
                                                     "/ws|plan|none", "/ws|plan|a/b"}));

  EXPECT_EQ(runner.bind_session("ghost", Scripted::answering("x")).error().display(),
            "member 'ghost' not found in team 'crew'");
  EXPECT_EQ(runner.bind_agent("lead", *agent, "/ws", "missing", *registry).error().display(),
            "agent 'missing' not found in registry");
  EXPECT_EQ(runner.bind_agent("ghost", *agent, "/ws", "general", *registry).error().display(),
            "member 'ghost' not found in team 'crew'");

  // Built without with_agent, so there is no context at all and the call fails before any agent
  // type is looked up.
  TeamRunner bare(*AgentTeam::create("crew", fast()));
  EXPECT_EQ(bare.create_session_from_default("general").error().display(),
            "no default agent context: the runner was made without an agent");
}

}  // namespace
}  // namespace kelvra::core::agent_teams
