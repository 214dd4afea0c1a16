// The Anthropic client against a scripted provider on 127.0.0.1: what it sends, byte for byte,
// and what it makes of replies, faults and cancellation.
#include "core/llm/anthropic/client.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <thread>

#include "core/llm/http/http.hpp"
#include "platform/cancellation.hpp"
#include "platform/log.hpp"
#include "testing/local_http_server.hpp"
#include "testing/provider_server.hpp"

namespace kelvra::testing {
namespace {

using namespace std::chrono_literals;
using core::llm::ContentBlock;
using core::llm::LlmResponse;
using core::llm::Message;
using core::llm::StreamEvent;
using core::llm::TokenUsage;
using core::llm::ToolDefinition;
using core::llm::anthropic::AnthropicClient;
using nlohmann::json;
using platform::CancellationToken;
using platform::Clock;
using SE = StreamEvent;

constexpr const char* kKey = "sk-ant-test-secret";
const std::vector<Message> kConversation = {Message::user("Read a.txt")};

struct AnthropicOverSockets : ::testing::Test {
  ScriptedProviderServer server;
  platform::LogCapture logs{platform::Level::kDebug};

  void SetUp() override { ASSERT_TRUE(server.start().ok()); }

  void TearDown() override {
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.message.find(kKey), std::string::npos) << "the API key was logged";
    }
  }

  AnthropicClient client(uint32_t max_retries = 3) {
    auto c = AnthropicClient::create(kKey, "claude-test");
    EXPECT_TRUE(c.ok());
    AnthropicClient out = std::move(c).value();
    out.with_base_url(server.url() + "/v1/");
    core::retry::RetryConfig retry;
    retry.max_retries = max_retries;
    retry.base_delay_ms = 10;
    retry.max_delay_ms = 40;
    out.set_retry_config(retry);
    return out;
  }

  std::string messages_url() const { return server.url() + "/v1/messages"; }

  struct Streamed {
    std::vector<StreamEvent> events;
    platform::RecvStatus end = platform::RecvStatus::kClosed;
    const LlmResponse* done() const {
      if (events.empty()) return nullptr;
      const auto* d = std::get_if<SE::Done>(&events.back().value);
      return d ? &d->response : nullptr;
    }
  };
  static Streamed drain(platform::Receiver<StreamEvent>& rx) {
    Streamed s;
    while (true) {
      auto got = rx.recv(CancellationToken::none(), platform::deadline_after(20s));
      if (!got) {
        s.end = got.status;
        return s;
      }
      s.events.push_back(std::move(*got.value));
    }
  }

  // The failure of one call, blocking or streamed: the error, or the cause of the stream's last
  // event, which must be a failure.
  static std::string failure_of(AnthropicClient& c, bool streamed) {
    if (!streamed) {
      auto reply = c.complete(kConversation, std::nullopt, {}, CancellationToken::none());
      EXPECT_FALSE(reply.ok());
      return reply.ok() ? std::string() : reply.error().display();
    }
    auto rx = c.complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
    if (!rx.ok()) return rx.error().display();
    Streamed s = drain(*rx);
    const auto* failed =
        s.events.empty() ? nullptr : std::get_if<SE::Failed>(&s.events.back().value);
    EXPECT_NE(failed, nullptr);
    return failed == nullptr ? std::string() : failed->cause;
  }

  struct TimeOutCase {
    const char* name;
    json reply;
    bool streamed;
    const char* says = "timed out";
  };
  // Each reply fails its call, within `within`, with a time-out that names the URL and says
  // what the case says.
  void expect_time_outs(AnthropicClient& c, const std::vector<TimeOutCase>& cases,
                        std::chrono::milliseconds within) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      ASSERT_TRUE(server.add_reply(k.reply).ok());
      const auto start = Clock::now();
      const std::string error = failure_of(c, k.streamed);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      std::cout << k.name << ": " << error << " (" << ms << " ms)\n";
      EXPECT_NE(error.find("timed out"), std::string::npos);
      EXPECT_NE(error.find(k.says), std::string::npos);
      EXPECT_NE(error.find(messages_url()), std::string::npos);
      EXPECT_LT(ms, within.count());
      ASSERT_TRUE(server.set_script(json::array()).ok());
    }
  }
};

const std::vector<ToolDefinition> kTools = {
    {"read", "Reads a file", json{{"type", "object"}, {"required", json::array({"path"})}}}};

// A streamed reply of one text block in pieces of `chunk` characters, with the given faults.
json streamed_text(const std::string& text, int chunk, json faults) {
  faults["stream"] = true;
  faults["anthropic"] = {{"content", {{{"type", "text"}, {"text", text}}}}, {"chunk", chunk}};
  return faults;
}

