#include "core/agent/internal/plan_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace kelvra::core::agent::internal {
namespace {

using llm::Message;
using planning::ExecutionPlan;
using planning::Task;
using planning::TaskStatus;
using platform::CancellationToken;
using platform::Error;
using platform::Result;
using namespace std::chrono_literals;

// The content follows from the id, so step "a" at position 1 gets the prompt "Execute step 1: do
// a\n". Tests rely on this both to register behaviours and to look up histories.
Task step(std::string id, std::vector<std::string> deps = {}) {
  Task t;
  t.id = std::move(id);
  t.content = "do " + t.id;
  t.dependencies = std::move(deps);
  return t;
}

// The goal is fixed so that tests can spell out the plan message and the goal_progress events
// literally.
ExecutionPlan plan_of(std::vector<Task> steps) {
  ExecutionPlan plan;
  plan.goal = "the goal";
  plan.steps = std::move(steps);
  // Counted from plan.steps, because the parameter was moved from on the line above.
  plan.estimated_steps = plan.steps.size();
  return plan;
}

Message assistant(std::string text) {
  Message m;
  m.role = "assistant";
  m.content.push_back(llm::ContentBlock::text(std::move(text)));
  return m;
}

// Plays the loop for each step: records the history and prompt it was given, sends an
// agent_start event as a real run would, and answers "answer to <prompt>" unless the step has a
// behaviour of its own.
class FakeSteps {
 public:
  using Behaviour = std::function<Result<AgentResult>(
      const std::vector<Message>&, const std::string&, const CancellationToken&)>;

  // The key is the step's content, such as "do a", not its whole prompt. A second call with the
  // same content replaces the first behaviour.
  void on(const std::string& content, Behaviour behaviour) { behaviours_[content] = behaviour; }

  // The returned function holds a pointer to this object, which must therefore outlive the run.
  // The lock covers just the recording: holding it during a behaviour would make parallel steps
  // run one after another and defeat the concurrency tests.
  StepRunner runner() {
    return [this](const std::vector<Message>& history, const std::string& prompt,
                  const PlanEventSender* events, const CancellationToken& token) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The prompt contains the step number, so steps with the same id keep separate entries.
        seen_[prompt] = history;
        ++runs_;
      }
      send_event(events, AgentEvent::AgentStart{prompt});
      for (const auto& [content, behaviour] : behaviours_) {
        // The newline that ends the prompt is part of the match, so one content cannot match as
        // the prefix of another: "do s1\n" is not found in "Execute step 10: do s10\n", while "do
        // s1" would be.
        if (prompt.find(content + "\n") != std::string::npos) {
          return behaviour(history, prompt, token);
        }
      }
      // Drops the prompt's final newline, giving for example "answer to Execute step 1: do A".
      return answer(history, prompt, "answer to " + prompt.substr(0, prompt.size() - 1));
    };
  }

  // Builds what a finished run returns: the given history plus the prompt and one answer, two
  // messages more. The usage is the same for each call, so expected totals are the number of
  // successful steps times 10, 2 and 12. The cache count is set so that a test can see it is left
  // out of the plan's totals.
  static Result<AgentResult> answer(const std::vector<Message>& history, const std::string& prompt,
                                    std::string text) {
    AgentResult r;
    r.messages = history;
    r.messages.push_back(Message::user(prompt));
    // The text is copied into the message before the next line moves it into the result; in the
    // other order the message would lose its text.
    r.messages.push_back(assistant(text));
    r.text = std::move(text);
    r.usage.prompt_tokens = 10;
    r.usage.completion_tokens = 2;
    r.usage.total_tokens = 12;
    r.usage.cache_read_tokens = 5;
    r.tool_calls_count = 1;
    return r;
  }

  // Gives a copy taken under the lock. A prompt that was not run yields an empty vector, the same
  // as a step that ran on an empty history.
  std::vector<Message> history_seen(const std::string& prompt) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = seen_.find(prompt);
    return it == seen_.end() ? std::vector<Message>{} : it->second;
  }
  int runs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }

 private:
  std::map<std::string, Behaviour> behaviours_;
  // Guards seen_ and runs_, which parallel steps write; mutable so that the const readers can lock
  // it. behaviours_ is outside its protection and must not change during a run.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Message>> seen_;
  int runs_ = 0;
};

