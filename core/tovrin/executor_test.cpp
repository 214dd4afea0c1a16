/*
 * Checks the hook executor on two levels. The parameterised tests start a scripted harness over
 * each transport, fire hook events and compare both the hook results and the messages that the
 * harness logged. The plain tests cover the static translations, the creation errors and the debug
 * form, mostly without any harness. A script lists the harness's answers per event type in order,
 * so the sequence of fire() calls in a test has to match its script.
 */
#include "core/tovrin/executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "testing/tovrin_harness.hpp"

namespace kelvra::core::tovrin {
namespace {

using hooks::HookEvent;
using hooks::HookResult;
using nlohmann::json;
using testing::TovrinHarness;
namespace tv = kelvra::tovrin;

// Only the tool name varies; the session "s1", the arguments, the directory and the recent tools
// are fixed, and the payload check below relies on them.
HookEvent pre_tool_use(const std::string& tool) {
  return HookEvent{hooks::PreToolUseEvent{"s1", tool, json{{"command", "ls"}}, "/w", {"read"}}};
}

// The "message" members the harness logged, of one method.
std::vector<json> received(const std::vector<json>& log, const std::string& event_type) {
  std::vector<json> out;
  for (const auto& entry : log) {
    const json& m = entry["message"];
    // The method is read with a default because a logged message may have none. The params are
    // looked up only once the method matches, since indexing a constant json object with a missing
    // key is not allowed.
    if (m.value("method", "") == "tovrin/event" && m["params"]["event_type"] == event_type) {
      out.push_back(m);
    }
  }
  return out;
}

// The parameter is the harness's mode, so each TEST_P below runs once per transport.
class OverEachTransport : public ::testing::TestWithParam<TovrinHarness::Mode> {};

TEST_P(OverEachTransport, HarnessDecisionsBecomeHookResults) {
  // Five answers to pre_action, one for each kind of decision, used up in order by the five tool
  // hooks fired below.
  json script = {
      {"noise", true},
      {"pre_action",
       {{{"result", {{"decision", "block"}, {"reason", "no shell"}}}},
        {{"result",
          {{"decision", "modify"}, {"modified_payload", {{"args", {{"command", "pwd"}}}}}}}},
        {{"result", {{"decision", "defer"}, {"retry_after_ms", 250}, {"reason", "busy"}}}},
        {{"result", {{"decision", "escalate"}, {"reason", "ask a human"}}}},
        {{"result", {{"decision", "allow"}}}}}}};
  TovrinHarness harness(GetParam(), script);
  auto made = TovrinHookExecutor::make(
      harness.transport(tv::AuthConfig{tv::AuthMethod{tv::AuthMethod::BearerToken{"s3cret&x=1"}}}));
  ASSERT_TRUE(made.ok()) << made.error().display();
  auto executor = *made;

  EXPECT_EQ(executor->fire(pre_tool_use("bash")), HookResult::block("no shell"));
  // The modified payload arrives whole, including its outer "args" key; the executor does not
  // unwrap it.
  EXPECT_EQ(executor->fire(pre_tool_use("bash")),
            HookResult::continue_(json{{"args", {{"command", "pwd"}}}}));
  // The reason "busy" is not part of the result, only the delay is.
  EXPECT_EQ(executor->fire(pre_tool_use("bash")), HookResult::retry(250));
  EXPECT_EQ(executor->fire(pre_tool_use("bash")), HookResult::block("ask a human"));
  EXPECT_EQ(executor->fire(pre_tool_use("bash")), HookResult::continue_());
  // Not reported, and not waited for.
  EXPECT_EQ(executor->fire(HookEvent{hooks::GenerateEndEvent{}}), HookResult::continue_());
  // The result is there at once, while the message itself is sent from a detached task and may
  // reach the harness later.
  EXPECT_EQ(executor->fire(HookEvent{hooks::SessionEndEvent{"s1", 10, 2, 99}}),
            HookResult::continue_());

  // Seven messages: the handshake, five pre_action events and one session_end. The generate_end
  // hook adds none. Waiting is needed because the session_end report runs on its own.
  auto log = harness.wait_messages(7);
  ASSERT_GE(log.size(), 7u);
  const json& hello = log[0]["message"];
  EXPECT_EQ(hello["method"], "tovrin/handshake");
  EXPECT_EQ(hello["params"]["agent_info"],
            (json{{"capabilities", {"pre_action", "post_action", "pre_prompt", "query", "batch"}},
                  {"framework", "kelvra-tovrin"},
                  {"version", "2.0.2"}}));
  auto actions = received(log, "pre_action");
  ASSERT_EQ(actions.size(), 5u);
  // Objects are compared by content, so the order of the keys does not matter here.
  EXPECT_EQ(actions[0]["params"]["payload"], (json{{"arguments", {{"command", "ls"}}},
                                                   {"recent_tools", {"read"}},
                                                   {"tool", "bash"},
                                                   {"working_directory", "/w"}}));
  // The events carry the session id that was announced in the handshake, which ties them to this
  // connection.
  EXPECT_EQ(actions[0]["params"]["session_id"], hello["params"]["session_id"]);
  EXPECT_EQ(actions[0]["params"]["depth"], 0);
  EXPECT_FALSE(actions[0]["params"].contains("metadata"));
  auto ends = received(log, "session_end");
  ASSERT_EQ(ends.size(), 1u);
  // Without an id the message is a notification in JSON-RPC terms, so the harness owes no answer.
  // Of the event's numbers only the duration, 99, is sent.
  EXPECT_FALSE(ends[0].contains("id"));
  EXPECT_EQ(ends[0]["params"]["payload"], (json{{"duration_ms", 99}, {"session_id", "s1"}}));

  // The credential reaches the harness, encoded so that it cannot add parameters.
  if (GetParam() == TovrinHarness::Mode::kHttp) {
    // A header has no parameters to confuse, so the token appears there as it was given.
    EXPECT_EQ(log[0]["meta"]["headers"]["Authorization"], "Bearer s3cret&x=1");
  } else if (GetParam() != TovrinHarness::Mode::kStdio) {
    // In a URL the token "s3cret&x=1" would otherwise read as a token "s3cret" followed by a
    // parameter x. With '&' as %26 and '=' as %3D it stays one value.
    EXPECT_EQ(log[0]["meta"]["path"], "/tovrin?token=s3cret%26x%3D1");
  }
}

// A harness that answers nonsense, falls silent or goes away: every hook goes on unchanged.
TEST_P(OverEachTransport, FailsOpenOnAMisbehavingHarness) {
  // The block in this script has no reason, which makes it an unusable answer and not a verdict;
  // accordingly no call below expects a block.
  json script = {
      {"pre_action", {"garbage", {{"result", {{"decision", "block"}}}}, "silent", "exit"}},
      {"pre_prompt", {{{"error", {{"code", -32000}, {"message", "refused"}}}}}}};
  TovrinHarness harness(GetParam(), script);
  // A silent or unreadable answer ends at the reply bound; a short one keeps the test quick and
  // still leaves a local harness, whose answers take a few milliseconds, a hundred times that.
  tv::TransportTimeouts timeouts;
  timeouts.reply = std::chrono::milliseconds(400);
  auto made = TovrinHookExecutor::make(harness.transport(), timeouts);
  ASSERT_TRUE(made.ok()) << made.error().display();
  auto executor = *made;
  // Capturing starts after the handshake, so the records examined at the end come from the hooks
  // alone.
  platform::LogCapture capture;

  HookEvent prompt{hooks::PrePromptEvent{"s1", "hi", std::nullopt, 1}};
  // The harness answers this event with an error object. The hook still continues, and the loop at
  // the end looks for the warning this must leave.
  EXPECT_EQ(executor->fire(prompt), HookResult::continue_());
  // Garbage over HTTP is an unreadable body; over a stream it is passed over until the time-out.
  if (GetParam() == TovrinHarness::Mode::kHttp) {
    EXPECT_EQ(executor->fire(pre_tool_use("a")), HookResult::continue_());
  }
  EXPECT_EQ(executor->fire(pre_tool_use("b")), HookResult::continue_());  // block without reason
  if (GetParam() != TovrinHarness::Mode::kHttp) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(executor->fire(pre_tool_use("c")), HookResult::continue_());  // silence
    // The limit is far above the reply bound of 400 ms. It is there to show that the call comes
    // back at all, not to measure it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(executor->fire(pre_tool_use("d")), HookResult::continue_());  // the harness exits
  // A second call after the exit shows that a lost connection fails open each time, and not only
  // at the moment it breaks.
  EXPECT_EQ(executor->fire(pre_tool_use("e")), HookResult::continue_());  // and is gone
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));