TEST_F(AnthropicOverSockets, BlockingCompletionSendsExactRequestAndMapsTheReply) {
  ASSERT_TRUE(server
                  .add_reply({{"anthropic",
                               {{"id", "msg_42"},
                                {"model", "claude-test-2"},
                                {"stop_reason", "tool_use"},
                                {"usage",
                                 {{"input_tokens", 10},
                                  {"output_tokens", 5},
                                  {"cache_read_input_tokens", 100},
                                  {"cache_creation_input_tokens", 7}}},
                                {"content",
                                 {{{"type", "thinking"}, {"thinking", "first, think"}},
                                  {{"type", "text"}, {"text", "Reading it."}},
                                  {{"type", "tool_use"},
                                   {"id", "toolu_1"},
                                   {"name", "read"},
                                   {"input", {{"path", "a.txt"}}}}}}}}})
                  .ok());
  AnthropicClient c = client();
  c.set_temperature(0.7f);
  auto reply = c.complete(kConversation, "Be brief.", kTools, CancellationToken::none());
  ASSERT_TRUE(reply.ok()) << reply.error().display();

  EXPECT_EQ(reply->message.role, "assistant");
  EXPECT_EQ(reply->message.content,
            (std::vector<ContentBlock>{
                ContentBlock::text("Reading it."),
                ContentBlock::tool_use("toolu_1", "read", json{{"path", "a.txt"}})}));
  EXPECT_EQ(reply->usage, (TokenUsage{10, 5, 15, 100, 7}));
  EXPECT_EQ(reply->stop_reason, "tool_use");
  ASSERT_TRUE(reply->meta.has_value());
  EXPECT_EQ(reply->meta->provider, "anthropic");
  EXPECT_EQ(reply->meta->request_model, "claude-test");
  EXPECT_EQ(reply->meta->request_url, messages_url());
  EXPECT_EQ(reply->meta->response_id, "msg_42");
  EXPECT_EQ(reply->meta->response_model, "claude-test-2");
  EXPECT_EQ(reply->meta->response_object, "message");
  EXPECT_FALSE(reply->meta->first_token_ms.has_value());
  EXPECT_TRUE(reply->meta->duration_ms.has_value());

  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.body,
            R"({"max_tokens":8192,"messages":[{"content":[{"text":"Read a.txt","type":"text"}],)"
            R"("role":"user"}],"model":"claude-test","system":[{"cache_control":)"
            R"({"type":"ephemeral"},"text":"Be brief.","type":"text"}],)"
            R"("temperature":0.699999988079071,"tools":[{"cache_control":{"type":"ephemeral"},)"
            R"("description":"Reads a file","input_schema":{"required":["path"],"type":"object"},)"
            R"("name":"read"}]})");
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : req.headers.entries()) {
    if (h.name.rfind("x-", 0) == 0 || h.name.rfind("anthropic-", 0) == 0) {
      ours.emplace_back(h.name, h.value);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                      {"x-api-key", kKey},
                      {"anthropic-version", "2023-06-01"},
                      {"anthropic-beta", "prompt-caching-2024-07-31"}}));
  EXPECT_EQ(*req.headers.get("content-type"), "application/json");
  EXPECT_FALSE(req.headers.contains("user-agent"));

  EXPECT_EQ(logs.records_with_message("Anthropic response: AnthropicResponse { id: "
                                      "Some(\"msg_42\"), model: Some(\"claude-test-2\"), "
                                      "response_type: Some(\"message\"), content: [Thinking, "
                                      "Text { text: \"Reading it.\" }, ToolUse { id: "
                                      "\"toolu_1\", name: \"read\", input: {\"path\":\"a.txt\"} "
                                      "}], stop_reason: \"tool_use\", usage: AnthropicUsage { "
                                      "input_tokens: 10, output_tokens: 5, "
                                      "cache_read_input_tokens: Some(100), "
                                      "cache_creation_input_tokens: Some(7) } }")
                .size(),
            1u);
}

