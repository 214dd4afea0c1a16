// The loop against real provider clients talking to a scripted provider on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agent/agent_loop.hpp"
#include "core/agent/internal/test_support.hpp"
#include "core/llm/factory/factory.hpp"
#include "testing/provider_server.hpp"

namespace kelvra::core::agent {
namespace {

using namespace test;  // NOLINT(build/namespaces): the test helpers
using nlohmann::json;

// The provider's shorthand for a reply with text and one note call, then a final answer.
json tool_reply(const std::string& provider, bool stream) {
  // Both dialects carry the same text, call arguments and token counts (11 in, 7 out), so one set
  // of checks serves either provider.
  if (provider == "anthropic") {
    return {{"anthropic",
             {{"id", "msg_1"},
              {"model", "m"},
              {"stop_reason", "tool_use"},
              {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}},
              {"content",
               {{{"type", "text"}, {"text", "Writing the note."}},
                {{"type", "tool_use"},
                 {"id", "toolu_1"},
                 {"name", "note"},
                 {"input", {{"name", "n.txt"}, {"text", "hello"}}}}}}}},
            {"stream", stream}};
  }
  return {{"openai",
           {{"content", "Writing the note."},
            {"tool_calls",
             {{{"id", "call_1"},
               {"name", "note"},
               {"arguments", {{"name", "n.txt"}, {"text", "hello"}}}}}},
            {"finish_reason", "tool_calls"},
            {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}}}}},
          {"stream", stream}};
}

// Ends the run, as it contains no tool call. Its 20 and 3 tokens differ from those of the first
// reply, so a total that missed one of the two would show.
json final_reply(const std::string& provider, bool stream) {
  if (provider == "anthropic") {
    return {{"anthropic",
             {{"id", "msg_2"},
              {"model", "m"},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", 20}, {"output_tokens", 3}}},
              {"content", {{{"type", "text"}, {"text", "The note is written."}}}}}},
            {"stream", stream}};
  }
  return {{"openai",
           {{"content", "The note is written."},
            {"finish_reason", "stop"},
            {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 3}}}}},
          {"stream", stream}};
}

// A run of `prompt` in session "s1" on a loop over `client`; streamed, with the channel of its
// events.
struct SocketRun {
  // The channel's receiver is handed back with the result so that the events can be read once the
  // run is over. It is empty for a blocking run.
  platform::Result<AgentResult> result;
  std::optional<platform::Receiver<AgentEvent>> events;
};

SocketRun run_over(const Harness& h, std::shared_ptr<llm::LlmClient> client,
                   const std::string& prompt, bool stream) {
  AgentLoop loop(h.config, tools::ToolContext::make(h.dir.path()), std::move(client), h.executor);
  // Left empty for a blocking run: whether a sender is given decides if the model is asked for a
  // stream.
  std::optional<EventSender> tx;
  std::optional<platform::Receiver<AgentEvent>> rx;
  if (stream) {
    // Nobody reads while the run is going on, so the capacity has to hold all the events of a run.
    auto [s, r] = platform::bounded<AgentEvent>(1024);
    tx = std::move(s);
    rx = std::move(r);
  }
  auto result = loop.execute_with_session({}, prompt, std::string("s1"), std::move(tx),
                                          platform::CancellationToken());
  // Names inside braces are not moved implicitly, hence the explicit moves.
  return {std::move(result), std::move(rx)};
}

