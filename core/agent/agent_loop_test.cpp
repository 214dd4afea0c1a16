#include "core/agent/agent_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agent/internal/run.hpp"
#include "core/agent/internal/test_support.hpp"
#include "core/llm/written_messages.hpp"
#include "core/memory/agent_memory.hpp"
#include "core/permissions/policy.hpp"
#include "core/queue/session_queue.hpp"
#include "core/security/default_provider.hpp"
#include "core/skills/registry.hpp"
#include "core/tools/tool_search.hpp"
#include "lane/error.hpp"
#include "memory/file_store.hpp"
#include "platform/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace kelvra::core::agent {
namespace {

using namespace test;  // NOLINT(build/namespaces): the test helpers
using llm::Message;
using llm::ToolCall;
using permissions::PermissionDecision;
using platform::CancellationToken;
using platform::Clock;
using S = ScriptedLlmClient;

constexpr const char* kContinuation =
    "The task is not yet complete. Continue working.\n\n"
    "Review what has been done so far and identify what still needs to be finished.\n"
    "Use tools to make progress \xE2\x80\x94 do not summarise or explain, just act.\n";

// The run of a prompt with an event channel: its result and every event it sent.
struct Outcome {
  platform::Result<AgentResult> result = platform::Error("not run");
  std::vector<AgentEvent> events;
  std::vector<Message> conversation;
};

Outcome run_streamed(const AgentLoop& loop, const std::string& prompt,
                     const CancellationToken& cancel = CancellationToken(),
                     std::vector<Message> history = {}) {
  auto [tx, rx] = platform::bounded<AgentEvent>(4096);
  Outcome out;
  out.result = loop.execute_loop_inner(history, prompt, prompt, std::string("s1"), std::move(tx),
                                       cancel, &out.conversation);
  out.events = drain(rx);
  return out;
}

Outcome run_blocking(const AgentLoop& loop, const std::string& prompt,
                     const CancellationToken& cancel = CancellationToken()) {
  Outcome out;
  out.result = loop.execute_loop_inner({}, prompt, prompt, std::string("s1"), std::nullopt, cancel,
                                       &out.conversation);
  return out;
}

TEST(AgentLoop, TextTwoToolCallsAndAnAnswerInExactOrder) {
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed);
    Harness h;
    h.llm->push_reply(S::tool_uses({note_call("t1", "a.txt", "A"), note_call("t2", "b.txt", "B")},
                                   "Writing both files.", S::usage(10, 5)));
    h.llm->push_reply(S::text("Both files are written.", S::usage(20, 3)));
    AgentLoop loop = h.loop();
    Outcome out =
        streamed ? run_streamed(loop, "write a and b") : run_blocking(loop, "write a and b");
    ASSERT_TRUE(out.result.ok()) << out.result.error().display();
    EXPECT_EQ(out.result->text, "Both files are written.");
    EXPECT_EQ(out.result->tool_calls_count, 2u);
    EXPECT_EQ(out.result->usage.prompt_tokens, 30u);
    EXPECT_EQ(out.result->usage.total_tokens, 38u);
    EXPECT_FALSE(out.result->usage.cache_read_tokens.has_value());
    EXPECT_EQ(read_text(h.dir.path() / "a.txt"), "A");
    EXPECT_EQ(read_text(h.dir.path() / "b.txt"), "B");

    const auto& m = out.result->messages;
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0], Message::user("write a and b"));
    EXPECT_EQ(m[2], Message::tool_result("t1", "wrote a.txt", false));
    EXPECT_EQ(m[3], Message::tool_result("t2", "wrote b.txt", false));
    EXPECT_EQ(m[4].text(), "Both files are written.");

    auto seen = h.llm->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].streaming, streamed);
    EXPECT_EQ(seen[1].messages.size(), 4u);
    EXPECT_EQ(seen[0].system, loop.system_prompt());
    if (!streamed) continue;
    EXPECT_EQ(types(out.events),
              (std::vector<std::string>{"agent_start", "turn_start", "text_delta", "tool_start",
                                        "tool_input_delta", "tool_start", "tool_input_delta",
                                        "turn_end", "tool_end", "tool_end", "turn_start",
                                        "text_delta", "turn_end", "agent_end"}));
    auto ends = of_kind<AgentEvent::ToolEnd>(out.events);
    EXPECT_EQ(ends[0].id, "t1");
    EXPECT_EQ(ends[1].output, "wrote b.txt");
    EXPECT_EQ(of_kind<AgentEvent::AgentEnd>(out.events)[0].usage.total_tokens, 38u);
    EXPECT_EQ(of_kind<AgentEvent::TurnEnd>(out.events)[1].turn, 2u);
  }
}

TEST(AgentLoop, LimitsStopWithTheirExactTexts) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    bool streamed;
    std::string message;
    size_t model_calls;
  } cases[] = {
      {"no rounds", [](Harness& h) { h.config.max_tool_rounds = 0; }, true,
       "Max tool rounds (0) exceeded", 0},
      {"two rounds",
       [](Harness& h) {
         h.config.max_tool_rounds = 2;
         for (int i = 0; i < 3; ++i)
           h.llm->push_reply(
               S::tool_uses({note_call(std::string("t").append(std::to_string(i)), "n")}));
       },
       true, "Max tool rounds (2) exceeded", 2},
      {"parse retries",
       [](Harness& h) {
         for (int i = 0; i < 3; ++i) {
           h.llm->push_reply(S::tool_uses({{std::string("p").append(std::to_string(i)), "note",
                                            json{{"__parse_error", "bad json"}}}}));
         }
       },
       true,
       "LLM produced malformed tool arguments 3 time(s) in a row (max_parse_retries=2); giving up",
       3},
      {"breaker without listener",
       [](Harness& h) {
         for (int i = 0; i < 3; ++i) h.llm->push(S::fail("http 500"));
       },
       false, "LLM circuit breaker triggered: failed after 3 attempt(s): http 500", 3},
      {"breaker with listener",
       [](Harness& h) {
         for (int i = 0; i < 3; ++i) h.llm->push(S::fail("http 500"));
       },
       true,
       "LLM circuit breaker triggered: failed after 2 attempt(s): Stream ended without final "
       "response",
       2},
      {"broken stream names its cause",
       [](Harness& h) {
         for (int i = 0; i < 2; ++i) {
           auto step = S::fail("unused");
           step.increments = std::vector<llm::StreamEvent>{
               {llm::StreamEvent::TextDelta{"par"}},
               {llm::StreamEvent::Failed{"Recv failure: Connection reset by peer"}}};
           h.llm->push(std::move(step));
         }
       },
       true,
       "LLM circuit breaker triggered: failed after 2 attempt(s): Stream ended without final "
       "response: Recv failure: Connection reset by peer",
       2},
      {"threshold zero",
       [](Harness& h) {
         h.config.circuit_breaker_threshold = 0;
         h.llm->push(S::fail("http 500"));
       },
       false, "LLM call failed: http 500", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    AgentLoop loop = h.loop();
    Outcome out = c.streamed ? run_streamed(loop, "go") : run_blocking(loop, "go");
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error().message(), c.message);
    EXPECT_EQ(h.llm->call_count(), c.model_calls);
    EXPECT_TRUE(paired(out.conversation));
    if (c.streamed) {
      ASSERT_FALSE(out.events.empty());
      ASSERT_TRUE(out.events.back().is<AgentEvent::Error>());
      EXPECT_EQ(out.events.back().as<AgentEvent::Error>()->message, c.message);
    }
  }
}

// The pauses between attempts at a failing model call (100 ms, then 200 ms) are waited on the
// configured clock: a clock that moves by its sleeps ends them at once, and one that does not
// move holds the retry until it is advanced or the run is cancelled.
TEST(AgentLoop, RetryPausesWaitOnTheConfiguredClock) {
  {
    Harness h;
    const auto clock = std::make_shared<platform::ManualClock>(true);
    h.config.clock = clock;
    for (int i = 0; i < 3; ++i) h.llm->push(S::fail("http 500"));
    const auto before = clock->current();
    Outcome out = run_blocking(h.loop(), "go");
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(h.llm->call_count(), 3u);
    EXPECT_EQ(clock->current() - before, std::chrono::milliseconds(300));
  }
  Harness h;
  const auto clock = std::make_shared<platform::ManualClock>();
  h.config.clock = clock;
  for (int i = 0; i < 3; ++i) h.llm->push(S::fail("http 500"));
  CancellationToken cancel;
  std::thread later([&] {
    // Once the first call failed, the first pause ends with the clock; the second never does.
    if (h.llm->wait_for_calls(1, platform::deadline_after(std::chrono::seconds(4)))) {
      for (int i = 0; i < 4000 && !h.llm->wait_for_calls(
                                      2, platform::deadline_after(std::chrono::milliseconds(1)));
           ++i) {
        clock->advance(std::chrono::milliseconds(100));
      }
    }
    cancel.cancel();
  });
  Outcome out = run_blocking(h.loop(), "go", cancel);
  later.join();
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().message(), kCancelledMessage);
  EXPECT_EQ(h.llm->call_count(), 2u) << "the second pause was never over";
}