// A whole reply the provider paused goes back in the next request as the body had it, block by
// block, in place of the engine's message of it.
TEST_F(AnthropicOverSockets, APausedWholeReplyGoesBackAsItCame) {
  const json content = {{{"type", "thinking"}, {"thinking", "search"}, {"signature", "sig"}},
                        {{"type", "server_tool_use"},
                         {"id", "srvtoolu_1"},
                         {"name", "web_search"},
                         {"input", {{"query", "x"}}}},
                        {{"type", "web_search_tool_result"},
                         {"tool_use_id", "srvtoolu_1"},
                         {"content", json::array({{{"type", "web_search_result"}, {"url", "u"}}})}},
                        {{"type", "text"}, {"text", "Searching"}, {"citations", nullptr}}};
  ASSERT_TRUE(server
                  .add_reply({{"json",
                               {{"id", "msg_1"},
                                {"type", "message"},
                                {"role", "assistant"},
                                {"model", "claude-test"},
                                {"stop_reason", "pause_turn"},
                                {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}},
                                {"content", content}}}})
                  .ok());
  AnthropicClient c = client();
  auto paused = c.complete(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_TRUE(paused.ok()) << paused.error().display();
  EXPECT_EQ(paused->message.content, (std::vector<ContentBlock>{ContentBlock::text("Searching")}));
  std::vector<Message> conversation = kConversation;
  conversation.push_back(paused->message);
  const json body = c.build_request(conversation, std::nullopt, {});
  ASSERT_EQ(body.at("messages").size(), 2u) << body.dump();
  EXPECT_EQ(body.at("messages")[1], (json{{"content", content}, {"role", "assistant"}}));
}