// Runs the same two-step exchange in four combinations: each provider, streamed and blocking.
TEST(AgentLoopOverSockets, ToolCallAndAnswerStreamedAndBlocking) {
  for (std::string provider : {"anthropic", "openai"}) {
    for (bool stream : {true, false}) {
      SCOPED_TRACE(provider + (stream ? " streamed" : " blocking"));
      // A new server per combination, so that replies and request counts do not carry over from
      // the one before.
      testing::ScriptedProviderServer server;
      ASSERT_TRUE(server.start().ok());
      // Replies are queued in the order the loop will ask: first the tool call, then the answer
      // that follows its result.
      ASSERT_TRUE(server.add_reply(tool_reply(provider, stream)).ok());
      ASSERT_TRUE(server.add_reply(final_reply(provider, stream)).ok());
      auto client = llm::factory::create_client_with_config(
          llm::factory::LlmConfig(provider, "m", "sk-test").with_base_url(server.url() + "/v1"));
      ASSERT_TRUE(client.ok()) << client.error().display();

      Harness h;
      auto [result, rx] = run_over(h, *client, "write the note", stream);
      ASSERT_TRUE(result.ok()) << result.error().display();
      EXPECT_EQ(result->text, "The note is written.");
      EXPECT_EQ(read_text(h.dir.path() / "n.txt"), "hello");
      // Usage is summed over both model calls: 11 + 7 + 20 + 3 = 41.
      EXPECT_EQ(result->usage.total_tokens, 41u);
      // The prompt, the assistant's call, the tool's result and the final answer.
      ASSERT_EQ(result->messages.size(), 4u);
      EXPECT_TRUE(paired(result->messages));
      ASSERT_EQ(server.request_count(), 2u);
      // The second request carries the call and its result back to the provider.
      const std::string second = server.requests()[1].body;
      EXPECT_NE(second.find("wrote n.txt"), std::string::npos);
      // A blocking run has no receiver, so the checks below would dereference an empty optional.
      if (!stream) continue;
      auto events = drain(*rx);
      auto t = types(events);
      EXPECT_EQ(t.front(), "agent_start");
      EXPECT_EQ(t.back(), "agent_end");
      // The deltas of both replies are joined with nothing between them, which is why the expected
      // text has no space after the first full stop.
      std::string text;
      for (const auto& d : of_kind<AgentEvent::TextDelta>(events)) text += d.text;
      EXPECT_EQ(text, "Writing the note.The note is written.");
      // ASSERT rather than EXPECT for the counts, because the next check indexes the first
      // element.
      ASSERT_EQ(of_kind<AgentEvent::ToolStart>(events).size(), 1u);
      ASSERT_EQ(of_kind<AgentEvent::ToolEnd>(events).size(), 1u);
      EXPECT_EQ(of_kind<AgentEvent::ToolEnd>(events)[0].output, "wrote n.txt");
    }
  }
}

// A reply that thinks (with a signature and a redacted block) and then makes one note call.
json thinking_call(int n, bool stream) {
  // The number goes into the thinking, the signature, the redacted data, the call id and the file
  // name, so that blocks swapped between turns would not compare equal.
  const std::string i = std::to_string(n);
  return {{"stream", stream},
          {"anthropic",
           {{"stop_reason", "tool_use"},
            {"content",
             {{{"type", "thinking"}, {"thinking", "step " + i}, {"signature", "Sig+/" + i + "=="}},
              {{"type", "redacted_thinking"}, {"data", "opaque-" + i}},
              {{"type", "tool_use"},
               {"id", "toolu_" + i},
               {"name", "note"},
               {"input", {{"name", "n" + i + ".txt"}, {"text", "x"}}}}}}}}};
}