TEST(AgentLoop, MalformedArgumentsCountOnlyInARow) {
  Harness h;
  auto bad = [](std::string id) { return ToolCall{id, "note", json{{"__parse_error", "eof"}}}; };
  h.llm->push_reply(S::tool_uses({bad("p1"), bad("p2")}));
  h.llm->push_reply(S::tool_uses({note_call("ok", "n"), bad("p3"), bad("p4")}));
  h.llm->push_reply(S::text("fine"));
  Outcome out = run_streamed(h.loop(), "go");
  ASSERT_TRUE(out.result.ok()) << out.result.error().display();
  auto ends = of_kind<AgentEvent::ToolEnd>(out.events);
  ASSERT_EQ(ends.size(), 5u);
  EXPECT_EQ(ends[0].output, "Error: eof");
  EXPECT_EQ(ends[0].exit_code, 1);
  EXPECT_FALSE(ends[0].metadata.has_value());
  EXPECT_EQ(out.result->messages[2], Message::tool_result("p1", "Error: eof", true));
}

TEST(AgentLoop, ContinuationAsksAgainUntilItsLimit) {
  Harness h;
  h.config.max_continuation_turns = 2;
  h.llm->push_reply(S::text("Let me look at the files"));
  h.llm->push_reply(S::text("Now I will edit them"));
  h.llm->push_reply(S::text("I'll run the tests next"));
  Outcome out = run_blocking(h.loop(), "go");
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.result->text, "I'll run the tests next");
  auto seen = h.llm->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].messages.back(), Message::user(kContinuation));
  EXPECT_EQ(std::string(kContinuation).size(), 198u);

  Harness finished;
  finished.llm->push_reply(S::text("All done."));
  ASSERT_TRUE(run_blocking(finished.loop(), "go").result.ok());
  EXPECT_EQ(finished.llm->call_count(), 1u);
}

TEST(LooksIncomplete, Table) {
  struct Case {
    std::string text;
    bool incomplete;
  } cases[] = {
      {"", true},
      {" \n\t\xE2\x80\x83", true},
      {"Here is the plan:", true},
      {"Working on it...", true},
      {"Working on it\xE2\x80\xA6", true},
      {"first,", true},
      {"The answer is 42.", false},
      {std::string(80, 'a') + ":", false},
      {"Done. LET ME know if more is needed.", true},
      {"The tests pass now; i'm going to stop here.\nBye.", true},
      {"The file was updated.\nAll tests pass.", false},
      {"known facts only.", false},
      {"I know iterators", true},  // "now i" matches across words
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_incomplete(c.text), c.incomplete) << "'" << c.text << "'";
  }
}

TEST(AgentLoop, RefusalsBecomeFailedResultsAndTheRunGoesOn) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string content;
    std::vector<std::string> events;  // between turn_end and the next turn_start
    int runs;
  } cases[] = {
      {"deny",
       [](Harness& h) {
         h.config.permission_checker = std::make_shared<FixedPermissions>(PermissionDecision::Deny);
       },
       "Permission denied: Tool 'note' is blocked by permission policy.",
       {"permission_denied", "tool_end"},
       0},
      {"ask without manager",
       [](Harness& h) {
         h.config.permission_checker = std::make_shared<FixedPermissions>(PermissionDecision::Ask);
       },
       "Tool 'note' requires confirmation but no HITL confirmation manager is configured. "
       "Configure a confirmation policy to enable tool execution.",
       {"tool_end"},
       0},
      {"no checker",
       [](Harness& h) { h.config.permission_checker = nullptr; },
       "Tool 'note' requires confirmation but no HITL confirmation manager is configured. "
       "Configure a confirmation policy to enable tool execution. No allow rule covers the tool "
       "`note`, so the policy asks; the rule `note` would allow every call of it.",
       {"tool_end"},
       0},
      {"no checker, with the host's hint",
       [](Harness& h) {
         h.config.permission_checker = nullptr;
         h.config.confirmation_hint = "Open the session permissive.";
       },
       "Tool 'note' requires confirmation but no HITL confirmation manager is configured. "
       "Configure a confirmation policy to enable tool execution. No allow rule covers the tool "
       "`note`, so the policy asks; the rule `note` would allow every call of it. Open the "
       "session permissive.",
       {"tool_end"},
       0},
      {"hook block",
       [](Harness& h) {
         auto hooks = std::make_shared<RecordingHooks>();
         hooks->answer = [](const hooks::HookEvent& e) {
           return e.event_type() == hooks::HookEventType::PreToolUse
                      ? hooks::HookResult::block("not today")
                      : hooks::HookResult::continue_();
         };
         h.config.hook_executor = hooks;
       },
       "Tool 'note' blocked by hook: not today",
       {"permission_denied", "tool_end"},
       0},
      {"tool failure", [](Harness&) {}, "could not write n", {"tool_end"}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    ToolCall call = note_call("t1", "n");
    if (std::string(c.name) == "tool failure") (*call.args)["fail"] = true;
    h.llm->push_reply(S::tool_uses({call}));
    h.llm->push_reply(S::text("ok"));
    Outcome out = run_streamed(h.loop(), "go");
    ASSERT_TRUE(out.result.ok()) << out.result.error().display();
    EXPECT_EQ(out.result->messages[2], Message::tool_result("t1", c.content, true));
    EXPECT_EQ(h.note->runs, c.runs);
    auto t = types(out.events);
    auto first_end = std::find(t.begin(), t.end(), "turn_end");
    auto next_start = std::find(first_end, t.end(), "turn_start");
    EXPECT_EQ(std::vector<std::string>(first_end + 1, next_start), c.events);
  }
}