struct PlanRun {
  // Starts as an error, so a result that was not filled in cannot pass for a success.
  Result<AgentResult> result = Error("not run");
  std::vector<AgentEvent> events;
};

PlanRun run(const ExecutionPlan& plan, FakeSteps& steps, bool goal_tracking = false,
            std::vector<Message> history = {}, bool with_sender = true,
            const CancellationToken& token = CancellationToken::none()) {
  // The channel is unbounded because nothing reads it until run_plan has returned. With a bounded
  // one, send_event would wait for room that nobody makes, and the plan would hang.
  auto [tx, rx] = platform::unbounded<AgentEvent>();
  PlanRun out;
  // Without a sender the engine gets a null pointer, and the event list stays empty.
  out.result = run_plan(std::move(history), plan, with_sender ? &tx : nullptr, goal_tracking,
                        steps.runner(), token);
  while (auto got = rx.try_recv()) out.events.push_back(std::move(*got.value));
  return out;
}

std::vector<std::string> types(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

// Picks out the events of one kind in the order they were sent. as<K>() gives null for the other
// kinds, which are skipped.
template <typename K>
std::vector<K> only(const std::vector<AgentEvent>& events) {
  std::vector<K> out;
  for (const auto& e : events) {
    if (const K* k = e.as<K>()) out.push_back(*k);
  }
  return out;
}

const std::vector<Message> kConversation = {Message::user("earlier"), assistant("earlier reply")};

TEST(PlanRunnerTexts, Templates) {
  ExecutionPlan plan = plan_of({step("a"), step("b")});
  // A goal that looks like a placeholder must come through unchanged and must not be replaced by
  // the step list.
  plan.goal = "Ship {steps}";
  EXPECT_EQ(plan_message(plan),
            "Goal: Ship {steps}\n\nExecute the following plan step by step:\n1. do a\n2. do b\n");
  // With no steps the text still ends in the header's newline followed by the closing one, hence
  // the blank line.
  EXPECT_EQ(plan_message(plan_of({})),
            "Goal: the goal\n\nExecute the following plan step by step:\n\n");
  // A newline the content brings along is kept, and the template adds its own after it.
  EXPECT_EQ(step_prompt(3, "Execute step 3 of the plan\n"),
            "Execute step 3: Execute step 3 of the plan\n\n");
  // Sorted as bytes, not by number: after "- Step 1" a space comes before the digit 0, and "1"
  // comes before "2", so the order is 1, 10, 2.
  EXPECT_EQ(parallel_summary({"- Step 2 (b): B", "- Step 10 (j): J", "- Step 1 (a): A"}),
            "The following steps were executed in parallel:\n- Step 1 (a): A\n- Step 10 (j): J\n"
            "- Step 2 (b): B\n\nContinue with the next steps.\n");
}

TEST(PlanRunner, PlanWithoutSteps) {
  FakeSteps steps;
  platform::LogCapture logs;
  // Goal tracking is on, so the check for no events also shows that no goal_progress is sent for
  // an empty plan.
  PlanRun r = run(plan_of({}), steps, /*goal_tracking=*/true, kConversation);
  // Nothing could run: that is said, never passed off as an empty answer.
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().display(), kPlanWithoutSteps);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(steps.runs(), 0);
  // The empty plan returns before the loop that looks for ready steps, so the deadlock warning
  // must not appear either.
  for (const auto& rec : logs.records()) {
    EXPECT_EQ(rec.message.find("deadlock"), std::string::npos) << rec.message;
  }
}