TEST_F(AnthropicOverSockets, BlockingFailures) {
  struct Case {
    const char* name;
    json script;
    uint32_t max_retries;
    size_t requests;
    std::string error;  // the whole display text, or its start when it ends in "…"
  };
  const std::string url = messages_url();
  const Case cases[] = {
      {"400 is fatal at once", json::array({{{"status", 400}, {"body", "{\"error\":\"bad\"}"}}}), 3,
       1, "Anthropic API error at " + url + " (400 Bad Request): {\"error\":\"bad\"}"},
      {"401 is fatal at once", json::array({{{"status", 401}, {"body", "no key"}}}), 3, 1,
       "Anthropic API error at " + url + " (401 Unauthorized): no key"},
      {"retryable until the attempts run out",
       json::array({{{"status", 429}, {"body", "slow 1"}},
                    {{"status", 529}, {"body", "slow 2"}},
                    {{"status", 503}, {"body", "slow 3"}}}),
       2, 3,
       "LLM API request failed after 3 attempts. Last status: 503 Service Unavailable Body: "
       "slow 3"},
      {"529 has no reason phrase", json::array({{{"status", 529}, {"body", "overloaded"}}}), 0, 1,
       "LLM API request failed after 1 attempts. Last status: 529 <unknown status code> Body: "
       "overloaded"},
      {"a body that is not a reply", json::array({{{"body", "{\"content\":[]}"}}}), 3, 1,
       "Failed to parse Anthropic response: missing field `stop_reason`…"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server.set_script(c.script).ok());
    const size_t before = server.request_count();
    auto reply =
        client(c.max_retries).complete(kConversation, std::nullopt, {}, CancellationToken::none());
    ASSERT_FALSE(reply.ok()) << c.name;
    const std::string text = reply.error().display();
    if (c.error.size() >= 3 && c.error.substr(c.error.size() - 3) == "…") {
      const std::string prefix = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(text.substr(0, prefix.size()), prefix) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
    EXPECT_EQ(server.request_count() - before, c.requests) << c.name;
    EXPECT_EQ(text.find(kKey), std::string::npos);
  }
}

TEST_F(AnthropicOverSockets, BlockingRetryThenSuccess) {
  ASSERT_TRUE(server
                  .add_script(json::array(
                      {{{"status", 529}, {"body", "busy"}},
                       {{"anthropic", {{"content", {{{"type", "text"}, {"text", "Hi"}}}}}}}}))
                  .ok());
  auto reply = client().complete(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(reply->text(), "Hi");
  EXPECT_EQ(server.request_count(), 2u);
  auto requests = server.requests();
  EXPECT_EQ(requests[0].body, requests[1].body) << "every attempt sends the same body";
}

TEST_F(AnthropicOverSockets, RefusedConnectionFailsAtOnce) {
  AnthropicClient c = client();
  const uint16_t port = server.port();
  server.stop();
  c.with_base_url("http://127.0.0.1:" + std::to_string(port));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/messages";
  auto blocking = c.complete(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_FALSE(blocking.ok());
  EXPECT_EQ(blocking.error().message(), "Failed to send request to " + url);
  auto streamed = c.complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().message(), "Failed to send streaming request to " + url);
  // The cause stays in the chain below the short message.
  EXPECT_NE(streamed.error().display().find("127.0.0.1 port"), std::string::npos)
      << streamed.error().display();
}

TEST_F(AnthropicOverSockets, StreamDeliversIncrementsInOrderThenTheResponse) {
  ASSERT_TRUE(server
                  .add_reply({{"stream", true},
                              {"split_at", json::array({5, 40, 41, 300, 301, 302})},
                              {"split_delay_ms", 2},
                              {"anthropic",
                               {{"id", "msg_s"},
                                {"chunk", 3},
                                {"stop_reason", "tool_use"},
                                {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}},
                                {"content",
                                 {{{"type", "thinking"}, {"thinking", "hmm"}},
                                  {{"type", "text"}, {"text", "Héllo €"}},
                                  {{"type", "tool_use"},
                                   {"id", "toolu_9"},
                                   {"name", "read"},
                                   {"input", {{"path", "a.txt"}}}}}}}}})
                  .ok());
  auto rx =
      client().complete_streaming(kConversation, std::nullopt, kTools, CancellationToken::none());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  Streamed s = drain(*rx);
  EXPECT_EQ(s.end, platform::RecvStatus::kClosed);

  std::string text, args;
  std::vector<size_t> kinds;
  for (const auto& e : s.events) {
    if (kinds.empty() || kinds.back() != e.value.index()) kinds.push_back(e.value.index());
    if (const auto* t = std::get_if<SE::TextDelta>(&e.value)) text += t->text;
    if (const auto* a = std::get_if<SE::ToolUseInputDelta>(&e.value)) args += a->delta;
    if (const auto* st = std::get_if<SE::ToolUseStart>(&e.value)) {
      EXPECT_EQ(*st, (SE::ToolUseStart{"toolu_9", "read"}));
    }
  }
  // text deltas, the tool start, argument deltas, Done
  EXPECT_EQ(kinds, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(text, "Héllo €");
  EXPECT_EQ(json::parse(args), (json{{"path", "a.txt"}}));

  const LlmResponse* r = s.done();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->message.content,
            (std::vector<ContentBlock>{
                ContentBlock::text("Héllo €"),
                ContentBlock::tool_use("toolu_9", "read", json{{"path", "a.txt"}})}));
  EXPECT_EQ(r->usage, (TokenUsage{12, 7, 19, std::nullopt, std::nullopt}));
  EXPECT_EQ(r->stop_reason, "tool_use");
  EXPECT_EQ(r->meta->response_id, "msg_s");
  EXPECT_EQ(r->meta->response_object, "message");
  EXPECT_EQ(r->meta->request_url, messages_url());
  ASSERT_TRUE(r->meta->first_token_ms && r->meta->duration_ms);
  EXPECT_LE(*r->meta->first_token_ms, *r->meta->duration_ms);

  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest req = server.requests()[0];
  EXPECT_EQ(req.body,
            R"({"max_tokens":8192,"messages":[{"content":[{"text":"Read a.txt","type":"text"}],)"
            R"("role":"user"}],"model":"claude-test","stream":true,"tools":[{"cache_control":)"
            R"({"type":"ephemeral"},"description":"Reads a file","input_schema":{"required":)"
            R"(["path"],"type":"object"},"name":"read"}]})");
  EXPECT_EQ(*req.headers.get("x-api-key"), kKey);
  EXPECT_EQ(*req.headers.get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(*req.headers.get("anthropic-beta"), "prompt-caching-2024-07-31");
}

TEST_F(AnthropicOverSockets, StreamRetriesHonourRetryAfter) {
  ASSERT_TRUE(server
                  .add_script(json::array(
                      {{{"status", 429}, {"headers", {{"Retry-After", "0.3"}}}, {"body", "wait"}},
                       {{"stream", true},
                        {"anthropic", {{"content", {{{"type", "text"}, {"text", "ok"}}}}}}}}))
                  .ok());
  const auto start = Clock::now();
  auto rx = client().complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
  const auto waited = Clock::now() - start;
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  Streamed s = drain(*rx);
  ASSERT_NE(s.done(), nullptr);
  EXPECT_EQ(s.done()->text(), "ok");
  EXPECT_EQ(server.request_count(), 2u);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  std::cout << "retried after a Retry-After of 300 ms: call returned in " << ms << " ms\n";
  EXPECT_GE(ms, 290) << "the server's delay is used, not the 10 ms back-off";
  EXPECT_GE(*s.done()->meta->first_token_ms, 290u) << "times count from the start of the call";
}

TEST_F(AnthropicOverSockets, StreamFailuresBeforeAcceptance) {
  const std::string url = messages_url();
  ASSERT_TRUE(
      server.set_script(json::array({{{"status", 400}, {"body", "bad request body"}}})).ok());
  auto bad =
      client().complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "Anthropic API error at " + url + " (400 Bad Request): bad request body");

  ASSERT_TRUE(server
                  .set_script(json::array(
                      {{{"status", 529}, {"body", "a"}}, {{"status", 529}, {"body", "b"}}}))
                  .ok());
  auto exhausted =
      client(1).complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().display(),
            "LLM API request failed after 2 attempts. Last status: 529 <unknown status code> "
            "Body: b");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(AnthropicOverSockets, DroppedConnectionMidStreamIsNeverASuccess) {
  ASSERT_TRUE(
      server.add_reply(streamed_text(std::string(400, 'x'), 10, {{"drop_after", 700}})).ok());
  auto rx = client().complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  Streamed s = drain(*rx);
  EXPECT_EQ(s.end, platform::RecvStatus::kClosed);
  EXPECT_EQ(s.done(), nullptr) << "a cut stream must not end in a response";
  for (const auto& e : s.events) EXPECT_FALSE(std::holds_alternative<SE::Done>(e.value));
  std::cout << "deltas before the drop: " << s.events.size() << "\n";
  EXPECT_GE(logs.records().size(), 1u);
  bool logged = false;
  for (const auto& r : logs.records()) {
    logged |= r.level == platform::Level::kError && r.message.rfind("Stream error: ", 0) == 0;
  }
  EXPECT_TRUE(logged) << "the transport failure is logged at error level";
}

TEST_F(AnthropicOverSockets, EmptyEventStreamEndsWithoutDone) {
  ASSERT_TRUE(server.add_reply({{"sse", json::array()}}).ok());
  auto rx = client().complete_streaming({}, std::nullopt, {}, CancellationToken::none());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  Streamed s = drain(*rx);
  ASSERT_EQ(s.events.size(), 1u);
  const auto* failed = std::get_if<SE::Failed>(&s.events[0].value);
  ASSERT_NE(failed, nullptr) << "only the cause of the failure comes, never a Done";
  EXPECT_EQ(failed->cause, "the reply ended before its final event");
  EXPECT_EQ(s.end, platform::RecvStatus::kClosed);
  EXPECT_EQ(
      json::parse(server.requests()[0].body),
      json::parse(R"({"max_tokens":8192,"messages":[],"model":"claude-test","stream":true})"));
}

// The reader task reads on after the receiver is gone; the caller is neither failed nor held up.
TEST_F(AnthropicOverSockets, DroppedReceiverDoesNotHoldUpTheClient) {
  ASSERT_TRUE(server
                  .add_script(json::array(
                      {{{"stream", true},
                        {"event_delay_ms", 5},
                        {"anthropic",
                         {{"content", {{{"type", "text"}, {"text", std::string(2000, 'y')}}}},
                          {"chunk", 5}}}},
                       {{"anthropic", {{"content", {{{"type", "text"}, {"text", "next"}}}}}}}}))
                  .ok());
  {
    auto rx =
        client().complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
    ASSERT_TRUE(rx.ok());
  }  // the receiver is gone before the first event
  auto next = client().complete(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(next->text(), "next");
}

TEST_F(AnthropicOverSockets, CancelEndsASlowStreamPromptly) {
  ASSERT_TRUE(
      server
          .add_reply({{"stream", true},
                      {"event_delay_ms", 3000},
                      {"ping", false},
                      {"anthropic",
                       {{"content", {{{"type", "text"}, {"text", "slow stream"}}}}, {"chunk", 2}}}})
          .ok());
  CancellationToken token;
  auto rx = client().complete_streaming(kConversation, std::nullopt, {}, token);
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  std::this_thread::sleep_for(100ms);  // the reader is now waiting for the next event
  const auto cancelled_at = Clock::now();
  token.cancel();
  // Read with a token of our own, so what ends the wait is the reader closing the channel.
  auto got = rx->recv(CancellationToken::none(), platform::deadline_after(10s));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled_at).count();
  std::cout << "stream ended " << ms << " ms after cancel\n";
  EXPECT_EQ(got.status, platform::RecvStatus::kClosed);
  EXPECT_LT(ms, 1500) << "the reader must not wait for the next 3 s event";
}

TEST_F(AnthropicOverSockets, CancelEndsASlowBlockingCallPromptly) {
  ASSERT_TRUE(server
                  .add_reply({{"delay_ms", 5000},
                              {"anthropic", {{"content", {{{"type", "text"}, {"text", "late"}}}}}}})
                  .ok());
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    token.cancel();
  });
  const auto start = Clock::now();
  auto reply = client().complete(kConversation, std::nullopt, {}, token);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  canceller.join();
  std::cout << "blocking call returned " << ms << " ms after start (cancel at 150 ms)\n";
  ASSERT_FALSE(reply.ok());
  EXPECT_LT(ms, 2000);
}