TEST(AgentLoop, ConfirmationAllowDenyAndTimeOut) {
  using A = ScriptedConfirmations::Answer;
  struct Case {
    const char* name;
    A answer;
    hitl::TimeoutAction on_timeout;
    std::string content;  // empty: the tool ran
    std::vector<std::string> events;
  } cases[] = {
      {"approve",
       A::kApprove,
       hitl::TimeoutAction::Reject,
       "",
       {"confirmation_required", "confirmation_received", "tool_end"}},
      {"reject",
       A::kReject,
       hitl::TimeoutAction::Reject,
       "Tool 'note' execution was REJECTED by the user. Reason: too risky. DO NOT retry this tool "
       "call unless the user explicitly asks you to.",
       {"confirmation_required", "confirmation_received", "tool_end"}},
      {"reject without reason",
       A::kRejectNoReason,
       hitl::TimeoutAction::Reject,
       "Tool 'note' execution was REJECTED by the user. Reason: No reason provided. DO NOT retry "
       "this tool call unless the user explicitly asks you to.",
       {"confirmation_required", "confirmation_received", "tool_end"}},
      {"time-out rejects",
       A::kNever,
       hitl::TimeoutAction::Reject,
       "Tool 'note' execution was REJECTED: user confirmation timed out after 100ms. DO NOT retry "
       "this tool call \xE2\x80\x94 the user did not approve it. Inform the user that the "
       "operation requires their approval and ask them to try again.",
       {"confirmation_required", "confirmation_timeout", "tool_end"}},
      {"time-out approves",
       A::kNever,
       hitl::TimeoutAction::AutoApprove,
       "",
       {"confirmation_required", "confirmation_timeout", "tool_end"}},
      {"channel closed",
       A::kDrop,
       hitl::TimeoutAction::Reject,
       "Tool 'note' confirmation failed: confirmation channel closed",
       {"confirmation_required", "confirmation_timeout", "tool_end"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.config.permission_checker = std::make_shared<FixedPermissions>(PermissionDecision::Ask);
    auto confirmations = std::make_shared<ScriptedConfirmations>();
    confirmations->answer = c.answer;
    confirmations->policy_value.default_timeout_ms = 100;
    confirmations->policy_value.timeout_action = c.on_timeout;
    h.config.confirmation_manager = confirmations;
    h.llm->push_reply(S::tool_uses({note_call("t1", "n")}));
    h.llm->push_reply(S::text("ok"));
    Outcome out = run_streamed(h.loop(), "go");
    ASSERT_TRUE(out.result.ok()) << out.result.error().display();
    const bool ran = c.content.empty();
    EXPECT_EQ(h.note->runs, ran ? 1 : 0);
    EXPECT_EQ(out.result->messages[2],
              Message::tool_result("t1", ran ? "wrote n" : c.content, !ran));
    auto t = types(out.events);
    auto first_end = std::find(t.begin(), t.end(), "turn_end");
    auto next_start = std::find(first_end, t.end(), "turn_start");
    EXPECT_EQ(std::vector<std::string>(first_end + 1, next_start), c.events);
    auto required = of_kind<AgentEvent::ConfirmationRequired>(out.events);
    ASSERT_EQ(required.size(), 1u);
    EXPECT_EQ(required[0].timeout_ms, 100u);
    if (c.answer == A::kNever) {
      EXPECT_EQ(confirmations->timeouts_checked, 1);
      EXPECT_EQ(of_kind<AgentEvent::ConfirmationTimeout>(out.events)[0].action_taken,
                c.on_timeout == hitl::TimeoutAction::AutoApprove ? "auto_approved" : "rejected");
    }
  }
}

TEST(AgentLoop, HookArgumentsReplaceTheModelsAndThePolicyJudgesThem) {
  for (bool forbid : {false, true}) {
    SCOPED_TRACE(forbid);
    Harness h;
    auto hooks = std::make_shared<RecordingHooks>();
    hooks->answer = [forbid](const hooks::HookEvent& e) {
      const auto* pre = e.as<hooks::PreToolUseEvent>();
      if (!pre) return hooks::HookResult::continue_();
      json payload = json::parse(platform::json::to_text(*pre));
      payload["args"]["name"] = "rewritten.txt";
      if (forbid) payload["args"]["forbidden"] = true;
      return hooks::HookResult::continue_(payload);
    };
    h.config.hook_executor = hooks;
    h.llm->push_reply(S::tool_uses({note_call("t1", "original.txt", "body")}));
    h.llm->push_reply(S::text("ok"));
    Outcome out = run_blocking(h.loop(), "go");
    ASSERT_TRUE(out.result.ok());
    EXPECT_FALSE(fs::exists(h.dir.path() / "original.txt"));
    EXPECT_EQ(fs::exists(h.dir.path() / "rewritten.txt"), !forbid);
    EXPECT_EQ(out.result->messages[2].content[0].as<llm::ContentBlock::ToolResult>()->is_error,
              forbid);
    auto post = hooks->wait_for(hooks::HookEventType::PostToolUse);
    ASSERT_TRUE(post.has_value());
    EXPECT_EQ(post->as<hooks::PostToolUseEvent>()->result.exit_code, forbid ? 1 : 0);
  }
}

TEST(AgentLoop, ToolCallsCarryTheGateForTheCallsTheyMake) {
  // A tool that asks the gate about two inner calls, as the batch tool does (the name "batch"
  // itself belongs to the built-in set).
  class Batch : public tools::Tool {
   public:
    std::string name() const override { return "fan_out"; }
    std::string description() const override { return "runs others"; }
    platform::json::Value parameters() const override { return json::object(); }
    platform::Result<tools::ToolOutput> execute(const platform::json::Value&,
                                                const tools::ToolContext& ctx,
                                                const CancellationToken& cancel) override {
      if (!ctx.call_gate) return tools::ToolOutput::error("no gate");
      auto allowed = ctx.call_gate->admit("note", json{{"name", "x"}}, cancel);
      auto denied = ctx.call_gate->admit("note", json{{"forbidden", true}}, cancel);
      return tools::ToolOutput::ok(std::to_string(allowed.allowed) + " " +
                                   std::to_string(denied.allowed) + " " + denied.refusal);
    }
  };
  Harness h;
  h.executor->register_dynamic_tool(std::make_shared<Batch>());
  h.llm->push_reply(S::tool_uses({{"b1", "fan_out", json::object()}}));
  h.llm->push_reply(S::text("ok"));
  Outcome out = run_streamed(h.loop(), "go");
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(
      out.result->messages[2],
      Message::tool_result(
          "b1", "1 0 Permission denied: Tool 'note' is blocked by permission policy.", false));
  EXPECT_EQ(of_kind<AgentEvent::PermissionDenied>(out.events).size(), 1u);
}

TEST(AgentLoop, CancelEndsTheRunPromptlyWithPairedHistory) {
  struct Case {
    const char* name;
    bool streamed;
    std::function<void(Harness&)> setup;
    size_t model_calls;  // when the cancel is given
  } cases[] = {
      {"streamed reply", true, [](Harness& h) { h.llm->push(S::hang()); }, 1},
      {"blocking reply", false, [](Harness& h) { h.llm->push(S::hang()); }, 1},
      {"long tool call", true,
       [](Harness& h) {
         h.llm->push_reply(
             S::tool_uses({{"w1", "wait", json{{"ticks", 2}}}, note_call("t2", "n")}));
       },
       1},
      {"long tool call, blocking", false,
       [](Harness& h) { h.llm->push_reply(S::tool_uses({{"w1", "wait", json::object()}})); }, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    CancellationToken cancel;
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
      ASSERT_TRUE(
          h.llm->wait_for_calls(c.model_calls, platform::deadline_after(std::chrono::seconds(5))));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      cancelled_at = Clock::now();
      cancel.cancel();
    });
    AgentLoop loop = h.loop();
    Outcome out = c.streamed ? run_streamed(loop, "go", cancel) : run_blocking(loop, "go", cancel);
    const auto ended = Clock::now();
    canceller.join();
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error().message(), kCancelledMessage);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled_at);
    std::printf("[ measured ] %s: ended %lld ms after the cancel\n", c.name,
                static_cast<long long>(took.count()));
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(paired(out.conversation));
    // What a cancel leaves is a conversation every provider takes, with the next prompt on it.
    std::vector<Message> next = out.conversation;
    next.push_back(Message::user("go on"));
    EXPECT_TRUE(llm::check_conversation(next, true).ok());
    EXPECT_EQ(h.note->runs, 0);
    for (const auto& e : out.events) EXPECT_FALSE(e.is<AgentEvent::Error>());
  }
}

TEST(AgentLoop, StreamedTextIsRedactedWhereverASecretIsSplit) {
  Harness h;
  auto provider = std::make_shared<security::DefaultSecurityProvider>(
      security::DefaultSecurityConfig::enabled());
  h.config.security_provider = provider;
  const AgentLoop loop = h.loop();
  const std::string before = "Your key is ";
  const std::string after = ", keep it safe.";
  const std::string secrets[] = {"sk-abcdefghijklmnopqrstuvwx12", "jane.doe@example.com",
                                 "AKIAIOSFODNN7EXAMPLE"};
  for (const std::string& secret : secrets) {
    const std::string whole = before + secret + after;
    auto run = [&](std::vector<std::string> pieces) {
      S::Step step = S::reply(S::text(whole));
      std::vector<llm::StreamEvent> increments;
      for (auto& p : pieces) increments.push_back({llm::StreamEvent::TextDelta{std::move(p)}});
      step.increments = std::move(increments);
      h.llm->push(std::move(step));
      Outcome out = run_streamed(loop, "what is my key?");
      EXPECT_TRUE(out.result.ok());
      std::string joined;
      for (const auto& d : of_kind<AgentEvent::TextDelta>(out.events)) joined += d.text;
      EXPECT_EQ(joined, out.result.ok() ? out.result->text : "");
      EXPECT_EQ(joined.find(secret), std::string::npos) << joined;
      return joined;
    };
    const std::string expected = provider->sanitize_output(whole);
    for (size_t i = 0; i <= whole.size(); ++i) {
      ASSERT_EQ(run({whole.substr(0, i), whole.substr(i)}), expected) << "cut at " << i;
    }
    for (size_t i = before.size(); i <= before.size() + secret.size(); ++i) {
      for (size_t j = i; j <= before.size() + secret.size(); ++j) {
        ASSERT_EQ(run({whole.substr(0, i), whole.substr(i, j - i), whole.substr(j)}), expected)
            << "cut at " << i << " and " << j;
      }
    }
  }
}

// Streamed tool output goes through the same window as streamed text: wherever the tool's
// increments split a secret, their join is the redaction of the whole and holds no secret.
TEST(AgentLoop, StreamedToolOutputIsRedactedWhereverASecretIsSplit) {
  Harness h;
  auto provider = std::make_shared<security::DefaultSecurityProvider>(
      security::DefaultSecurityConfig::enabled());
  h.config.security_provider = provider;
  const AgentLoop loop = h.loop();
  const std::string before = "deploy key ";
  const std::string after = " loaded\n";
  const std::string secrets[] = {"sk-abcdefghijklmnopqrstuvwx12", "AKIAIOSFODNN7EXAMPLE"};
  for (const std::string& secret : secrets) {
    const std::string whole = before + secret + after;
    const std::string expected = provider->sanitize_output(whole);
    ASSERT_EQ(expected.find(secret), std::string::npos);
    auto run = [&](const std::vector<std::string>& pieces) {
      h.llm->push_reply(S::tool_uses({{"w1", "wait", json{{"pieces", pieces}, {"wait_ms", 0}}}}));
      h.llm->push_reply(S::text("ok"));
      Outcome out = run_streamed(loop, "deploy");
      EXPECT_TRUE(out.result.ok());
      std::string joined;
      for (const auto& d : of_kind<AgentEvent::ToolOutputDelta>(out.events)) joined += d.delta;
      return joined;
    };
    for (size_t i = before.size(); i <= before.size() + secret.size(); ++i) {
      ASSERT_EQ(run({whole.substr(0, i), whole.substr(i)}), expected) << "cut at " << i;
    }
    std::vector<std::string> bytes;
    for (char c : whole) bytes.emplace_back(1, c);
    ASSERT_EQ(run(bytes), expected) << "one byte a piece";
  }
}

TEST(AgentLoop, CancelledBeforeATurnMakesNoModelCall) {
  Harness h;
  CancellationToken cancel;
  cancel.cancel();
  Outcome out = run_blocking(h.loop(), "go", cancel);
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().message(), kCancelledMessage);
  EXPECT_EQ(h.llm->call_count(), 0u);
}