// Each step depends on the one before, so just one is ready at a time and the engine takes its
// inline path throughout. That makes the order of the events fixed and lets each step continue the
// previous one's conversation.
TEST(PlanRunner, ChainRunsInlineOnTheGrowingConversation) {
  FakeSteps steps;
  PlanRun r =
      run(plan_of({step("A"), step("B", {"A"}), step("C", {"B"})}), steps, false, kConversation);
  ASSERT_TRUE(r.result.ok()) << r.result.error().display();
  EXPECT_EQ(types(r.events), (std::vector<std::string>{"step_start", "agent_start", "step_end",
                                                       "step_start", "agent_start", "step_end",
                                                       "step_start", "agent_start", "step_end"}));
  const auto starts = only<AgentEvent::StepStart>(r.events);
  EXPECT_EQ(starts[1], (AgentEvent::StepStart{"B", "do B", 2, 3}));
  for (const auto& end : only<AgentEvent::StepEnd>(r.events)) {
    EXPECT_EQ(end.status, TaskStatus::Completed);
  }

  // B sees A's whole conversation; nothing holds the user's original prompt.
  const std::string plan_text =
      "Goal: the goal\n\nExecute the following plan step by step:\n"
      "1. do A\n2. do B\n3. do C\n";
  // The expected history stops before B's own prompt, which the runner receives as a separate
  // argument.
  std::vector<Message> before_b = kConversation;
  before_b.push_back(Message::user(plan_text));
  before_b.push_back(Message::user("Execute step 1: do A\n"));
  before_b.push_back(assistant("answer to Execute step 1: do A"));
  EXPECT_EQ(steps.history_seen("Execute step 2: do B\n"), before_b);

  // 2 messages of conversation, 1 plan message and 3 steps with a prompt and an answer each: 9 in
  // all.
  EXPECT_EQ(r.result->messages.size(), kConversation.size() + 1 + std::size_t{3} * 2);
  EXPECT_EQ(r.result->text, "answer to Execute step 3: do C");
  // Three steps at 10, 2 and 12 tokens add up to 30, 6 and 36.
  EXPECT_EQ(r.result->usage.prompt_tokens, 30u);
  EXPECT_EQ(r.result->usage.completion_tokens, 6u);
  EXPECT_EQ(r.result->usage.total_tokens, 36u);
  // Each fake step reported 5 cached tokens, yet the plan's result has no cache count at all.
  EXPECT_EQ(r.result->usage.cache_read_tokens, std::nullopt);
  EXPECT_EQ(r.result->tool_calls_count, 3u);
}

TEST(PlanRunner, IndependentStepsRunAsOneParallelWave) {
  FakeSteps steps;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // The first step is slower, so the second one finishes first; both are inside at once.
  auto slow = [&](std::chrono::milliseconds pause, std::string text) {
    // The pause and the text are captured by value because they are parameters of the outer lambda
    // and are gone when the behaviour runs; the two counters live in the test body and are
    // captured by reference.
    return [&, pause, text](const std::vector<Message>& h, const std::string& p,
                            const CancellationToken&) {
      const int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(pause);
      --inside;
      return FakeSteps::answer(h, p, text);
    };
  };
  steps.on("do a", slow(300ms, "A done"));
  steps.on("do b", slow(50ms, "B done"));

  PlanRun r = run(plan_of({step("a"), step("b")}), steps, false, kConversation);
  ASSERT_TRUE(r.result.ok()) << r.result.error().display();
  EXPECT_EQ(most.load(), 2) << "the wave's steps run at the same time";

  // The coordinator sends both step_start events before it spawns a task, so the first two
  // positions are certain. The agent_start events come from the steps' threads and may interleave,
  // so beyond that only the total of 6 is checked.
  const auto t = types(r.events);
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], "step_start");
  EXPECT_EQ(t[1], "step_start");
  const auto starts = only<AgentEvent::StepStart>(r.events);
  EXPECT_EQ(starts[0].step_id, "a");
  EXPECT_EQ(starts[1].step_id, "b");
  const auto ends = only<AgentEvent::StepEnd>(r.events);
  ASSERT_EQ(ends.size(), 2u);
  // Step b sleeps 50 ms and step a 300 ms, so b is joined first and its step_end comes first
  // although it is second in the plan.
  EXPECT_EQ(ends[0], (AgentEvent::StepEnd{"b", TaskStatus::Completed, 2, 2})) << "finishing order";
  EXPECT_EQ(ends[1], (AgentEvent::StepEnd{"a", TaskStatus::Completed, 1, 2}));

  // Each step ran on the conversation as it was at the wave's start.
  std::vector<Message> wave_start = kConversation;
  wave_start.push_back(Message::user(plan_message(plan_of({step("a"), step("b")}))));
  EXPECT_EQ(steps.history_seen("Execute step 1: do a\n"), wave_start);
  EXPECT_EQ(steps.history_seen("Execute step 2: do b\n"), wave_start);

  const std::string summary =
      "The following steps were executed in parallel:\n- Step 1 (a): A done\n- Step 2 (b): B "
      "done\n\nContinue with the next steps.\n";
  std::vector<Message> expected = wave_start;
  expected.push_back(Message::user(summary));
  EXPECT_EQ(r.result->messages, expected) << "the parallel conversations are dropped";
  // The answer is the model's, from the wave's last step, not the engine's summary.
  EXPECT_EQ(r.result->text, "B done");
  EXPECT_EQ(r.result->usage.total_tokens, 24u);
  EXPECT_EQ(r.result->tool_calls_count, 2u);
}