// A provider that says nothing for longer than the idle time fails the call with a time-out that
// names the URL, blocking or streamed, before the reply's head or during its body; a stream that
// keeps sending runs on past that time.
TEST_F(AnthropicOverSockets, SilentStalledAndTricklingProvidersTimeOut) {
  const json content = {{"content", {{{"type", "text"}, {"text", "hello there"}}}}, {"chunk", 2}};
  std::vector<int> every_byte;
  for (int i = 1; i < 40; ++i) every_byte.push_back(i);
  const std::vector<TimeOutCase> cases = {
      {"silent, blocking", {{"delay_ms", 4000}, {"anthropic", content}}, false},
      {"silent, streamed", {{"delay_ms", 4000}, {"stream", true}, {"anthropic", content}}, true},
      {"stalled after the head",
       {{"stream", true}, {"event_delay_ms", 4000}, {"ping", false}, {"anthropic", content}},
       true},
      {"one byte a second",
       {{"anthropic", content}, {"split_at", every_byte}, {"split_delay_ms", 1000}},
       false},
  };
  auto c = client(0);
  auto http = core::llm::http::default_http_client({.connect = 5s, .idle = 300ms});
  ASSERT_TRUE(http.ok());
  c.set_http_client(*http);
  expect_time_outs(c, cases, 3s);

  ASSERT_TRUE(
      server.add_reply(streamed_text(std::string(24, 'z'), 2, {{"event_delay_ms", 60}})).ok());
  auto rx = c.complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  Streamed s = drain(*rx);
  ASSERT_NE(s.done(), nullptr) << "a stream longer than the idle time that keeps sending is kept";
  EXPECT_EQ(s.done()->text(), std::string(24, 'z'));
}