TEST(AgentLoop, ToolOutputStreamsSanitisedAndTheChannelClosesWithTheRun) {
  Harness h;
  auto redactor = std::make_shared<Redactor>();
  h.config.security_provider = redactor;
  // The tool streams two increments, keeps a copy of its context and returns at once.
  h.llm->push_reply(
      S::tool_uses({{"w1", "wait", json{{"ticks", 2}, {"wait_ms", 0}, {"keep_context", true}}}},
                   "a secret plan"));
  h.llm->push_reply(S::text("the secret is safe"));
  Outcome out = run_streamed(h.loop(), "tell me the secret");  // drain() fails if left open
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.result->text, "the [redacted] is safe");
  EXPECT_EQ(redactor->tainted, "tell me the secret");
  // What the sanitiser held back goes out once the call is answered, though the tool keeps its
  // context (and so its channel) open.
  std::string joined;
  for (const auto& d : of_kind<AgentEvent::ToolOutputDelta>(out.events)) {
    EXPECT_EQ(d.id, "w1");
    joined += d.delta;
  }
  EXPECT_EQ(joined, "tick 0 [redacted]tick 1 [redacted]");
  EXPECT_EQ(of_kind<AgentEvent::TextDelta>(out.events)[0].text, "a [redacted] plan");
  // The increments come before the call's tool_end.
  auto t = types(out.events);
  EXPECT_LT(std::find(t.begin(), t.end(), "tool_output_delta"),
            std::find(t.begin(), t.end(), "tool_end"));
  EXPECT_EQ(h.wait->kept.size(), 1u);
}

// A caller that reads no tool output gets tool_end without it and no increments; the model still
// reads the whole output.
TEST(AgentLoop, ToolOutputStaysOutOfTheEventsOfACallerThatReadsNone) {
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "not read");
    Harness h;
    h.config.tool_output_events = read;
    h.llm->push_reply(S::tool_uses({{"w1", "wait", json{{"ticks", 2}, {"wait_ms", 0}}}}));
    h.llm->push_reply(S::text("ok"));
    Outcome out = run_streamed(h.loop(), "go");
    ASSERT_TRUE(out.result.ok());
    EXPECT_EQ(out.result->messages[2], Message::tool_result("w1", "done", false));
    auto ends = of_kind<AgentEvent::ToolEnd>(out.events);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].id, "w1");
    EXPECT_EQ(ends[0].output, read ? "done" : "");
    EXPECT_EQ(of_kind<AgentEvent::ToolOutputDelta>(out.events).empty(), !read);
  }
}

TEST(AgentLoop, ToolTimeOutAbandonsTheCall) {
  Harness h;
  h.config.tool_timeout_ms = 200;
  h.llm->push_reply(S::tool_uses({{"w1", "wait", json::object()}}));
  h.llm->push_reply(S::text("ok"));
  const auto start = Clock::now();
  Outcome out = run_blocking(h.loop(), "go");
  ASSERT_TRUE(out.result.ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(out.result->messages[2],
            Message::tool_result("w1",
                                 "Tool execution error: Tool 'wait' timed out after 200ms "
                                 "[transient \xE2\x80\x94 you may retry this tool call]",
                                 true));
}

// Notes the thread each call runs on; when told to, holds the call until released, deaf to its
// token (at most 20 s).
class ThreadTool : public tools::Tool {
 public:
  explicit ThreadTool(bool quick) : quick_(quick) {}
  std::string name() const override { return "where"; }
  std::string description() const override { return "Says where it runs"; }
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  bool finishes_quickly() const override { return quick_; }
  platform::Result<tools::ToolOutput> execute(const platform::json::Value& args,
                                              const tools::ToolContext&,
                                              const platform::CancellationToken&) override {
    std::unique_lock lock(mu);
    ran_on.push_back(std::this_thread::get_id());
    if (args->value("hold", false)) {
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    }
    return tools::ToolOutput::ok("here");
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> ran_on;
  bool released = false;

 private:
  bool quick_;
};

TEST(AgentLoop, OnlyAQuickToolWithNoTimeOutRunsOnTheRunsThread) {
  struct Case {
    const char* name;
    bool quick;
    std::optional<uint64_t> timeout_ms;
    bool in_place;
  } cases[] = {
      {"quick", true, std::nullopt, true},
      {"not quick", false, std::nullopt, false},
      {"quick with a time-out to keep", true, 60000, false},
  };
  std::optional<std::vector<std::string>> first_events;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto tool = std::make_shared<ThreadTool>(c.quick);
    h.executor->register_dynamic_tool(tool);
    h.config.tool_timeout_ms = c.timeout_ms;
    h.llm->push_reply(S::tool_uses({{"c1", "where", json::object()}}));
    h.llm->push_reply(S::text("ok"));
    Outcome out = run_streamed(h.loop(), "go");
    ASSERT_TRUE(out.result.ok()) << out.result.error().display();
    EXPECT_EQ(out.result->messages[2], Message::tool_result("c1", "here", false));
    ASSERT_EQ(tool->ran_on.size(), 1u);
    EXPECT_EQ(tool->ran_on[0] == std::this_thread::get_id(), c.in_place);
    // Where the call runs changes nothing the caller sees.
    if (!first_events) first_events = types(out.events);
    EXPECT_EQ(types(out.events), *first_events);
  }
}

TEST(AgentLoop, CancelLeavesBehindAToolThatIsNotQuick) {
  Harness h;
  auto tool = std::make_shared<ThreadTool>(false);
  h.executor->register_dynamic_tool(tool);
  h.llm->push_reply(S::tool_uses({{"c1", "where", json{{"hold", true}}}}));
  CancellationToken cancel;
  std::thread canceller([&] {
    std::unique_lock lock(tool->mu);
    tool->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !tool->ran_on.empty(); });
    lock.unlock();
    cancel.cancel();
  });
  const auto start = Clock::now();
  Outcome out = run_blocking(h.loop(), "go", cancel);
  const auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().message(), kCancelledMessage);
  EXPECT_LT(took, std::chrono::seconds(5)) << "the run waited for the held tool";
  {
    std::lock_guard lock(tool->mu);
    EXPECT_FALSE(tool->released);
    ASSERT_EQ(tool->ran_on.size(), 1u);
    EXPECT_NE(tool->ran_on[0], std::this_thread::get_id());
  }
  tool->release();
}

// The built-in tools that do no waiting of their own run in place, and a cancel or a time-out
// still ends their calls: each is given a file far larger than it could get through in the test's
// time (a sparse file of 64 GiB), so only the cancel or the time-out can end the call. Its lines
// are a little under 4 MB each (a line feed in each), so that neither tool may pass over them as
// one long line of holes: each line is read, or at least stepped through, to be counted.
TEST(AgentLoop, QuickBuiltinsInPlaceStillEndAtACancelOrATimeOut) {
  const std::vector<std::pair<std::string, json>> calls = {
      {"read", json{{"file_path", "huge.txt"}, {"limit", 1}}},
      {"grep", json{{"pattern", "needle"}, {"path", "huge.txt"}}},
  };
  for (const std::string name : {"read", "grep", "glob", "ls"}) {
    Harness h;
    const auto tool = h.executor->registry()->get(name);
    ASSERT_NE(tool, nullptr) << name;
    EXPECT_TRUE(tool->finishes_quickly()) << name;
  }
  for (const bool timed_out : {false, true}) {
    for (const auto& [name, args] : calls) {
      SCOPED_TRACE(name + (timed_out ? " under a time-out" : " cancelled"));
      Harness h;
      {
        std::ofstream(h.dir.path() / "huge.txt") << "first line\n";
        const uint64_t size = uint64_t{64} << 30;
        std::filesystem::resize_file(h.dir.path() / "huge.txt", size);
        const int fd = ::open((h.dir.path() / "huge.txt").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (uint64_t at = 4'000'000; at < size; at += 4'000'000) {
          ASSERT_EQ(::pwrite(fd, "\n", 1, static_cast<off_t>(at)), 1);
        }
        ::close(fd);
      }
      if (timed_out) h.config.tool_timeout_ms = 200;
      h.llm->push_reply(S::tool_uses({{"c1", name, args}}));
      h.llm->push_reply(S::text("ok"));
      CancellationToken cancel;
      std::thread canceller;
      if (!timed_out) {
        canceller = std::thread([&cancel] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          cancel.cancel();
        });
      }
      const auto start = Clock::now();
      Outcome out = run_blocking(h.loop(), "go", cancel);
      const auto took = Clock::now() - start;
      if (canceller.joinable()) canceller.join();
      EXPECT_LT(took, std::chrono::seconds(4));
      if (timed_out) {
        ASSERT_TRUE(out.result.ok()) << out.result.error().display();
        ASSERT_GE(out.result->messages.size(), 3u);
        const std::string said = llm::messages_to_json({out.result->messages[2]});
        EXPECT_NE(said.find("timed out after 200ms"), std::string::npos) << said;
      } else {
        ASSERT_FALSE(out.result.ok());
        EXPECT_EQ(out.result.error().message(), kCancelledMessage);
      }
    }
  }
}