TEST(PlanRunner, TenParallelStepsSummariseInByteOrder) {
  FakeSteps steps;
  std::vector<Task> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(step("s" + std::to_string(i)));
  PlanRun r = run(plan_of(ten), steps);
  ASSERT_TRUE(r.result.ok());
  const std::string text = r.result->messages.back().text();
  const size_t one = text.find("- Step 1 (s1)");
  const size_t ten_at = text.find("- Step 10 (s10)");
  const size_t two = text.find("- Step 2 (s2)");
  ASSERT_NE(one, std::string::npos);
  EXPECT_LT(one, ten_at);
  EXPECT_LT(ten_at, two);
  // The search finds the newline that ends step 1's line; the character after it must open step
  // 10's line.
  EXPECT_EQ(text.find('\n', one) + 1, ten_at) << "step 10 comes right after step 1";
}

// Runs 40 independent steps, more than the 16 allowed at once, so the wave has to start further
// steps as earlier ones end. The counters record how many were inside a behaviour at the same
// moment.
TEST(PlanRunner, AWaveOfManyStepsRunsABoundedNumberAtATime) {
  FakeSteps steps;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  constexpr int kSteps = 40;
  std::vector<Task> many;
  for (int i = 1; i <= kSteps; ++i) {
    std::string id = "s";
    id.append(std::to_string(i));
    many.push_back(step(id));
    steps.on("do " + id,
             [&](const std::vector<Message>& h, const std::string& p, const CancellationToken&) {
               const int now = ++inside;
               int seen = most.load();
               // Raises the recorded peak without losing a higher value from another thread. If
               // the exchange fails, seen is reloaded: with now at 5 and a peak meanwhile set to
               // 7, the loop ends and 7 stays.
               while (now > seen && !most.compare_exchange_weak(seen, now)) {
               }
               // Keeps the step inside long enough for others to overlap with it.
               std::this_thread::sleep_for(20ms);
               --inside;
               return FakeSteps::answer(h, p, "done");
             });
  }
  PlanRun r = run(plan_of(many), steps);
  ASSERT_TRUE(r.result.ok()) << r.result.error().display();
  EXPECT_LE(most.load(), static_cast<int>(kPlanStepsAtOnce));
  // The lower bound is just 2, because how many steps really overlap depends on the thread
  // scheduling.
  EXPECT_GE(most.load(), 2) << "still at once";
  EXPECT_EQ(only<AgentEvent::StepEnd>(r.events).size(), static_cast<size_t>(kSteps));
  const std::string text = r.result->messages.back().text();
  for (int i = 1; i <= kSteps; ++i) {
    const std::string n = std::to_string(i);
    std::string line = "- Step ";
    // The id in brackets makes each line distinct, so "- Step 1 (s1): done" cannot be found inside
    // the line of step 10.
    line.append(n).append(" (s").append(n).append("): done");
    EXPECT_NE(text.find(line), std::string::npos) << i;
  }
}