  bool refused = false;
  for (const auto& r : capture.records()) {
    // Failing open must not be silent: the harness's own message, "refused", has to turn up in the
    // log together with what was done about it.
    if (r.message.find(
            "TOVRIN error: Protocol error: Event failed: refused, allowing by default") !=
        std::string::npos) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

// Without this list the TEST_P cases above would not run. The last argument supplies the readable
// suffix of each test name.
INSTANTIATE_TEST_SUITE_P(Transports, OverEachTransport,
                         ::testing::Values(TovrinHarness::Mode::kStdio, TovrinHarness::Mode::kHttp,
                                           TovrinHarness::Mode::kWs, TovrinHarness::Mode::kWss),
                         [](const auto& info) {
                           switch (info.param) {
                             case TovrinHarness::Mode::kStdio:
                               return "Stdio";
                             case TovrinHarness::Mode::kHttp:
                               return "Http";
                             case TovrinHarness::Mode::kWs:
                               return "WebSocket";
                             // Takes in kWss. Suffixes have to be unique, so a further mode needs
                             // a case of its own and must not fall through to this one.
                             default:
                               return "WebSocketTls";
                           }
                         });

TEST(TovrinHookExecutor, CreationFailsWithoutAHarness) {
  struct Case {
    tv::Transport transport;
    // Only the beginning of the message is compared, because what follows a failed spawn or
    // connection depends on the system.
    std::string starts;
  };
  // Covers the ways creation can fail: a program that does not exist, addresses where nothing
  // should listen, an http address given to the WebSocket transport, two transports that are not
  // supported, and a token with a line break, which cannot stand in a header.
  const Case cases[] = {
      {{tv::Transport::Stdio{"/nonexistent/harness", {}}},
       "Transport error: Failed to spawn process: "},
      {{tv::Transport::Http{"http://127.0.0.1:1/", std::nullopt}},
       "Transport error: HTTP request failed: "},
      {{tv::Transport::WebSocket{"ws://127.0.0.1:1/?k=v",
                                 tv::AuthConfig{{tv::AuthMethod::ApiKey{"secret"}}}}},
       "Transport error: WebSocket connection failed: "},
      {{tv::Transport::WebSocket{"http://127.0.0.1:1/", std::nullopt}},
       "Transport error: WebSocket connection failed: "},
      {{tv::Transport::Grpc{"http://x", std::nullopt}},
       "Capability not supported: gRPC transport not yet implemented"},
      {{tv::Transport::UnixSocket{"/tmp/x.sock"}},
       "Capability not supported: Unix socket transport not yet implemented"},
      {{tv::Transport::Http{"http://127.0.0.1:1/",
                            tv::AuthConfig{{tv::AuthMethod::BearerToken{"a\nb"}}}}},
       "Authentication failed: Invalid bearer token"},
  };
  for (const auto& c : cases) {
    auto made = TovrinHookExecutor::make(c.transport);
    ASSERT_FALSE(made.ok()) << c.starts;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the full message is printed when it fails.
    EXPECT_EQ(made.error().display().rfind(c.starts, 0), 0u) << made.error().display();
    // One of the cases carries "secret" as its API key. Error texts end up in logs, so the key
    // must not appear in them.
    EXPECT_EQ(made.error().display().find("secret"), std::string::npos);
  }
}

// Here the connection works and the harness itself says no. The error names the handshake, unlike
// the "Event failed" of a refusal later on, and no executor comes back.
TEST(TovrinHookExecutor, HandshakeRefusalMeansNoExecutor) {
  TovrinHarness harness(TovrinHarness::Mode::kStdio,
                        {{"handshake", {{"error", {{"code", 1}, {"message", "go away"}}}}}});
  auto made = TovrinHookExecutor::make(harness.transport());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().display(), "Protocol error: Handshake failed: go away");
}

TEST(TovrinHookExecutor, MapsEveryReportedEventToItsPayload) {
  using tv::EventType;
  struct Case {
    HookEvent event;
    EventType type;
    json payload;
  };
  // The first two cases differ in the exit code: -1 is sent as a number, a missing one as null.
  // The generate_start case is given a system prompt, a provider, a model and tools, and expects
  // none of them in the payload. Tool calls before they run and session ends are checked over the
  // transports above.
  const Case cases[] = {
      {HookEvent{hooks::PostToolUseEvent{"s", "bash", json{{"c", 1}}, {false, "out", -1, 5}}},
       EventType::PostAction,
       {{"arguments", {{"c", 1}}},
        {"result", {{"duration_ms", 5}, {"exit_code", -1}, {"output", "out"}, {"success", false}}},
        {"tool", "bash"}}},
      {HookEvent{hooks::PostToolUseEvent{"s", "read", json(nullptr), {true, "", std::nullopt, 0}}},
       EventType::PostAction,
       {{"arguments", nullptr},
        {"result", {{"duration_ms", 0}, {"exit_code", nullptr}, {"output", ""}, {"success", true}}},
        {"tool", "read"}}},
      {HookEvent{hooks::GenerateStartEvent{"s", "p", "sys", "anthropic", "m", {"read"}}},
       EventType::PrePrompt,
       {{"prompt", "p"}, {"session_id", "s"}}},
      {HookEvent{hooks::SessionStartEvent{"s", std::nullopt, "anthropic", "m"}},
       EventType::SessionStart,
       {{"model_name", "m"},
        {"model_provider", "anthropic"},
        {"session_id", "s"},
        {"system_prompt", nullptr}}},
      {HookEvent{hooks::PrePromptEvent{"s", "p", "sys", 3}},
       EventType::PrePrompt,
       {{"message_count", 3}, {"prompt", "p"}, {"system_prompt", "sys"}}},
      {HookEvent{hooks::PostResponseEvent{"s", "done", 2, {1, 2, 3}, 40}},
       EventType::PostAction,
       {{"duration_ms", 40},
        {"response_text", "done"},
        {"tool_calls_count", 2},
        {"usage", {{"completion_tokens", 2}, {"prompt_tokens", 1}, {"total_tokens", 3}}}}},
      {HookEvent{
           hooks::OnErrorEvent{"s", hooks::ErrorType::PermissionDenied, "no", json{{"x", 1}}}},
       EventType::Error,
       {{"context", {{"x", 1}}}, {"error_message", "no"}, {"error_type", "PermissionDenied"}}},
  };
  for (const auto& c : cases) {
    // The mapping is static, so no client or harness is needed to test it.
    auto mapped = TovrinHookExecutor::map_event(c.event);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(mapped->first, c.type);
    EXPECT_EQ(mapped->second.get(), c.payload);
  }
  // The skill events give no mapping at all, which is what makes fire() let them pass without
  // sending anything.
  EXPECT_FALSE(TovrinHookExecutor::map_event(HookEvent{hooks::SkillLoadEvent{}}).has_value());
  EXPECT_FALSE(TovrinHookExecutor::map_event(HookEvent{hooks::SkillUnloadEvent{}}).has_value());
}

TEST(TovrinHookExecutor, AllowWithNullPayloadDiffersFromModifyWithNull) {
  using D = tv::Decision;
  // An allow without a payload continues with none, while a modify whose payload is JSON null
  // continues with that null. Treating null as absent in map_decision would lose the second form.
  EXPECT_EQ(TovrinHookExecutor::map_decision(D{D::Allow{}}), HookResult::continue_());
  EXPECT_EQ(TovrinHookExecutor::map_decision(D{D::Modify{json(nullptr), std::nullopt}}),
            HookResult::continue_(json(nullptr)));
  // A defer without a reason is valid too and keeps its delay of 5000 ms.
  EXPECT_EQ(TovrinHookExecutor::map_decision(D{D::Defer{5000, std::nullopt}}),
            HookResult::retry(5000));
}

TEST(TovrinHookExecutor, DebugFormShowsItsOwnIdAndDepth) {
  // Null clients are enough, since neither the id nor the debug form touches the client. Two
  // executors are built to show that the id belongs to the instance.
  TovrinHookExecutor a(nullptr), b(nullptr);
  EXPECT_NE(a.agent_id(), b.agent_id());
  EXPECT_EQ(a.debug_string(),
            "TovrinHookExecutor { agent_id: \"" + a.agent_id() + "\", depth: 0 }");
}

}  // namespace
}  // namespace kelvra::core::tovrin