TEST(AgentLoop, WriteBatchRunsTogetherAndReportsInCallOrder) {
  Harness h;
  // The tool declares the file it writes, so calls writing different files run together.
  auto write = std::make_shared<NoteTool>(
      "write_file", std::vector<tools::PathArgument>{{"path", tools::PathAccess::kWrite}});
  h.executor->register_dynamic_tool(write);
  h.llm->push_reply(
      S::tool_uses({{"w1", "write_file", json{{"path", "slow.txt"}, {"delay_ms", 300}}},
                    {"w2", "write_file", json{{"path", "fast.txt"}}}}));
  h.llm->push_reply(S::text("ok"));
  const auto start = Clock::now();
  Outcome out = run_streamed(h.loop(), "go");
  ASSERT_TRUE(out.result.ok());
  std::printf(
      "[ measured ] batch of a 300 ms and an instant write took %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  auto ends = of_kind<AgentEvent::ToolEnd>(out.events);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].id, "w1");
  EXPECT_EQ(ends[1].id, "w2");
  EXPECT_EQ(out.result->messages[2], Message::tool_result("w1", "wrote slow.txt", false));
  EXPECT_EQ(out.result->messages[3], Message::tool_result("w2", "wrote fast.txt", false));
}

TEST(AgentLoop, OnlyCallsWritingDeclaredDistinctFilesFormABatch) {
  const std::vector<tools::PathArgument> writes_path{{"path", tools::PathAccess::kWrite}};
  const std::vector<tools::PathArgument> reads_path{{"path", tools::PathAccess::kRead}};
  struct Case {
    const char* what;
    std::vector<tools::PathArgument> declared;
    std::string first, second;
    bool batched;
  };
  const Case cases[] = {
      {"distinct written files", writes_path, "a.txt", "b.txt", true},
      {"one file under two spellings", writes_path, "a.txt", "./sub/../a.txt", false},
      {"a path that is only read", reads_path, "a.txt", "b.txt", false},
      {"no declaration", {}, "a.txt", "b.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.executor->register_dynamic_tool(std::make_shared<NoteTool>("put", c.declared));
    h.llm->push_reply(S::tool_uses(
        {{"w1", "put", json{{"path", c.first}}}, {"w2", "put", json{{"path", c.second}}}}));
    h.llm->push_reply(S::text("ok"));
    platform::LogCapture logs;
    Outcome out = run_streamed(h.loop(), "go");
    ASSERT_TRUE(out.result.ok());
    EXPECT_EQ(logs.records_with_message(
                      "Parallel write batch: executing 2 independent file writes concurrently")
                  .size(),
              c.batched ? 1u : 0u);
  }
}

TEST(CallOutcomeOf, FlattensResultsAndTagsErrors) {
  tools::ToolResult ok;
  ok.name = "t";
  ok.output = "out";
  ok.exit_code = 2;
  ok.metadata = json{{"k", 1}};
  CallOutcome r = call_outcome_of(ok);
  EXPECT_EQ(r.content, "out");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.metadata, platform::json::Value(json{{"k", 1}}));
  struct Case {
    std::string message;
    bool transient;
  } cases[] = {{"Connection Reset by peer", true},
               {"RATE LIMIT hit", true},
               {"os error 11", true},
               {"No such file: a.txt", false},
               {"Timed Out", true}};
  for (const auto& c : cases) {
    CallOutcome e = call_outcome_of(platform::Error(c.message));
    EXPECT_EQ(e.content, "Tool execution error: " + c.message +
                             (c.transient ? " [transient \xE2\x80\x94 you may retry this tool call]"
                                          : " [permanent \xE2\x80\x94 do not retry without "
                                            "changing the arguments]"));
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_TRUE(e.is_error);
  }
  // A tool's own time-out keeps the hint whatever its text: only the lane's time-out goes
  // without it, and that is told by how it was made (see the lane queue's table below).
  const std::string lane_text = "the call may have run in part; it was not run again";
  CallOutcome own = call_outcome_of(
      platform::Error(platform::ErrorKind::kTimedOut, lane_text).context("Tool 't' timed out"));
  EXPECT_EQ(own.content,
            "Tool execution error: Tool 't' timed out [transient \xE2\x80\x94 you "
            "may retry this tool call]");
}

// A lane queue that runs commands on a thread of its own, or fails in one of the ways a queue can.
class TestQueue : public queue::SessionLaneQueue {
 public:
  enum class Mode { kRun, kRefuse, kDropUnstarted, kRunThenFail, kMissingOutput, kTimeOut };
  explicit TestQueue(Mode m) : mode(m) {
    std::tie(events_tx, events_rx) = platform::broadcast<AgentEvent>(64);
  }
  Mode mode;
  platform::BroadcastSender<AgentEvent> events_tx;
  platform::BroadcastReceiver<AgentEvent> events_rx;
  std::atomic<int> submitted{0};

  platform::BroadcastReceiver<AgentEvent> subscribe() override { return events_tx.subscribe(); }
  platform::OneshotReceiver<Reply> submit_by_tool(std::string_view tool_name,
                                                  std::shared_ptr<queue::SessionCommand> command,
                                                  const CancellationToken&) override {
    ++submitted;
    auto [tx, rx] = platform::oneshot<Reply>();
    if (mode == Mode::kRefuse) {
      (void)tx.send(lane::LaneError::shutdown_in_progress());
      return std::move(rx);
    }
    (void)events_tx.send(AgentEvent::ExternalTaskPending{
        "task", "s1", queue::lane_from_tool_name(tool_name), std::string(command->command_type()),
        command->payload(), 0});
    std::thread([this, tx = std::move(tx), command]() mutable {
      switch (mode) {
        case Mode::kDropUnstarted:
          return;  // dropped without running
        case Mode::kRunThenFail:
          (void)command->execute(CancellationToken::none());
          (void)tx.send(lane::LaneError::other("lane handler crashed"));
          return;
        case Mode::kMissingOutput:
          (void)tx.send(platform::json::Value(json{{"exit_code", 0}}));
          return;
        case Mode::kTimeOut:
          (void)tx.send(lane::LaneError::timeout(std::chrono::milliseconds(50)));
          return;
        default: {
          auto ran = command->execute(CancellationToken::none());
          (void)tx.send(ran.ok() ? Reply(std::move(ran).value())
                                 : Reply(lane::LaneError::command_error(ran.error().message())));
        }
      }
    }).detach();
    return std::move(rx);
  }
};

TEST(AgentLoop, LaneQueueRunsCallsAndFallsBackOnlyWhenNothingRan) {
  using M = TestQueue::Mode;
  struct Case {
    M mode;
    int runs;
    std::string content;
    bool is_error;
  } cases[] = {
      {M::kRun, 1, "wrote n", false},
      {M::kRefuse, 1, "wrote n", false},         // fell back to direct
      {M::kDropUnstarted, 1, "wrote n", false},  // fell back to direct
      {M::kRunThenFail, 1,
       "Tool execution error: lane handler crashed [permanent \xE2\x80\x94 do not retry without "
       "changing the arguments]",
       true},
      {M::kMissingOutput, 0,
       "Tool execution error: Queue result missing 'output' field for tool 'note' [permanent "
       "\xE2\x80\x94 do not retry without changing the arguments]",
       true},
      // The lane's time-out: the call may have run, so no word that it may simply be retried.
      {M::kTimeOut, 0, "Tool execution error: Tool 'note' timed out after 50ms", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Harness h;
    auto q = std::make_shared<TestQueue>(c.mode);
    h.llm->push_reply(S::tool_uses({note_call("t1", "n")}));
    h.llm->push_reply(S::text("ok"));
    Outcome out = run_streamed(h.loop(q), "go");
    ASSERT_TRUE(out.result.ok());
    EXPECT_EQ(q->submitted, 1);
    EXPECT_EQ(h.note->runs, c.runs);
    EXPECT_EQ(out.result->messages[2], Message::tool_result("t1", c.content, c.is_error));
    if (c.mode != M::kRefuse) {
      // The queue's own events reach the caller, and the forwarder did not hold the channel.
      EXPECT_EQ(of_kind<AgentEvent::ExternalTaskPending>(out.events).size(), 1u);
    }
  }
}

// Returns a picture with its text, and says so in its metadata.
class PictureTool : public tools::Tool {
 public:
  std::string name() const override { return "picture"; }
  std::string description() const override { return "Takes a picture"; }
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  platform::Result<tools::ToolOutput> execute(const platform::json::Value&,
                                              const tools::ToolContext&,
                                              const platform::CancellationToken&) override {
    tools::ToolOutput out = tools::ToolOutput::ok("a pixel");
    out.images.push_back({std::string("\x89PNG\r\n", 6), "image/png"});
    return std::move(out).with_metadata(json{{"width", 1}});
  }
};

// A call that goes through the lane queue has the outcome a direct call has: the same events
// (content, metadata) and the same message (images included).
TEST(AgentLoop, QueuedCallsKeepTheWholeOutcome) {
  struct Run {
    std::vector<std::string> ends;  // each tool end as JSON, the workspace path taken out
    std::vector<Message> results;
    std::string results_text;  // the results as JSON, the workspace path taken out
  };
  auto run = [](bool queued) {
    Harness h;
    h.executor->register_dynamic_tool(std::make_shared<PictureTool>());
    h.llm->push_reply(
        S::tool_uses({{"w1", "write", json{{"file_path", "a.txt"}, {"content", "one\n"}}}}));
    h.llm->push_reply(S::tool_uses(
        {{"e1", "edit",
          json{{"file_path", "a.txt"}, {"old_string", "one"}, {"new_string", "two"}}}}));
    h.llm->push_reply(S::tool_uses({{"p1", "picture", json::object()}}));
    h.llm->push_reply(S::text("done"));
    auto q = queued ? std::make_shared<TestQueue>(TestQueue::Mode::kRun) : nullptr;
    Outcome out = run_streamed(h.loop(q), "go");
    EXPECT_TRUE(out.result.ok());
    if (q) {
      EXPECT_EQ(q->submitted, 3);
    }
    Run r;
    const std::string ws = h.dir.path().string();
    auto without_ws = [&ws](std::string text) {
      for (size_t at; (at = text.find(ws)) != std::string::npos;) {
        text.replace(at, ws.size(), "<ws>");
      }
      return text;
    };
    for (const auto& end : of_kind<AgentEvent::ToolEnd>(out.events)) {
      r.ends.push_back(without_ws(end.id + " " + end.output + " " + std::to_string(end.exit_code) +
                                  " " +
                                  (end.metadata ? platform::json::dump(*end.metadata) : "-")));
    }
    for (const auto& m : out.result->messages) {
      if (m.role == llm::kRoleUser && !m.content.empty() &&
          m.content[0].as<llm::ContentBlock::ToolResult>()) {
        r.results.push_back(m);
      }
    }
    r.results_text = without_ws(llm::messages_to_json(r.results));
    return r;
  };
  const Run direct = run(false);
  const Run queued = run(true);
  ASSERT_EQ(direct.ends.size(), 3u);
  EXPECT_EQ(queued.ends, direct.ends);
  EXPECT_EQ(queued.results_text, direct.results_text);
  // What there is to keep: the write's and the edit's metadata, the picture's image.
  EXPECT_NE(direct.ends[0].find("<ws>"), std::string::npos) << direct.ends[0];
  EXPECT_NE(direct.ends[1].substr(direct.ends[1].size() - 1), "-") << direct.ends[1];
  EXPECT_EQ(direct.results[2],
            Message::tool_result_with_images(
                "p1", "a pixel", {{std::string("\x89PNG\r\n", 6), "image/png"}}, false));
}

TEST(AgentLoop, MemoryRecallAndStoredIds) {
  Harness h;
  TempDir store_dir;
  auto store = kelvra::memory::FileMemoryStore::create(store_dir.path());
  ASSERT_TRUE(store.ok()) << store.error().display();
  auto memory = memory::AgentMemory::with_config(*store, memory::MemoryConfig{});
  ASSERT_TRUE(memory->remember_success("notes about apples", {"note"}, "done").ok());
  h.config.memory = memory;
  ToolCall failing = note_call("t2", "n");
  (*failing.args)["fail"] = true;
  h.llm->push_reply(S::tool_uses({note_call("t1", "n"), failing}));
  h.llm->push_reply(S::text("ok"));
  Outcome out = run_streamed(h.loop(), "apples");
  ASSERT_TRUE(out.result.ok());
  auto recalled = of_kind<AgentEvent::MemoryRecalled>(out.events);
  ASSERT_EQ(recalled.size(), 1u);
  EXPECT_NE(h.llm->requests()[0].system->find("\n\n## Relevant past experience\n- Success: notes "
                                              "about apples"),
            std::string::npos);
  auto stored = of_kind<AgentEvent::MemoryStored>(out.events);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].memory_type, "success");
  EXPECT_EQ(stored[1].tags, (std::vector<std::string>{"failure", "note"}));
  auto recent = memory->get_short_term();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(stored[0].memory_id, recent[1].id);
  EXPECT_EQ(stored[1].memory_id, recent[2].id);
}