TEST(PlanRunner, FailedStepLeavesItsDependantsStuck) {
  FakeSteps steps;
  steps.on("do A", [](const std::vector<Message>&, const std::string&, const CancellationToken&) {
    return Result<AgentResult>(Error("model unreachable"));
  });
  platform::LogCapture logs;
  PlanRun r =
      run(plan_of({step("A"), step("B", {"A"})}), steps, /*goal_tracking=*/true, kConversation);
  ASSERT_TRUE(r.result.ok()) << "a failed step does not fail the plan";
  // There is one goal_progress, after A's wave. The next pass finds nothing ready and leaves the
  // loop before it would send another.
  EXPECT_EQ(types(r.events),
            (std::vector<std::string>{"step_start", "agent_start", "step_end", "goal_progress"}));
  EXPECT_EQ(only<AgentEvent::StepEnd>(r.events)[0].status, TaskStatus::Failed);
  EXPECT_EQ(only<AgentEvent::GoalProgress>(r.events)[0],
            (AgentEvent::GoalProgress{"the goal", 0.0f, 0, 2}));

  EXPECT_EQ(logs.records_with_message("Plan step 'A' failed: model unreachable").size(), 1u);
  // A counts as failed, not pending, so B alone is left waiting.
  const auto deadlock = logs.records_with_message(
      "Plan deadlock detected: 1 pending steps with unresolvable dependencies");
  ASSERT_EQ(deadlock.size(), 1u);
  EXPECT_EQ(deadlock[0].level, platform::Level::kWarn);
  EXPECT_EQ(deadlock[0].target, "kelvra_code_core::agent");

  // A failed inline step returns no messages to adopt, so the history stays at the conversation
  // plus the plan message.
  std::vector<Message> expected = kConversation;
  expected.push_back(Message::user(plan_message(plan_of({step("A"), step("B", {"A"})}))));
  EXPECT_EQ(r.result->messages, expected);
  EXPECT_EQ(r.result->text, plan_message(plan_of({step("A"), step("B", {"A"})})))
      << "no step answered: the plan is what there is to show";
}

// Covers three ways for a step to be unready forever: a and b wait for each other, c names an id
// that is not in the plan, and d depends on itself. The first pass finds nothing ready, so all 4
// are reported as pending.
TEST(PlanRunner, PlanThatCanNeverStart) {
  FakeSteps steps;
  platform::LogCapture logs;
  PlanRun r =
      run(plan_of({step("a", {"b"}), step("b", {"a"}), step("c", {"missing"}), step("d", {"d"})}),
          steps);
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(steps.runs(), 0);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(logs.records_with_message(
                    "Plan deadlock detected: 4 pending steps with unresolvable dependencies")
                .size(),
            1u);
  EXPECT_TRUE(r.result->messages.back().text().starts_with("Goal: the goal\n"));
  EXPECT_EQ(r.result->text, r.result->messages.back().text());
  EXPECT_FALSE(r.result->text.empty());
}

TEST(PlanRunner, ParallelWaveWhereEveryStepFails) {
  FakeSteps steps;
  auto fail = [](const std::vector<Message>&, const std::string&, const CancellationToken&) {
    return Result<AgentResult>(Error("boom"));
  };
  steps.on("do a", fail);
  steps.on("do b", fail);
  // Steps a and b form the wave; c waits for a, which fails, so c does not start and the plan ends
  // after one progress event showing 0 of 3.
  PlanRun r = run(plan_of({step("a"), step("b"), step("c", {"a"})}), steps, true);
  ASSERT_TRUE(r.result.ok());
  ASSERT_EQ(r.result->messages.size(), 1u) << "no summary without a successful step";
  const auto progress = only<AgentEvent::GoalProgress>(r.events);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].completed_steps, 0u);
  EXPECT_EQ(progress[0].total_steps, 3u);
}