// Two tool turns are needed here: the third request has to repeat the blocks of both, which shows
// that older ones are kept and not just the latest.
TEST(AgentLoopOverSockets, ThinkingGoesBackInFrontOfEachToolTurn) {
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streamed" : "blocking");
    testing::ScriptedProviderServer server;
    ASSERT_TRUE(server.start().ok());
    ASSERT_TRUE(server.add_reply(thinking_call(1, stream)).ok());
    ASSERT_TRUE(server.add_reply(thinking_call(2, stream)).ok());
    ASSERT_TRUE(server.add_reply(final_reply("anthropic", stream)).ok());
    auto client =
        llm::factory::create_client_with_config(llm::factory::LlmConfig("anthropic", "m", "sk-test")
                                                    .with_base_url(server.url() + "/v1")
                                                    .with_thinking_budget(2048));
    ASSERT_TRUE(client.ok()) << client.error().display();
    Harness h;
    auto [result, rx] = run_over(h, *client, "write two notes", stream);
    // The scripted provider refuses a tool turn sent back without its thinking, as the real one
    // does, so the run only gets this far with the blocks in place.
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->text, "The note is written.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The blocks as they must come back, unchanged and in their original order. The order of keys
    // within an object does not matter to the json comparison.
    auto expected = [](int n) {
      const std::string i = std::to_string(n);
      return json::array(
          {{{"signature", "Sig+/" + i + "=="}, {"thinking", "step " + i}, {"type", "thinking"}},
           {{"data", "opaque-" + i}, {"type", "redacted_thinking"}}});
    };
    // Request 0 precedes any tool turn, so checking starts at 1. Request r carries the r tool
    // turns made before it.
    for (size_t r = 1; r < requests.size(); ++r) {
      const json messages = json::parse(requests[r].body).at("messages");
      for (size_t turn = 1; turn <= r; ++turn) {
        // The prompt is message 0, and each tool turn adds an assistant message and a tool result.
        // Turn 1 is therefore at index 1 and turn 2 at index 3.
        const json& m = messages.at(2 * turn - 1);
        ASSERT_EQ(m.at("role"), "assistant") << m;
        const json& content = m.at("content");
        // Two thinking blocks and the call, which must come last.
        ASSERT_EQ(content.size(), 3u) << m;
        EXPECT_EQ(json::array({content[0], content[1]}), expected(static_cast<int>(turn))) << m;
        EXPECT_EQ(content[2].at("id"), "toolu_" + std::to_string(turn));
      }
    }
    // The conversation record has no place for them.
    EXPECT_EQ(result->messages.at(1).content.size(), 1u);
  }
}

TEST(AgentLoopOverSockets, CancelDuringAStreamedReplyEndsPromptly) {
  testing::ScriptedProviderServer server;
  ASSERT_TRUE(server.start().ok());
  json slow = final_reply("anthropic", true);
  // The delay is long compared with the cancel, so a run that waited it out would break the time
  // limit at the end.
  slow["event_delay_ms"] = 2000;
  ASSERT_TRUE(server.add_reply(slow).ok());
  auto client = llm::factory::create_client_with_config(
      llm::factory::LlmConfig("anthropic", "m", "sk-test").with_base_url(server.url() + "/v1"));
  ASSERT_TRUE(client.ok());
  Harness h;
  AgentLoop loop(h.config, tools::ToolContext::make(h.dir.path()), *client, h.executor);
  auto [tx, rx] = platform::bounded<AgentEvent>(1024);
  platform::CancellationToken cancel;
  // Written by the other thread before it cancels and read here after the join, so it needs no
  // lock.
  platform::Clock::time_point cancelled_at;
  // Waits until the request has reached the server and then a little longer, so that the cancel
  // falls into the model call and not before it.
  std::thread canceller([&] {
    ASSERT_TRUE(server.wait_for_requests(1, platform::deadline_after(std::chrono::seconds(5))));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled_at = platform::Clock::now();
    cancel.cancel();
  });
  auto result = loop.execute_with_session({}, "go", std::nullopt, std::move(tx), cancel);
  // Taken before the join, so the time the other thread needs to finish is not counted.
  const auto ended = platform::Clock::now();
  // Has to come before the first ASSERT: returning from the test with the thread still joinable
  // would terminate the program.
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kCancelledMessage);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled_at).count();
  std::printf("[ measured ] streamed reply over a socket: ended %lld ms after the cancel\n",
              static_cast<long long>(took));
  // The bound equals the event delay of 2000 ms.
  EXPECT_LT(took, 2000);
  // A cancelled run fails through its result; no Error event may announce it.
  for (const auto& e : drain(rx)) EXPECT_FALSE(e.is<AgentEvent::Error>());
}

}  // namespace
}  // namespace kelvra::core::agent