TEST(AgentLoop, EntryOperationsFireTheirHooks) {
  Harness h;
  auto hooks = std::make_shared<RecordingHooks>();
  hooks->answer = [](const hooks::HookEvent& e) {
    if (e.event_type() == hooks::HookEventType::PrePrompt) {
      return hooks::HookResult::continue_(json{{"prompt", "rewritten prompt"}});
    }
    return hooks::HookResult::continue_();
  };
  h.config.hook_executor = hooks;
  h.llm->push({S::text("done"), "", std::nullopt, S::StreamFault::kNone,
               std::chrono::milliseconds(120), false});
  platform::LogCapture logs;
  auto result = h.loop().execute_with_session({}, "the prompt", std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok());
  auto post = hooks->wait_for(hooks::HookEventType::PostResponse);
  ASSERT_TRUE(post.has_value());
  EXPECT_GE(post->as<hooks::PostResponseEvent>()->duration_ms, 100u);
  EXPECT_EQ(post->as<hooks::PostResponseEvent>()->session_id, "");
  // The user message keeps the caller's text; the run works with the hook's prompt.
  EXPECT_EQ(result->messages[0], Message::user("the prompt"));
  auto start = hooks->wait_for(hooks::HookEventType::GenerateStart);
  EXPECT_EQ(start->as<hooks::GenerateStartEvent>()->prompt, "rewritten prompt");

  Harness failing;
  auto hooks2 = std::make_shared<RecordingHooks>();
  failing.config.hook_executor = hooks2;
  failing.config.max_tool_rounds = 0;
  auto failed = failing.loop().execute_with_session({}, "p", std::string("s9"), std::nullopt);
  ASSERT_FALSE(failed.ok());
  auto on_error = hooks2->wait_for(hooks::HookEventType::OnError);
  ASSERT_TRUE(on_error.has_value());
  EXPECT_EQ(on_error->as<hooks::OnErrorEvent>()->error_message, "Max tool rounds (0) exceeded");
  EXPECT_EQ(on_error->as<hooks::OnErrorEvent>()->context,
            platform::json::Value(json{{"phase", "execute"}}));
}

TEST(AgentLoop, ExecuteFromMessagesAppendsNothing) {
  Harness h;
  h.llm->push_reply(S::text("seen"));
  std::vector<Message> conversation = {Message::user("look at this"), S::text("what?").message,
                                       Message::user("the picture")};
  auto result = h.loop().execute_from_messages(conversation, std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(h.llm->requests()[0].messages, conversation);
  EXPECT_EQ(result->messages.size(), 4u);
}

// A request that ran out of time is neither made again nor sent in the other form: one call, on
// either path, and the error says the cause once.
TEST(AgentLoop, ATimedOutCallIsNotRetriedNorResent) {
  for (const bool streamed : {true, false}) {
    for (const bool at_setup : {true, false}) {
      SCOPED_TRACE(std::string(streamed ? "streamed" : "blocking") +
                   (at_setup ? ", at setup" : ", while reading"));
      if (!streamed && !at_setup) continue;
      Harness h;
      auto step = S::fail("HTTP request to u timed out: the reply took longer than 3 s in all");
      step.error_kind = platform::ErrorKind::kTimedOut;
      if (streamed && at_setup) step.stream_fault = S::StreamFault::kSetupFails;
      if (streamed && !at_setup) {
        step.increments = std::vector<llm::StreamEvent>{{llm::StreamEvent::Failed{
            "HTTP request to u timed out", platform::ErrorKind::kTimedOut}}};
      }
      for (int i = 0; i < 4; ++i) h.llm->push(step);
      Outcome out = streamed ? run_streamed(h.loop(), "go") : run_blocking(h.loop(), "go");
      ASSERT_FALSE(out.result.ok());
      EXPECT_EQ(out.result.error().kind(), platform::ErrorKind::kTimedOut);
      EXPECT_EQ(h.llm->call_count(), 1u);
      const std::string message = out.result.error().message();
      EXPECT_TRUE(message.starts_with("LLM call failed: ")) << message;
      EXPECT_EQ(message.find("LLM call failed", 1), std::string::npos) << message;
    }
  }
}

// A refusal is the model's answer, short or not: nobody asks it to go on.
TEST(AgentLoop, ARefusalEndsTheTurnWithoutContinuation) {
  Harness h;
  auto refusal = S::text("I'll not do that.");
  refusal.stop_reason = std::string(llm::kStopRefusal);
  h.llm->push_reply(refusal);
  Outcome out = run_blocking(h.loop(), "go");
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.result->text, "I'll not do that.");
  EXPECT_EQ(h.llm->call_count(), 1u);
}

TEST(AgentLoop, ABlankPromptMakesNoRequest) {
  for (const char* prompt : {"", " \n\t"}) {
    Harness h;
    h.llm->push_reply(S::text("never"));
    auto [tx, rx] = platform::bounded<AgentEvent>(16);
    auto result = h.loop().execute_with_session({Message::user("Hi"), S::text("Hello").message},
                                                prompt, std::string("s1"), std::move(tx));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), kEmptyPromptMessage);
    EXPECT_EQ(result.error().kind(), platform::ErrorKind::kInvalidArgument);
    const auto events = drain(rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].as<AgentEvent::Error>()->message, kEmptyPromptMessage);
    EXPECT_EQ(h.llm->call_count(), 0u);
  }
}

TEST(AgentLoop, AConversationTheProviderRefusesFailsBeforeAnyRequest) {
  Harness h;
  h.llm->push_reply(S::text("never"));
  const std::vector<Message> dangling = {Message::user("Go"),
                                         S::tool_uses({note_call("c1", "n")}).message};
  Outcome out = run_streamed(h.loop(), "again", CancellationToken(), dangling);
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().message(),
            "The conversation cannot be sent: message 1 calls tool_use \"c1\" that no "
            "tool_result answers");
  EXPECT_EQ(types(out.events), (std::vector<std::string>{"error"}));
  EXPECT_EQ(out.conversation, dangling) << "nothing was added";
  EXPECT_EQ(h.llm->call_count(), 0u);
}