TEST(PlanRunner, GoalProgressAfterEveryWaveOnlyWhenTracking) {
  // The plan has two waves, a with b and then c alone, so tracking yields exactly two progress
  // events: 2 of 3, then 3 of 3.
  const ExecutionPlan plan = plan_of({step("a"), step("b"), step("c", {"a", "b"})});
  for (bool tracking : {false, true}) {
    FakeSteps steps;
    PlanRun r = run(plan, steps, tracking);
    ASSERT_TRUE(r.result.ok());
    const auto progress = only<AgentEvent::GoalProgress>(r.events);
    if (!tracking) {
      EXPECT_TRUE(progress.empty());
      continue;
    }
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0], (AgentEvent::GoalProgress{"the goal", 2.0f / 3.0f, 2, 3}));
    EXPECT_EQ(progress[1], (AgentEvent::GoalProgress{"the goal", 1.0f, 3, 3}));
    // The step after the parallel wave sees the summary, not the parallel conversations.
    const auto seen = steps.history_seen("Execute step 3: do c\n");
    // The run began with an empty history, so step c sees the plan message and the summary, and
    // nothing else.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].text().starts_with("The following steps were executed in parallel:\n"));
  }
}

TEST(PlanRunner, SameResultWithoutASender) {
  // The plan has a parallel wave followed by an inline step, so both paths run with a null sender.
  const ExecutionPlan plan = plan_of({step("a"), step("b"), step("c", {"b"})});
  FakeSteps with;
  FakeSteps without;
  PlanRun a = run(plan, with, true, kConversation, true);
  PlanRun b = run(plan, without, true, kConversation, false);
  ASSERT_TRUE(a.result.ok());
  ASSERT_TRUE(b.result.ok());
  // The results can be compared whole although a and b may finish in either order: the summary
  // lines are sorted, and the answer is chosen by position in the plan.
  EXPECT_EQ(*a.result, *b.result);
  EXPECT_FALSE(a.events.empty());
  EXPECT_TRUE(b.events.empty());
  EXPECT_EQ(without.runs(), 3);
}

TEST(PlanRunner, DuplicateIdsStillEnd) {
  FakeSteps steps;
  // Both steps named x are ready in the first wave, and y, which depends on that id, follows in
  // the second. The engine must tell the two apart by position for each to run just once.
  PlanRun r = run(plan_of({step("x"), step("x"), step("y", {"x"})}), steps);
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(steps.runs(), 3) << "each step runs once";
  const auto ends = only<AgentEvent::StepEnd>(r.events);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends.back(), (AgentEvent::StepEnd{"y", TaskStatus::Completed, 3, 3}));
}

// An exception in a parallel step ends its task without an outcome, so the engine has no index to
// mark as failed or to report. Step a stays in progress, is not counted as pending, and keeps c
// from becoming ready; that leaves the 1 pending step in the warning.
TEST(PlanRunner, CrashedParallelTaskIsLoggedAndLeftInProgress) {
  FakeSteps steps;
  steps.on("do a",
           [](const std::vector<Message>&, const std::string&, const CancellationToken&)
               -> Result<AgentResult> { throw std::runtime_error("bad state"); });
  platform::LogCapture logs;
  PlanRun r = run(plan_of({step("a"), step("b"), step("c", {"a"})}), steps, true);
  ASSERT_TRUE(r.result.ok());
  const auto ends = only<AgentEvent::StepEnd>(r.events);
  ASSERT_EQ(ends.size(), 1u) << "no step_end for the crashed step";
  EXPECT_EQ(ends[0].step_id, "b");
  // Searched by a part of the message, so the test does not depend on the wording around the
  // exception's text.
  bool crash_logged = false;
  for (const auto& rec : logs.records()) {
    if (rec.level == platform::Level::kError && rec.message.find("bad state") != std::string::npos)
      crash_logged = true;
  }
  EXPECT_TRUE(crash_logged);
  EXPECT_EQ(logs.records_with_message(
                    "Plan deadlock detected: 1 pending steps with unresolvable dependencies")
                .size(),
            1u);
  EXPECT_NE(r.result->messages.back().text().find("- Step 2 (b): answer to Execute step 2: do b"),
            std::string::npos);
  EXPECT_EQ(r.result->text, "answer to Execute step 2: do b");
}

