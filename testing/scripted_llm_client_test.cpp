/*
 * Tests the scripted client by pushing steps, calling it as a model-driving loop would, and
 * comparing results with the script. Steps are taken in push order, so the order of push calls
 * fixes which call meets which outcome. Plain calls are checked through their returned result or
 * error, streamed ones by reading the channel to its end and looking at the collected events. The
 * last test needs a second thread, because a hanging call returns only after its token is
 * cancelled.
 */
#include "testing/scripted_llm_client.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/cancellation.hpp"

namespace kelvra::testing {
namespace {

using core::llm::Message;
using core::llm::StreamEvent;
using Clock = platform::Clock;

// Collects events until a receive fails, either because the channel closed or because nothing came
// for 5 seconds. The deadline is renewed for each event, so it bounds the gap between events, not
// the whole stream.
std::vector<StreamEvent> drain(platform::Receiver<StreamEvent>& rx) {
  std::vector<StreamEvent> out;
  while (true) {
    auto got = rx.recv(platform::CancellationToken::none(),
                       platform::deadline_after(std::chrono::seconds(5)));
    if (!got.ok()) break;
    out.push_back(std::move(*got.value));
  }
  return out;
}

TEST(ScriptedLlmClient, PlaysRepliesAndErrorsInOrderAndRecordsRequests) {
  ScriptedLlmClient llm;
  llm.push_reply(ScriptedLlmClient::text("one", ScriptedLlmClient::usage(3, 4)));
  llm.push(ScriptedLlmClient::fail("boom"));
  auto token = platform::CancellationToken::none();

  auto first = llm.complete({Message::user("hi")}, std::string("sys"), {}, token);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->text(), "one");
  // The total is derived from the two counts given above: 3 + 4 = 7.
  EXPECT_EQ(first->usage.total_tokens, 7u);
  auto second = llm.complete({}, std::nullopt, {}, token);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "boom");
  // Two steps were pushed, so this call finds the script empty. It is still recorded, which is why
  // three requests are expected below.
  auto third = llm.complete({}, std::nullopt, {}, token);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), ScriptedLlmClient::kScriptExhausted);

  auto seen = llm.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].messages, std::vector<Message>{Message::user("hi")});
  EXPECT_EQ(seen[0].system, "sys");
  EXPECT_FALSE(seen[0].streaming);
}

TEST(ScriptedLlmClient, StreamsDerivedIncrementsThenDone) {
  ScriptedLlmClient llm;
  auto reply = ScriptedLlmClient::tool_uses({{"t1", "read", nlohmann::json{{"path", "a"}}}}, "ok");
  llm.push_reply(reply);
  auto rx = llm.complete_streaming({}, std::nullopt, {}, platform::CancellationToken::none());
  ASSERT_TRUE(rx.ok());
  auto events = drain(*rx);
  // One text delta for "ok", a start and one input delta for the single tool call, then Done: 1 +
  // 2 + 1 = 4.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<StreamEvent::TextDelta>(events[0].value).text, "ok");
  EXPECT_EQ(std::get<StreamEvent::ToolUseStart>(events[1].value).name, "read");
  EXPECT_EQ(std::get<StreamEvent::ToolUseInputDelta>(events[2].value).delta, R"({"path":"a"})");
  EXPECT_EQ(std::get<StreamEvent::Done>(events[3].value).response, reply);
  EXPECT_TRUE(llm.requests()[0].streaming);
}

TEST(ScriptedLlmClient, StreamFaults) {
  ScriptedLlmClient llm;
  auto setup = ScriptedLlmClient::fail("no stream");
  setup.stream_fault = ScriptedLlmClient::StreamFault::kSetupFails;
  llm.push(setup);
  auto cut = ScriptedLlmClient::reply(ScriptedLlmClient::text("partial"));
  cut.stream_fault = ScriptedLlmClient::StreamFault::kEndsWithoutDone;
  llm.push(cut);

  auto none = platform::CancellationToken::none();
  auto failed = llm.complete_streaming({}, std::nullopt, {}, none);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no stream");
  auto rx = llm.complete_streaming({}, std::nullopt, {}, none);
  ASSERT_TRUE(rx.ok());
  auto events = drain(*rx);
  // The one text block gives one delta, and no Done follows it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<StreamEvent::TextDelta>(events[0].value));
}

TEST(ScriptedLlmClient, HangingCallsEndWhenCancelled) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    ScriptedLlmClient llm;
    llm.push(ScriptedLlmClient::hang());
    platform::CancellationToken token;
    std::thread canceller([&] {
      ASSERT_TRUE(llm.wait_for_calls(1, platform::deadline_after(std::chrono::seconds(5))));
      // The wait above reports only that the call has started; the pause gives it time to be
      // waiting when the cancel comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      token.cancel();
    });
    auto start = Clock::now();
    if (streaming) {
      auto rx = llm.complete_streaming({}, std::nullopt, {}, token);
      ASSERT_TRUE(rx.ok());
      EXPECT_TRUE(drain(*rx).empty());
    } else {
      auto r = llm.complete({}, std::nullopt, {}, token);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), ScriptedLlmClient::kCancelled);
    }
    // The thread holds references to llm and token, so it must finish before they go out of scope.
    canceller.join();
    // Below drain's 5 second deadline, so a stream that stayed open after the cancel would fail
    // here.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace kelvra::testing