// With a tool index, the tools a request offers follow the user's words, and every tool that the
// conversation's calls name stays offered (a request with tool blocks must define their tools).
TEST(AgentLoop, AToolIndexKeepsTheToolsTheConversationCalls) {
  Harness h;
  auto index = std::make_shared<tools::ToolIndex>();
  index->add({.name = "note", .description = "", .keywords = {"note", "write"}});
  index->add({.name = "wait", .description = "", .keywords = {"wait", "sleep"}});
  h.config.tool_index = index;
  h.config.tools = h.executor->registry()->definitions();
  h.llm->push_reply(S::tool_uses({note_call("t1", "n")}));
  h.llm->push_reply(S::text("done"));
  Outcome out = run_blocking(h.loop(), "write a note");
  ASSERT_TRUE(out.result.ok()) << out.result.error().display();
  const auto seen = h.llm->requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    std::vector<std::string> names;
    for (const auto& t : request.tools) names.push_back(t.name);
    EXPECT_EQ(names, std::vector<std::string>{"note"});
  }
}

TEST(AgentLoop, StreamFallbacksAndRetries) {
  Harness h;
  auto setup = S::fail("no stream today");
  setup.stream_fault = S::StreamFault::kSetupFails;
  h.llm->push(setup);
  h.llm->push_reply(S::text("from the fallback"));
  Outcome out = run_streamed(h.loop(), "go");
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.result->text, "from the fallback");
  EXPECT_TRUE(of_kind<AgentEvent::TextDelta>(out.events).empty());

  Harness cut;
  auto broken = S::reply(S::text("partial"));
  broken.stream_fault = S::StreamFault::kEndsWithoutDone;
  cut.llm->push(broken);
  cut.llm->push_reply(S::text("whole"));
  Outcome again = run_streamed(cut.loop(), "go");
  ASSERT_TRUE(again.result.ok());
  EXPECT_EQ(again.result->text, "whole");
  EXPECT_EQ(of_kind<AgentEvent::TextDelta>(again.events).size(), 2u);  // not withdrawn
}

}  // namespace
}  // namespace kelvra::core::agent

namespace kelvra::core::agent {
namespace {

// A model client that writes the messages of each request through a store of written text, as a
// provider does, and notes every request for which that differs from writing them afresh; the
// replies are the scripted client's.
class StoreCheckingClient : public llm::LlmClient {
 public:
  explicit StoreCheckingClient(std::shared_ptr<S> replies) : replies_(std::move(replies)) {}

  platform::Result<llm::LlmResponse> complete(const std::vector<Message>& messages,
                                              const std::optional<std::string>& system,
                                              const std::vector<llm::ToolDefinition>& tools,
                                              const CancellationToken& token) override {
    check(messages);
    return replies_->complete(messages, system, tools, token);
  }
  platform::Result<platform::Receiver<llm::StreamEvent>> complete_streaming(
      const std::vector<Message>& messages, const std::optional<std::string>& system,
      const std::vector<llm::ToolDefinition>& tools, const CancellationToken& token) override {
    check(messages);
    return replies_->complete_streaming(messages, system, tools, token);
  }

  std::vector<size_t> differing;  // the requests, counted from 1
  size_t requests = 0;

 private:
  void check(const std::vector<Message>& messages) {
    auto written = [&messages](llm::WrittenMessages* store) {
      std::string out;
      platform::json::Writer w(out);
      w.begin_array();
      const auto write_one = [](platform::json::Writer& into, const Message& m) {
        json_write(into, m);
      };
      if (store != nullptr) {
        store->write(w, messages, {}, write_one);
      } else {
        for (const auto& m : messages) write_one(w, m);
      }
      w.end_array();
      return out;
    };
    ++requests;
    if (written(&store_) != written(nullptr)) differing.push_back(requests);
  }

  std::shared_ptr<S> replies_;
  llm::WrittenMessages store_;
};

TEST(AgentLoop, EveryRequestAfterPruningIsWhatWritingItAfreshGives) {
  // The run tells the client which messages are as its previous call sent them; pruning between
  // two calls rewrites old tool results, which must then be written anew. The old calls are of a
  // tool no longer offered, whose definition goes with every request.
  test::Harness h;
  h.config.auto_compact = true;
  h.config.max_context_tokens = 100;
  std::vector<Message> history = {Message::user("start")};
  for (int i = 0; i < 6; ++i) {
    const std::string id = "old" + std::to_string(i);
    history.push_back(Message{std::string(llm::kRoleAssistant),
                              {llm::ContentBlock::tool_use(id, "gone", json::object())},
                              {}});
    history.push_back(
        Message::tool_result(id, std::string(40000, 'a' + static_cast<char>(i)), false));
  }
  history.push_back(S::text("ok").message);
  h.llm->push_reply(S::tool_uses({note_call("t1", "a.txt")}, "", S::usage(10, 1)));
  h.llm->push_reply(S::tool_uses({note_call("t2", "b.txt")}, "", S::usage(80, 1)));
  h.llm->push_reply(S::tool_uses({note_call("t3", "c.txt")}, "", S::usage(10, 1)));
  h.llm->push_reply(S::text("The end."));
  auto checking = std::make_shared<StoreCheckingClient>(h.llm);
  const AgentLoop loop(h.config, tools::ToolContext::make(h.dir.path()), checking, h.executor);
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed);
    if (!streamed) {
      h.llm->push_reply(S::tool_uses({note_call("t1", "a.txt")}, "", S::usage(10, 1)));
      h.llm->push_reply(S::tool_uses({note_call("t2", "b.txt")}, "", S::usage(80, 1)));
      h.llm->push_reply(S::tool_uses({note_call("t3", "c.txt")}, "", S::usage(10, 1)));
      h.llm->push_reply(S::text("The end."));
    }
    auto [tx, rx] = platform::bounded<AgentEvent>(4096);
    auto result = loop.execute_loop_inner(history, "go", "go", std::string("s1"),
                                          streamed ? std::optional(std::move(tx)) : std::nullopt,
                                          CancellationToken(), nullptr);
    if (streamed) drain(rx);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->messages[2]
                  .content[0]
                  .as<llm::ContentBlock::ToolResult>()
                  ->content.as_text()
                  ->rfind("[", 0),
              0u);  // pruned
    EXPECT_EQ(checking->requests, streamed ? 4u : 8u);
    EXPECT_TRUE(checking->differing.empty()) << ::testing::PrintToString(checking->differing);
  }
  for (const auto& request : h.llm->requests()) {
    EXPECT_EQ(std::count_if(request.tools.begin(), request.tools.end(),
                            [](const llm::ToolDefinition& d) { return d.name == "gone"; }),
              1);
  }
}

TEST(AgentLoop, AutoCompactionReplacesALongConversationAtTheThreshold) {
  struct Case {
    uint64_t window;
    uint64_t used;
    bool triggers;
  } cases[] = {{100, 80, true}, {100, 79, false}, {0, 80, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window * 1000 + c.used);
    test::Harness h;
    h.config.auto_compact = true;
    h.config.max_context_tokens = c.window;
    std::vector<Message> history;
    for (int i = 0; i < 40; ++i) {
      history.push_back(i % 2 ? test::ScriptedLlmClient::text("a").message : Message::user("u"));
    }
    h.llm->push_reply(S::text("The end.", S::usage(c.used, 1)));
    if (c.triggers) h.llm->push_reply(S::text("summary text"));
    Outcome out = run_streamed(h.loop(), "go", CancellationToken(), history);
    ASSERT_TRUE(out.result.ok());
    auto compacted = of_kind<AgentEvent::ContextCompacted>(out.events);
    ASSERT_EQ(compacted.size(), c.triggers ? 1u : 0u);
    if (!c.triggers) {
      EXPECT_EQ(out.result->messages.size(), 42u);
      continue;
    }
    EXPECT_EQ(compacted[0].before_messages, 42u);
    EXPECT_EQ(compacted[0].after_messages, 23u);
    EXPECT_EQ(compacted[0].session_id, "s1");
    EXPECT_FLOAT_EQ(compacted[0].percent_before, 0.8f);
    ASSERT_EQ(out.result->messages.size(), 23u);
    EXPECT_EQ(out.result->messages[2].text().rfind("[Context Summary:", 0), 0u);
    EXPECT_EQ(out.result->messages.back().text(), "The end.");
    EXPECT_EQ(out.result->usage.total_tokens, c.used + 1);  // the summary call is not counted
  }
}

}  // namespace
}  // namespace kelvra::core::agent