// A provider that drips bytes fast enough for the idle time never ends a call: a stream that
// brings no complete event for the idle time is cut, and every call, blocking or streamed, is cut
// at its total time, even one whose events keep coming.
TEST_F(AnthropicOverSockets, SlowDripProvidersTimeOut) {
  const json content = {{"content", {{{"type", "text"}, {"text", std::string(64, 'd')}}}},
                        {"chunk", 2}};
  std::vector<int> every_byte;
  for (int i = 1; i < 400; ++i) every_byte.push_back(i);
  const std::vector<TimeOutCase> cases = {
      {"a byte every 25 ms, streamed",
       {{"stream", true},
        {"ping", false},
        {"anthropic", content},
        {"split_at", every_byte},
        {"split_delay_ms", 25}},
       true,
       "no complete event received for 250 ms"},
      {"a byte every 25 ms, blocking",
       {{"anthropic", content}, {"split_at", every_byte}, {"split_delay_ms", 25}},
       false,
       "took longer than 600 ms in all"},
      {"an event every 25 ms, streamed",
       streamed_text(std::string(200, 'e'), 1, {{"event_delay_ms", 25}}), true,
       "took longer than 600 ms in all"},
  };
  auto c = client(0);
  // The idle time is ten drips long: a drip late under load still comes well within it.
  auto http = core::llm::http::default_http_client({.connect = 5s, .idle = 250ms, .total = 600ms});
  ASSERT_TRUE(http.ok());
  c.set_http_client(*http);
  expect_time_outs(c, cases, 5s);
}

TEST_F(AnthropicOverSockets, ResetStreamEndsWithItsCause) {
  ASSERT_TRUE(server
                  .add_reply(streamed_text(std::string(400, 'x'), 10,
                                           {{"drop_after", 700}, {"reset", true}}))
                  .ok());
  auto rx = client().complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  Streamed s = drain(*rx);
  ASSERT_FALSE(s.events.empty());
  const auto* failed = std::get_if<SE::Failed>(&s.events.back().value);
  ASSERT_NE(failed, nullptr);
  std::cout << "reset: " << failed->cause << "\n";
  EXPECT_NE(failed->cause.find("reset by peer"), std::string::npos);
}