// Step a is the only one ready, so it runs inline, where the exception is turned into an error.
// Unlike a crash in a parallel wave, this gives a step_end with Failed, and the log shows the
// "Task failed" context before the exception's text.
TEST(PlanRunner, ThrowingInlineStepFailsLikeAnError) {
  FakeSteps steps;
  steps.on("do a",
           [](const std::vector<Message>&, const std::string&, const CancellationToken&)
               -> Result<AgentResult> { throw std::runtime_error("bad state"); });
  platform::LogCapture logs;
  PlanRun r = run(plan_of({step("a"), step("b", {"a"})}), steps);
  ASSERT_TRUE(r.result.ok());
  const auto ends = only<AgentEvent::StepEnd>(r.events);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].status, TaskStatus::Failed);
  EXPECT_EQ(logs.records_with_message("Plan step 'a' failed: Task failed: bad state").size(), 1u);
}

TEST(PlanRunner, CancelStopsThePlan) {
  // Two parallel steps that wait for their token, then a step that must never start.
  FakeSteps steps;
  auto wait_for_cancel = [](const std::vector<Message>&, const std::string&,
                            const CancellationToken& token) {
    // The step waits on the child token the engine gave it, so it ends early just when the cancel
    // of the outer token reaches it. The 10 s limit keeps the test from hanging if that does not
    // happen.
    if (!token.wait(platform::Clock::now() + 10s))
      return Result<AgentResult>(Error("not cancelled"));
    // The text equals that of the plan's own error, but a failed step does not fail a plan: the
    // error checked below comes from the engine's test of the token at the top of its loop.
    return Result<AgentResult>(Error("Operation cancelled by user"));
  };
  steps.on("do a", wait_for_cancel);
  steps.on("do b", wait_for_cancel);
  CancellationToken token;
  // The task works on a copy of the token, and cancelling the copy cancels the plan running under
  // the original.
  auto canceller = platform::spawn([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  // Step d has no behaviour and answers at once, so the wave mixes a finished step with two that
  // are still waiting when the cancel comes.
  PlanRun r = run(plan_of({step("a"), step("b"), step("c", {"a"}), step("d")}), steps, false, {},
                  true, token);
  const auto took = std::chrono::steady_clock::now() - started;
  (void)canceller.join();
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().display(), "Operation cancelled by user");
  // Well under the 10 s the steps would wait by themselves, so the limit shows that the cancel
  // ended them.
  EXPECT_LT(took, 5s);
  std::printf(
      "cancelled plan ended %lld ms after start (cancel at 200 ms)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  for (const auto& s : only<AgentEvent::StepStart>(r.events)) EXPECT_NE(s.step_id, "c");
  EXPECT_EQ(steps.runs(), 3) << "a, b and d started together; c never did";

  // A token cancelled before the plan starts runs nothing.
  FakeSteps idle;
  CancellationToken done;
  done.cancel();
  // The token is checked before the ready steps are collected, so even the first step does not
  // start.
  PlanRun none = run(plan_of({step("a")}), idle, false, {}, true, done);
  ASSERT_FALSE(none.result.ok());
  EXPECT_EQ(none.result.error().display(), "Operation cancelled by user");
  EXPECT_EQ(idle.runs(), 0);
}

}  // namespace
}  // namespace kelvra::core::agent::internal