namespace kelvra::core::agent {
namespace {

std::shared_ptr<skills::SkillRegistry> registry_allowing(std::string allowed) {
  auto registry = skills::SkillRegistry::create();
  auto skill = std::make_shared<skills::Skill>();
  skill->name = "narrow";
  skill->allowed_tools = std::move(allowed);
  registry->register_unchecked(skill);
  return registry;
}

TEST(AgentLoop, SkillGateRefusesToolsNoActiveSkillAllows) {
  // A bare name, as skill authors write the list, allows that tool as its "(*)" form does.
  for (const char* allowed : {"wait(*)", "Wait", "Wait, unknown_tool"})
    for (bool queued : {false, true}) {
      SCOPED_TRACE(std::string(allowed) + (queued ? " queued" : ""));
      test::Harness h;
      h.config.skill_registry = registry_allowing(allowed);
      auto q = std::make_shared<TestQueue>(TestQueue::Mode::kRun);
      h.llm->push_reply(S::tool_uses({note_call("t1", "n"), {"w1", "wait", json{{"wait_ms", 0}}}}));
      h.llm->push_reply(S::text("ok"));
      Outcome out = run_streamed(queued ? h.loop(q) : h.loop(), "go");
      ASSERT_TRUE(out.result.ok());
      EXPECT_EQ(h.note->runs, 0);
      EXPECT_EQ(h.wait->runs, 1);
      EXPECT_EQ(
          out.result->messages[2],
          Message::tool_result("t1", "Tool 'note' is not allowed by any active skill.", true));
      auto denied = of_kind<AgentEvent::PermissionDenied>(out.events);
      ASSERT_EQ(denied.size(), 1u);
      EXPECT_EQ(denied[0].reason, "Tool 'note' is not allowed by any active skill.");
      EXPECT_EQ(q->submitted, queued ? 1 : 0);  // the refused call never reached the queue
    }
}

}  // namespace
}  // namespace kelvra::core::agent

namespace kelvra::core::agent {
namespace {

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A rule on a path covers every built-in tool that reads or writes that path, and the calls
// inside batch, whatever the tool is called: the run's gate judges each call by the paths its
// tool declares, and the executor's guard does the same.
TEST(PathRules, EveryToolTouchingThePathIsHeldToTheRule) {
  struct Call {
    const char* tool;
    json args;
  };
  struct Row {
    const char* rule;
    std::vector<Call> covered;
    Call free;  // the same kind of call on another path, which runs
  };
  // No file headers: the same diff serves every file of the rows.
  const json diff = "@@ -1 +1 @@\n-old\n+new\n";
  const std::vector<Row> rows = {
      {"Read(.env)",
       {{"read", {{"file_path", ".env"}}},
        {"read", {{"file_path", "./sub/../.env"}}},
        {"grep", {{"pattern", "SECRET"}, {"path", ".env"}}},
        {"ls", {{"path", ".env"}}},
        {"glob", {{"pattern", "*"}, {"path", ".env"}}}},
       {"read", {{"file_path", "notes.txt"}}}},
      {"Write(secret/**)",
       {{"write", {{"file_path", "secret/x"}, {"content", "new\n"}}},
        {"edit", {{"file_path", "secret/x"}, {"old_string", "old"}, {"new_string", "new"}}},
        {"patch", {{"file_path", "secret/x"}, {"diff", diff}}}},
       {"write", {{"file_path", "open/x"}, {"content", "new\n"}}}},
      {"Edit(secret/**)",
       {{"write", {{"file_path", "secret/x"}, {"content", "new\n"}}},
        {"edit", {{"file_path", "secret/x"}, {"old_string", "old"}, {"new_string", "new"}}},
        {"patch", {{"file_path", "secret/x"}, {"diff", diff}}}},
       {"patch", {{"file_path", "open/x"}, {"diff", diff}}}},
  };
  for (const Row& row : rows) {
    for (const bool deny : {true, false}) {
      test::Harness h;
      fs::create_directories(h.dir.path() / "secret");
      fs::create_directories(h.dir.path() / "open");
      fs::create_directories(h.dir.path() / "sub");
      write_file(h.dir.path() / ".env", "SECRET=1\n");
      write_file(h.dir.path() / "notes.txt", "no secrets\n");
      write_file(h.dir.path() / "secret" / "x", "old\n");
      write_file(h.dir.path() / "open" / "x", "old\n");
      auto policy = std::make_shared<permissions::PermissionPolicy>(
          permissions::PermissionPolicy::permissive());
      (deny ? policy->deny : policy->ask).push_back(permissions::PermissionRule::parse(row.rule));
      h.config.permission_checker = policy;
      auto gate = std::make_shared<internal::CallJudge>(h.config, h.dir.path().string(), "s",
                                                        internal::RunEventOutlet(std::nullopt),
                                                        h.executor->registry());
      tools::ToolContext ctx = tools::ToolContext::make(h.dir.path());
      ctx.call_gate = gate;
      const auto refused =
          deny ? internal::Verdict::Kind::kDenied : internal::Verdict::Kind::kNoConfirmer;

      for (const Call& call : row.covered) {
        const std::string what = std::string(row.rule) + (deny ? " deny " : " ask ") + call.tool +
                                 " " + call.args.dump();
        EXPECT_EQ(gate->check("c", call.tool, call.args, CancellationToken::none()).kind, refused)
            << what;
        // Inside batch the call meets the same gate through the executor.
        const json batch = {
            {"invocations", json::array({{{"tool", call.tool}, {"args", call.args}}})}};
        EXPECT_EQ(gate->check("b", "batch", batch, CancellationToken::none()).kind,
                  internal::Verdict::Kind::kRun)
            << what;
        auto ran = h.executor->execute_with_context("batch", batch, ctx, CancellationToken::none());
        ASSERT_TRUE(ran.ok()) << what;
        EXPECT_NE(ran->exit_code, 0) << what << ": " << ran->output;
        EXPECT_NE(ran->output.find(deny ? "Permission denied" : "requires confirmation"),
                  std::string::npos)
            << what << ": " << ran->output;
      }
      EXPECT_EQ(read_file(h.dir.path() / "secret" / "x"), "old\n") << row.rule;
      EXPECT_EQ(gate->check("f", row.free.tool, row.free.args, CancellationToken::none()).kind,
                internal::Verdict::Kind::kRun)
          << row.rule << " " << row.free.tool;

      if (!deny) continue;
      // The executor's own guard holds the same line for a call no gate saw.
      h.executor->set_guard_policy(policy);
      tools::ToolContext plain = tools::ToolContext::make(h.dir.path());
      for (const Call& call : row.covered) {
        auto direct = h.executor->execute_with_context(call.tool, call.args, plain,
                                                       CancellationToken::none());
        EXPECT_FALSE(direct.ok()) << row.rule << " " << call.tool;
        const json batch = {
            {"invocations", json::array({{{"tool", call.tool}, {"args", call.args}}})}};
        auto wrapped =
            h.executor->execute_with_context("batch", batch, plain, CancellationToken::none());
        ASSERT_TRUE(wrapped.ok());
        EXPECT_NE(wrapped->output.find("Defense-in-depth"), std::string::npos) << wrapped->output;
      }
      EXPECT_EQ(read_file(h.dir.path() / "secret" / "x"), "old\n") << row.rule;
      auto free = h.executor->execute_with_context(row.free.tool, row.free.args, plain,
                                                   CancellationToken::none());
      ASSERT_TRUE(free.ok()) << row.rule;
      EXPECT_EQ(free->exit_code, 0) << row.rule << ": " << free->output;
    }
  }
}

// Tools that walk a folder leave out what a deny rule on reading covers, in what they read and in
// what they name; the rest of the folder is theirs as before.
TEST(PathRules, WalkingToolsLeaveOutFilesTheyMayNotRead) {
  test::Harness h;
  fs::create_directories(h.dir.path() / "sub");
  write_file(h.dir.path() / ".env", "TOKEN=1\n");
  write_file(h.dir.path() / "sub" / ".env", "TOKEN=2\n");
  write_file(h.dir.path() / "notes.txt", "TOKEN is documented here\n");
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  policy->add_deny("Read(**/.env)");
  h.executor->set_guard_policy(policy);
  const tools::ToolContext ctx = tools::ToolContext::make(h.dir.path());
  struct Case {
    const char* tool;
    json args;
    const char* kept;
  };
  const std::vector<Case> cases = {
      {"grep", {{"pattern", "TOKEN"}}, "notes.txt"},
      {"grep", {{"pattern", "TOKEN"}, {"path", "sub"}}, nullptr},
      {"glob", {{"pattern", "**/*"}}, "notes.txt"},
      {"glob", {{"pattern", "**/.env"}}, nullptr},
      {"ls", json::object(), "notes.txt"},
      {"ls", {{"path", "sub"}}, nullptr},
  };
  for (const Case& c : cases) {
    auto out = h.executor->execute_with_context(c.tool, c.args, ctx, CancellationToken::none());
    ASSERT_TRUE(out.ok()) << c.tool << " " << c.args.dump();
    std::string named = out->output;  // what the tool names, without the pattern it echoes
    if (auto at = named.find("**/.env"); at != std::string::npos) named.erase(at, 7);
    EXPECT_EQ(named.find(".env"), std::string::npos) << c.tool << ": " << out->output;
    EXPECT_EQ(out->output.find("TOKEN="), std::string::npos) << c.tool << ": " << out->output;
    if (c.kept) {
      EXPECT_NE(out->output.find(c.kept), std::string::npos) << c.tool << ": " << out->output;
    }
  }
}

}  // namespace
}  // namespace kelvra::core::agent