TEST_F(AnthropicOverSockets, ErrorEventEndsTheStreamWithTheProvidersReason) {
  ASSERT_TRUE(
      server
          .add_reply(
              {{"sse",
                {{{"event", "error"},
                  {"data",
                   {{"type", "error"},
                    {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}}}}}})
          .ok());
  auto rx = client().complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  Streamed s = drain(*rx);
  ASSERT_EQ(s.events.size(), 1u);
  const auto* failed = std::get_if<SE::Failed>(&s.events[0].value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->cause, "the provider sent an error event: overloaded_error: Overloaded");
}

// An error reply is quoted in part, with its size; the stream's reader never holds it whole.
TEST_F(AnthropicOverSockets, HugeErrorBodiesAreQuotedInPart) {
  const std::string body(2'000'000, 'e');
  for (bool streamed : {false, true}) {
    ASSERT_TRUE(server.add_reply({{"status", 400}, {"body", body}}).ok());
    std::string error;
    if (streamed) {
      auto rx =
          client(0).complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
      ASSERT_FALSE(rx.ok());
      error = rx.error().display();
    } else {
      auto reply = client(0).complete(kConversation, std::nullopt, {}, CancellationToken::none());
      ASSERT_FALSE(reply.ok());
      error = reply.error().display();
    }
    EXPECT_LT(error.size(), 9000u) << streamed;
    EXPECT_NE(error.find(std::string(8192, 'e') + "\u2026 (2000000 bytes)"), std::string::npos)
        << streamed;
  }
}

// Credentials written into the base URL never reach an error text or a log line.
TEST_F(AnthropicOverSockets, UserInfoOfTheUrlStaysOutOfErrorsAndLogs) {
  const std::string with_secret =
      "http://user:sk-url-secret@127.0.0.1:" + std::to_string(server.port());
  auto c = client(0);
  c.with_base_url(with_secret);
  std::vector<std::string> texts = {c.debug_string()};
  for (bool streamed : {false, true}) {
    ASSERT_TRUE(server.add_reply({{"status", 400}, {"body", "bad"}}).ok());
    if (streamed) {
      auto rx = c.complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
      ASSERT_FALSE(rx.ok());
      texts.push_back(rx.error().display());
    } else {
      auto reply = c.complete(kConversation, std::nullopt, {}, CancellationToken::none());
      ASSERT_FALSE(reply.ok());
      texts.push_back(reply.error().display());
    }
    EXPECT_NE(texts.back().find(messages_url()), std::string::npos) << texts.back();
  }
  server.stop();
  auto refused = c.complete(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_FALSE(refused.ok());
  texts.push_back(refused.error().display());
  for (const auto& r : logs.records()) texts.push_back(r.message);
  for (const auto& t : texts) EXPECT_EQ(t.find("sk-url-secret"), std::string::npos) << t;
}

// One line of 300 MB fails the stream with a clear error, and memory stays bounded.
TEST(AnthropicHugeLine, IsRefusedWithBoundedMemory) {
  LocalHttpServer s;
  constexpr size_t kTotal = 300u << 20;
  s.server.Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       static const std::string block(1 << 20, 'a');
                                       if (offset == 0) return sink.write("data: ", 6);
                                       if (offset >= kTotal) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(block.data(), block.size());
                                     });
  });
  s.start();
  auto c = AnthropicClient::create(kKey, "claude-test");
  ASSERT_TRUE(c.ok());
  c->with_base_url(s.url(""));
  auto rx = c->complete_streaming(kConversation, std::nullopt, {}, CancellationToken::none());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  auto got = rx->recv(CancellationToken::none(), platform::deadline_after(60s));
  ASSERT_TRUE(got.ok());
  const auto* failed = std::get_if<SE::Failed>(&got.value->value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->cause, "Event stream line longer than 16 MiB");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << "peak RSS: " << usage.ru_maxrss / 1024 << " MiB\n";
  EXPECT_LT(usage.ru_maxrss, 800L * 1024) << "peak RSS in KiB";
}

}  // namespace
}  // namespace kelvra::testing

namespace kelvra::testing {
namespace {

// A reply that thinks, then calls a tool; the provider wants its thinking back with the call.
json thinking_tool_reply(bool stream) {
  return {{"stream", stream},
          {"anthropic",
           {{"stop_reason", "tool_use"},
            {"content",
             {{{"type", "thinking"}, {"thinking", "plan"}, {"signature", "EqQB+/x=="}},
              {{"type", "redacted_thinking"}, {"data", "opaque=="}},
              {{"type", "tool_use"},
               {"id", "toolu_1"},
               {"name", "read"},
               {"input", {{"path", "a.txt"}}}}}}}}};
}

json final_text_reply(bool stream) {
  return {{"stream", stream},
          {"anthropic", {{"content", {{{"type", "text"}, {"text", "It says hi."}}}}}}};
}

TEST_F(AnthropicOverSockets, ThinkingOfAToolTurnGoesBackWithItAndIsRequired) {
  const json kept =
      json::array({{{"signature", "EqQB+/x=="}, {"thinking", "plan"}, {"type", "thinking"}},
                   {{"data", "opaque=="}, {"type", "redacted_thinking"}}});
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "blocking");
    const size_t before = server.request_count();
    ASSERT_TRUE(server.add_reply(thinking_tool_reply(stream)).ok());
    ASSERT_TRUE(server.add_reply(final_text_reply(stream)).ok());
    AnthropicClient c = client(0);
    c.set_thinking_budget(2048);
    auto call = [&](AnthropicClient& on,
                    const std::vector<Message>& conversation) -> platform::Result<LlmResponse> {
      if (!stream)
        return on.complete(conversation, std::nullopt, kTools, CancellationToken::none());
      auto rx =
          on.complete_streaming(conversation, std::nullopt, kTools, CancellationToken::none());
      if (!rx.ok()) return std::move(rx).error();
      Streamed s = drain(*rx);
      if (s.done() == nullptr) return platform::Error("no Done");
      return *s.done();
    };
    auto first = call(c, kConversation);
    ASSERT_TRUE(first.ok()) << first.error().display();
    std::vector<Message> conversation = kConversation;
    conversation.push_back(first->message);
    conversation.push_back(Message::tool_result("toolu_1", "hi", false));

    // A client that never saw the reply (a resumed session) cannot send the blocks: refused, as
    // the provider refuses it, and the script is left as it was.
    AnthropicClient fresh = client(0);
    fresh.set_thinking_budget(2048);
    auto refused = call(fresh, conversation);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("400 Bad Request"), std::string::npos)
        << refused.error().display();
    EXPECT_NE(refused.error().message().find("invalid_request_error"), std::string::npos);
    EXPECT_NE(refused.error().message().find("messages.1.content.0.type"), std::string::npos);

    auto second = call(c, conversation);
    ASSERT_TRUE(second.ok()) << second.error().display();
    EXPECT_EQ(second->text(), "It says hi.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 3);
    const json sent = json::parse(requests[before + 2].body);
    const json& turn = sent.at("messages").at(1);
    EXPECT_EQ(turn.at("role"), "assistant");
    ASSERT_EQ(turn.at("content").size(), 3u) << turn;
    EXPECT_EQ(turn.at("content")[0], kept[0]);
    EXPECT_EQ(turn.at("content")[1], kept[1]);
    EXPECT_EQ(turn.at("content")[2].at("type"), "tool_use");
    // The signature travels byte for byte (JSON escapes aside, there are none here).
    EXPECT_NE(requests[before + 2].body.find("\"signature\":\"EqQB+/x==\""), std::string::npos);
    // The conversation itself never holds them.
    EXPECT_EQ(first->message.content.size(), 1u);
  }
}

TEST_F(AnthropicOverSockets, ThinkingCheckOfTheScriptedProvider) {
  // Without a served reply that thought and called tools there is nothing to check.
  ASSERT_TRUE(server.add_reply(final_text_reply(false)).ok());
  AnthropicClient c = client(0);
  c.set_thinking_budget(1024);
  std::vector<Message> conversation = kConversation;
  conversation.push_back(Message{
      "assistant", {ContentBlock::tool_use("toolu_1", "read", json::object())}, std::nullopt});
  conversation.push_back(Message::tool_result("toolu_1", "hi", false));
  EXPECT_TRUE(c.complete(conversation, std::nullopt, kTools, CancellationToken::none()).ok());

  // Once one was served, the rule applies to requests with thinking on only, and to the running
  // tool turn: an earlier, completed one may come without its blocks but not with altered ones.
  const json served = json::parse(R"([{"type":"thinking","thinking":"t","signature":"s"}])");
  const std::map<std::string, json> by_id = {{"toolu_1", served}};
  auto request = [&](bool thinking, json messages) {
    json r = {{"messages", std::move(messages)}};
    if (thinking) r["thinking"] = {{"type", "enabled"}, {"budget_tokens", 1024}};
    return r;
  };
  const json user = {{"role", "user"}, {"content", "go"}};
  const json result = {
      {"role", "user"},
      {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "x"}}}}};
  const json call = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read"}, {"input", {}}};
  const json bare = {{"role", "assistant"}, {"content", {call}}};
  const json with = {{"role", "assistant"}, {"content", {served[0], call}}};
  json altered_block = served[0];
  altered_block["signature"] = "s2";
  const json altered = {{"role", "assistant"}, {"content", {altered_block, call}}};
  const json later = {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "ok"}}}}};
  struct Case {
    const char* what;
    json request;
    bool refused;
  };
  const Case cases[] = {
      {"running turn without its blocks", request(true, {user, bare, result}), true},
      {"running turn with its blocks", request(true, {user, with, result}), false},
      {"running turn with an altered signature", request(true, {user, altered, result}), true},
      {"thinking off", request(false, {user, bare, result}), false},
      {"completed turn without its blocks", request(true, {user, bare, result, later, user}),
       false},
      {"completed turn with altered blocks", request(true, {user, altered, result, later, user}),
       true},
  };
  for (const auto& k : cases) {
    auto refusal = check_thinking_turns(k.request, by_id);
    EXPECT_EQ(refusal.has_value(), k.refused) << k.what;
    if (refusal) {
      EXPECT_EQ(refusal->at("error").at("type"), "invalid_request_error") << k.what;
    }
  }
}

}  // namespace
}  // namespace kelvra::testing
