// The OpenAI-compatible client, the Zhipu client and the client factory against the scripted
// provider server over real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/llm/factory/factory.hpp"
#include "core/llm/openai/client.hpp"
#include "core/llm/zhipu/client.hpp"
#include "platform/channel.hpp"
#include "platform/log.hpp"
#include "testing/provider_server.hpp"

namespace kelvra::testing {
namespace {

using namespace std::chrono_literals;
using core::llm::ContentBlock;
using core::llm::LlmResponse;
using core::llm::Message;
using core::llm::StreamEvent;
using core::llm::ToolDefinition;
using core::llm::openai::OpenAiClient;
using nlohmann::json;
using platform::CancellationToken;

// Runs real client calls against a scripted server and compares three things: what the caller gets
// back, what the server recorded and what was logged. One reply specification feeds both the
// blocking and the streamed calls, so a single set of checks covers the two. A test loads its
// script before calling, and the client then consumes the steps in order, one per request.
// Recorded requests pile up for the life of a fixture, so tests that loop over cases note the
// request count first and work from there. The last tests need no server and check settings, URL
// building and a refused connection.
constexpr const char* kKey = "sk-test-secret-0123";

// The delays are a few milliseconds so that retry tests stay quick. The argument counts retries
// after the first attempt: fast_retries(1) allows two requests in all.
core::retry::RetryConfig fast_retries(uint32_t max_retries = 3) {
  core::retry::RetryConfig c;
  c.max_retries = max_retries;
  c.base_delay_ms = 10;
  c.max_delay_ms = 20;
  return c;
}

json usage() { return {{"prompt_tokens", 11}, {"completion_tokens", 4}, {"total_tokens", 15}}; }

// The second tool call carries its arguments as a string that breaks off in the middle of the
// JSON, so one reply exercises both arguments that parse and arguments that do not. Changing a
// value here means changing expect_reply() too.
json reply_spec() {
  return {{"id", "chatcmpl-1"},
          {"model", "gpt-served"},
          {"content", "Hello there"},
          {"reasoning", "thinking it over"},
          {"tool_calls",
           {{{"id", "call_1"}, {"name", "read"}, {"arguments", {{"path", "a.txt"}}}},
            {{"id", "call_2"}, {"name", "broken"}, {"arguments", "{\"path\": "}}}},
          {"finish_reason", "tool_calls"},
          {"usage", usage()}};
}

const std::vector<Message> kConversation = {Message::user("Hi")};
const std::vector<ToolDefinition> kTools = {{"read", "Reads a file", json{{"type", "object"}}}};

struct OpenAiOverSockets : ::testing::Test {
  ScriptedProviderServer server;
  void SetUp() override { ASSERT_TRUE(server.start().ok()); }

  // The base URL ends in a slash on purpose: the path the server sees must still have single
  // slashes. Creation is checked with EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  OpenAiClient client() {
    auto c = OpenAiClient::create(kKey, "gpt-test");
    EXPECT_TRUE(c.ok());
    c->with_base_url(server.url() + "/v1/").set_retry_config(fast_retries());
    return std::move(c).value();
  }

  // The index counts from the start of the fixture's server, not from the latest script, so a test
  // that sets several scripts has to add the count it noted beforehand.
  json body_of(size_t i) { return json::parse(server.requests().at(i).body); }
};

// Receives until the channel closes; the last event is Done when the call succeeded.
std::vector<StreamEvent> drain(platform::Receiver<StreamEvent>& rx,
                               const CancellationToken& token = CancellationToken::none()) {
  std::vector<StreamEvent> out;
  while (true) {
    // The deadline is renewed for each event, so 20 seconds limits the silence between two events
    // and not the length of the whole stream.
    auto got = rx.recv(token, platform::deadline_after(20s));
    // An empty result ends the loop whatever its cause, which is why callers judge the outcome by
    // the last event and not by drain() returning.
    if (!got) break;
    out.push_back(std::move(*got.value));
  }
  return out;
}

// Looks at the last event alone, so a Done followed by anything else does not count. The pointer
// leads into `events`: keep the vector alive, and unchanged, while using it.
const LlmResponse* done_of(const std::vector<StreamEvent>& events) {
  if (events.empty()) return nullptr;
  const auto* d = std::get_if<StreamEvent::Done>(&events.back().value);
  return d ? &d->response : nullptr;
}

// Shared by the blocking and the streamed test, so it holds only what must be equal on both paths.
// A failed ASSERT in here leaves this helper, not the test that called it.
void expect_reply(const LlmResponse& r) {
  EXPECT_EQ(r.message.role, "assistant");
  // One text block and two tool calls make three. The reasoning is no content block; it is checked
  // in its own field below.
  ASSERT_EQ(r.message.content.size(), 3u);
  EXPECT_EQ(r.message.content[0], ContentBlock::text("Hello there"));
  auto calls = r.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "call_1");
  EXPECT_EQ(*calls[0].args, (json{{"path", "a.txt"}}));
  EXPECT_EQ(calls[1].name, "broken");
  // Arguments that do not parse leave the call in the reply, with an object holding the parse
  // error in their place, so a caller still sees that the model asked for the tool.
  EXPECT_TRUE(calls[1].args->contains("__parse_error"));
  EXPECT_EQ(r.message.reasoning_content, std::optional<std::string>("thinking it over"));
  EXPECT_EQ(r.usage.prompt_tokens, 11u);
  EXPECT_EQ(r.usage.completion_tokens, 4u);
  EXPECT_EQ(r.usage.total_tokens, 15u);
  EXPECT_EQ(r.stop_reason, std::optional<std::string>("tool_calls"));
  ASSERT_TRUE(r.meta.has_value());
  EXPECT_EQ(r.meta->provider, std::optional<std::string>("openai"));
  // The model asked for and the model that answered have different names in the script, so mixing
  // up the two fields would fail here.
  EXPECT_EQ(r.meta->request_model, std::optional<std::string>("gpt-test"));
  EXPECT_EQ(r.meta->response_id, std::optional<std::string>("chatcmpl-1"));
  EXPECT_EQ(r.meta->response_model, std::optional<std::string>("gpt-served"));
}

TEST_F(OpenAiOverSockets, BlockingCompletion) {
  ASSERT_TRUE(server.add_reply({{"openai", reply_spec()}}).ok());
  // Has to exist before the call, because the warning about the broken arguments is looked up in
  // it afterwards.
  platform::LogCapture logs;
  auto c = client();
  auto r = c.complete(kConversation, "Be brief", kTools, platform::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().display();
  expect_reply(*r);
  EXPECT_EQ(r->meta->request_url, server.url() + "/v1/chat/completions");
  EXPECT_EQ(r->meta->response_object, std::optional<std::string>("chat.completion"));
  // A blocking call has no first token to time, so the field stays empty; the streamed test
  // expects it to be set.
  EXPECT_EQ(r->meta->first_token_ms, std::nullopt);
  EXPECT_EQ(logs.records_with_message(
                    "Failed to parse tool arguments JSON for tool 'broken': " +
                    [&] {
                      auto m = r->tool_calls()[1].args->at("__parse_error").get<std::string>();
                      // Cuts the parser's own message out of the stored text, between a prefix of
                      // 26 characters and the raw input. The second argument of substr is a
                      // length, hence the subtraction: a marker found at 60 gives 34 characters.
                      // The log line must carry the same message, without the raw input.
                      return m.substr(26, m.find(". Raw input: ") - 26);
                    }())
                .size(),
            1u);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  ASSERT_NE(requests[0].headers.get("Authorization"), nullptr);
  EXPECT_EQ(*requests[0].headers.get("Authorization"), std::string("Bearer ") + kKey);
  json body = body_of(0);
  // Comparing the whole body also catches fields that should not be there, such as a stream flag
  // or a temperature nobody set. Key order does not matter, but the order of the messages does:
  // the system prompt comes first.
  EXPECT_EQ(body, (json{{"messages",
                         {{{"content", "Be brief"}, {"role", "system"}},
                          {{"content", "Hi"}, {"role", "user"}}}},
                        {"model", "gpt-test"},
                        {"tools",
                         {{{"function",
                            {{"description", "Reads a file"},
                             {"name", "read"},
                             {"parameters", {{"type", "object"}}}}},
                           {"type", "function"}}}}}));
}

TEST_F(OpenAiOverSockets, StreamedCompletion) {
  ASSERT_TRUE(server.add_reply({{"openai", reply_spec()}, {"stream", true}}).ok());
  auto c = client();
  auto rx = c.complete_streaming(kConversation, std::nullopt, kTools,
                                 platform::CancellationToken::none());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  auto events = drain(*rx);
  // Points into `events`, which therefore stays in scope until the end of the test.
  const LlmResponse* r = done_of(events);
  ASSERT_NE(r, nullptr);
  expect_reply(*r);
  EXPECT_TRUE(r->meta->first_token_ms.has_value());
  std::string text;
  size_t starts = 0;
  for (const auto& e : events) {
    // The text may arrive in any number of pieces, so only their concatenation is compared.
    if (const auto* t = std::get_if<StreamEvent::TextDelta>(&e.value)) text += t->text;
    if (std::get_if<StreamEvent::ToolUseStart>(&e.value)) ++starts;
  }
  EXPECT_EQ(text, "Hello there");
  // The call with broken arguments is announced like the other one, which makes two.
  EXPECT_EQ(starts, 2u);
  json body = body_of(0);
  EXPECT_EQ(body.at("stream"), true);
  // Asks for token counts in the stream; expect_reply() checks usage on this path as well.
  EXPECT_EQ(body.at("stream_options"), (json{{"include_usage", true}}));
}

TEST_F(OpenAiOverSockets, RetriesThenSucceeds) {
  ASSERT_TRUE(server
                  .add_script({{{"status", 429}, {"json", {{"error", "slow down"}}}},
                               {{"openai", reply_spec()}}})
                  .ok());
  auto r = client().complete(kConversation, std::nullopt, {}, platform::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->text(), "Hello there");
  EXPECT_EQ(server.request_count(), 2u);
  // A retry must repeat the request unchanged.
  EXPECT_EQ(body_of(0), body_of(1));
}

TEST_F(OpenAiOverSockets, FailuresAndTheirTexts) {
  const std::string url = server.url() + "/v1/chat/completions";
  struct Case {
    json script;
    bool stream;
    std::string expected;  // the whole error chain
    size_t requests;
  };
  // With one retry allowed, the 400 is sent once and the 503 twice, and the final error quotes the
  // body of the last attempt, "b" and not "a". The last case is a well-formed reply with an empty
  // list of choices, which is an error without a retry.
  const std::vector<Case> cases = {
      {{{{"status", 400}, {"body", "bad request body"}}},
       false,
       "OpenAI API error at " + url + " (400 Bad Request): bad request body",
       1},
      {{{{"status", 400}, {"body", "bad request body"}}},
       true,
       "OpenAI API error at " + url + " (400 Bad Request): bad request body",
       1},
      {{{{"status", 503}, {"body", "a"}}, {{"status", 503}, {"body", "b"}}},
       false,
       "LLM API request failed after 2 attempts. Last status: 503 Service Unavailable Body: b",
       2},
      {{{{"json", {{"choices", json::array()}, {"usage", json::object()}}}}},
       false,
       "No choices",
       1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server.set_script(c.script).ok());
    // The server's count keeps growing across cases, so each case is measured by the difference.
    const size_t before = server.request_count();
    auto cl = client();
    cl.set_retry_config(fast_retries(1));
    std::string got;
    if (c.stream) {
      auto rx = cl.complete_streaming(kConversation, std::nullopt, {},
                                      platform::CancellationToken::none());
      // An HTTP error on the streaming path is returned by the call itself; no channel is handed
      // out.
      ASSERT_FALSE(rx.ok());
      got = rx.error().display();
    } else {
      auto r = cl.complete(kConversation, std::nullopt, {}, platform::CancellationToken::none());
      ASSERT_FALSE(r.ok());
      got = r.error().display();
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got.find(kKey), std::string::npos);
    EXPECT_EQ(server.request_count() - before, c.requests) << c.expected;
  }

  // The same empty choices, now without usage: parsing fails before the choices are looked at, so
  // the message differs from "No choices". The cause further down the chain names the field.
  ASSERT_TRUE(server.set_script({{{"json", {{"choices", json::array()}}}}}).ok());
  auto r = client().complete(kConversation, std::nullopt, {}, platform::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to parse OpenAI response");
  EXPECT_NE(r.error().display().find("usage"), std::string::npos) << r.error().display();
}

TEST_F(OpenAiOverSockets, StreamedRetryAfterIsHonoured) {
  // The header's 0.2 seconds is 200 ms, ten times the longest back-off that fast_retries()
  // permits, so the two delays cannot be confused.
  ASSERT_TRUE(
      server
          .add_script({{{"status", 429}, {"headers", {{"Retry-After", "0.2"}}}, {"body", "x"}},
                       {{"openai", reply_spec()}, {"stream", true}}})
          .ok());
  auto start = platform::Clock::now();
  auto rx = client().complete_streaming(kConversation, std::nullopt, {},
                                        platform::CancellationToken::none());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  // Taken before draining: the call returns only once the retried request has been accepted, so
  // the whole wait lies inside it. The bound of 190 ms leaves 10 ms for timer tolerance.
  auto waited = platform::Clock::now() - start;
  EXPECT_GE(waited, 190ms) << "the server's delay is used, not the 10 ms back-off";
  auto events = drain(*rx);
  ASSERT_NE(done_of(events), nullptr);
  EXPECT_GE(*done_of(events)->meta->duration_ms, 190u) << "times count from the start of the call";
}

// A 200 stream that is the provider's error alone is the refusal of its kind: one the policy
// retries (a rate limit, an overloaded server) is sent again, like a 429 would be; one it does not
// (a quota) fails at once; an error after text fails with the text shown, never sent again.
TEST_F(OpenAiOverSockets, AStreamThatIsAnErrorIsRetriedAsItsKindSays) {
  // The error is the only payload before the end marker, so no text has reached the caller when it
  // is read.
  auto error_sse = [](json error) {
    return json{{"sse", {{{"data", {{"error", std::move(error)}}}}, {{"data", "[DONE]"}}}}};
  };
  const json text_then_error = {
      {"sse",
       {{{"data", {{"choices", {{{"delta", {{"content", "hel"}}}}}}}}},
        {{"data", {{"error", {{"message", "slow down"}, {"type", "rate_limit_error"}}}}}}}}};
  struct Case {
    json script;
    std::string text;
    std::string failure;  // empty: the reply
    size_t requests;
  };
  // Each case runs with one retry, so at most two steps of a script are used. In the second case
  // the retry meets a bare string as its error and the good reply behind it is never fetched. An
  // error with a type shows it before the message, as in "overloaded_error: overloaded"; the bare
  // string shows only itself.
  const std::vector<Case> cases = {
      {{error_sse({{"message", "slow down"}, {"code", "rate_limit_exceeded"}}),
        {{"openai", reply_spec()}, {"stream", true}}},
       "Hello there",
       "",
       2},
      {{error_sse({{"message", "busy"}, {"code", 503}}),
        error_sse("busy"),
        {{"openai", reply_spec()}, {"stream", true}}},
       "",
       "the provider sent an error event: busy",
       2},
      {{error_sse({{"message", "You exceeded your current quota."},
                   {"type", "insufficient_quota"},
                   {"code", "insufficient_quota"}}),
        {{"openai", reply_spec()}, {"stream", true}}},
       "",
       "the provider sent an error event: insufficient_quota: You exceeded your current quota.",
       1},
      {{error_sse({{"message", "overloaded"}, {"type", "overloaded_error"}}),
        error_sse({{"message", "overloaded"}, {"type", "overloaded_error"}}),
        error_sse({{"message", "overloaded"}, {"type", "overloaded_error"}})},
       "",
       "the provider sent an error event: overloaded_error: overloaded",
       2},
      {{text_then_error, {{"openai", reply_spec()}, {"stream", true}}},
       "hel",
       "the provider sent an error event: rate_limit_error: slow down",
       1},
  };
  platform::LogCapture quiet;
  for (const Case& c : cases) {
    ASSERT_TRUE(server.set_script(c.script).ok());
    const size_t before = server.request_count();
    auto cl = client();
    cl.set_retry_config(fast_retries(1));
    auto rx = cl.complete_streaming(kConversation, std::nullopt, kTools,
                                    platform::CancellationToken::none());
    // The status was 200, so even the failing cases get a channel, and their error arrives as its
    // last event.
    ASSERT_TRUE(rx.ok()) << rx.error().display();
    auto events = drain(*rx);
    std::string text;
    for (const auto& e : events) {
      if (const auto* t = std::get_if<StreamEvent::TextDelta>(&e.value)) text += t->text;
    }
    EXPECT_EQ(text, c.text) << c.script.dump();
    ASSERT_FALSE(events.empty());
    if (c.failure.empty()) {
      EXPECT_NE(done_of(events), nullptr) << c.script.dump();
    } else {
      const auto* failed = std::get_if<StreamEvent::Failed>(&events.back().value);
      ASSERT_NE(failed, nullptr) << c.script.dump();
      EXPECT_EQ(failed->cause, c.failure);
    }
    EXPECT_EQ(server.request_count() - before, c.requests) << c.script.dump();
    // Only then is there a second body at before + 1 to compare with.
    if (c.requests == 2) {
      EXPECT_EQ(body_of(before), body_of(before + 1));
    }
  }
}

TEST_F(OpenAiOverSockets, CutStreamClosesWithoutDone) {
  ASSERT_TRUE(
      server.add_reply({{"openai", reply_spec()}, {"stream", true}, {"drop_after", 400}}).ok());
  platform::LogCapture logs;
  auto rx = client().complete_streaming(kConversation, std::nullopt, {},
                                        platform::CancellationToken::none());
  ASSERT_TRUE(rx.ok()) << rx.error().display();
  auto events = drain(*rx);
  EXPECT_EQ(done_of(events), nullptr);
  bool stream_error = false;
  for (const auto& rec : logs.records()) {
    // rfind with position 0 matches only at the start of the message, so the test pins the prefix
    // and leaves the transport's wording open.
    stream_error |=
        rec.level == platform::Level::kError && rec.message.rfind("Stream error: ", 0) == 0;
  }
  EXPECT_TRUE(stream_error);
}

TEST_F(OpenAiOverSockets, CancellationEndsCallsPromptly) {
  // Both delays are 10 seconds, far above the 3 seconds allowed below, so a call that ignored the
  // token and waited for the server would fail the test.
  ASSERT_TRUE(
      server
          .add_script({{{"delay_ms", 10000}, {"openai", reply_spec()}},
                       {{"openai", reply_spec()}, {"stream", true}, {"event_delay_ms", 10000}}})
          .ok());
  auto c = client();
  {
    CancellationToken token;
    // The thread holds the token by reference, so it is joined before this block ends, and before
    // the checks.
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      token.cancel();
    });
    auto start = platform::Clock::now();
    auto r = c.complete(kConversation, std::nullopt, {}, token);
    // Measured before the join, so that only the call is timed.
    auto took = platform::Clock::now() - start;
    canceller.join();
    EXPECT_FALSE(r.ok());
    EXPECT_LT(took, 3s);
    std::printf("blocking call ended %lld ms after start (cancel at 200 ms)\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  {
    CancellationToken token;
    auto rx = c.complete_streaming(kConversation, std::nullopt, {}, token);
    ASSERT_TRUE(rx.ok()) << rx.error().display();
    std::this_thread::sleep_for(300ms);  // the reader is now waiting for the next event
    auto start = platform::Clock::now();
    token.cancel();
    // drain() gets no token of its own here, so the quick end has to come from the client closing
    // the channel, not from the receiving side giving up.
    auto events = drain(*rx);
    auto took = platform::Clock::now() - start;
    EXPECT_EQ(done_of(events), nullptr);
    EXPECT_LT(took, 3s);
    std::printf("stream closed %lld ms after cancel\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

TEST_F(OpenAiOverSockets, ZhipuUsesItsPathAndName) {
  ASSERT_TRUE(
      server.add_script({{{"openai", reply_spec()}}, {{"openai", reply_spec()}, {"stream", true}}})
          .ok());
  auto z = core::llm::zhipu::ZhipuClient::create(kKey, "glm-4");
  ASSERT_TRUE(z.ok());
  // Checked before the base URL is replaced, as it is the only look at the built-in address.
  EXPECT_EQ(z->inner().request_url(), "https://open.bigmodel.cn/api/paas/v4/chat/completions");
  // Only the host changes; the path must survive, as the loop at the end confirms for both
  // requests.
  z->inner().with_base_url(server.url() + "/");
  auto r = z->complete(kConversation, std::nullopt, {}, platform::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->meta->provider, std::optional<std::string>("zhipu"));
  auto rx =
      z->complete_streaming(kConversation, std::nullopt, {}, platform::CancellationToken::none());
  ASSERT_TRUE(rx.ok());
  auto events = drain(*rx);
  ASSERT_NE(done_of(events), nullptr);
  EXPECT_EQ(done_of(events)->meta->provider, std::optional<std::string>("zhipu"));
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.path, "/api/paas/v4/chat/completions");
  }
}

TEST_F(OpenAiOverSockets, FactoryChoosesTheClientAndAppliesSettings) {
  using core::llm::factory::LlmConfig;
  struct Case {
    std::string provider;
    std::string path;
    std::string reported;
  };
  // Names served by the OpenAI client are reported as they were written, even the empty one, while
  // the Zhipu aliases are all reported as "zhipu".
  const Case cases[] = {
      {"openai", "/v1/chat/completions", "openai"},
      {"gpt", "/v1/chat/completions", "gpt"},
      {"OpenAI", "/v1/chat/completions", "OpenAI"},
      {"", "/v1/chat/completions", ""},
      {"deepseek", "/v1/chat/completions", "deepseek"},
      {"zhipu", "/api/paas/v4/chat/completions", "zhipu"},
      {"glm", "/api/paas/v4/chat/completions", "zhipu"},
      {"bigmodel", "/api/paas/v4/chat/completions", "zhipu"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server.set_script({{{"openai", reply_spec()}}}).ok());
    const size_t index = server.request_count();
    platform::LogCapture logs;
    // All cases share a base URL ending in /v1/, yet the Zhipu names must reach /api/paas/v4, so
    // that client has to drop the version from the base.
    LlmConfig config = LlmConfig(c.provider, "m-1", kKey).with_base_url(server.url() + "/v1/");
    config.temperature = 0.7f;
    config.max_tokens = 256;
    config.thinking_budget = 1024;
    auto client = core::llm::factory::create_client_with_config(std::move(config));
    ASSERT_TRUE(client.ok()) << client.error().display();
    auto r =
        (*client)->complete(kConversation, std::nullopt, {}, platform::CancellationToken::none());
    ASSERT_TRUE(r.ok()) << c.provider << ": " << r.error().display();
    EXPECT_EQ(r->meta->provider, std::optional<std::string>(c.reported));
    auto req = server.requests().at(index);
    EXPECT_EQ(req.path, c.path) << c.provider;
    json body = json::parse(req.body);
    // 0.7f has no exact binary form, and widened to double it prints as 0.699999988079071.
    // Searching the raw text shows that the value is sent that way and not rounded to 0.7.
    EXPECT_NE(req.body.find("\"temperature\":0.699999988079071"), std::string::npos) << req.body;
    EXPECT_EQ(body.at("temperature").get<double>(), static_cast<double>(0.7f));
    EXPECT_EQ(body.at("max_tokens"), 256);
    // The four are messages, model, temperature and max_tokens; the thinking budget set above must
    // leave no trace.
    EXPECT_EQ(body.size(), 4u) << body.dump();  // no thinking setting of any kind
    // The match is by exact spelling: "OpenAI" is served like "openai" but is logged as an
    // unfamiliar name, as are "deepseek" and the empty one.
    const bool known = c.provider == "openai" || c.provider == "gpt" || c.reported == "zhipu";
    EXPECT_EQ(logs.records_with_message("Using OpenAI-compatible client for provider '" +
                                        c.provider + "'")
                  .size(),
              known ? 0u : 1u)
        << c.provider;
  }

  // Suppressed temperature, no output limit, a retry policy of one retry.
  ASSERT_TRUE(server
                  .set_script({{{"status", 500}, {"body", "x"}},
                               {{"status", 500}, {"body", "y"}},
                               {{"openai", reply_spec()}}})
                  .ok());
  const size_t index = server.request_count();
  LlmConfig config("openai", "m-2", kKey);
  config.base_url = server.url();
  config.temperature = 0.2f;
  // Wins over the temperature set on the line before, which must then be absent from the body.
  config.disable_temperature = true;
  config.retry_config = fast_retries(1);
  auto client = core::llm::factory::create_client_with_config(std::move(config));
  ASSERT_TRUE(client.ok());
  auto r =
      (*client)->complete(kConversation, std::nullopt, {}, platform::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  // The third step would have succeeded, so a failure after two requests proves that the
  // configured single retry was applied.
  EXPECT_EQ(server.request_count() - index, 2u);
  json body = json::parse(server.requests().at(index).body);
  EXPECT_FALSE(body.contains("temperature"));
  // An output limit that was not set is left out altogether, not sent as null.
  EXPECT_FALSE(body.contains("max_tokens"));

  // The Anthropic names build the Anthropic client, which alone takes the thinking budget.
  for (const char* name : {"anthropic", "claude"}) {
    ASSERT_TRUE(server
                    .set_script({{{"anthropic",
                                   {{"id", "msg_1"},
                                    {"model", "c"},
                                    {"stop_reason", "end_turn"},
                                    {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}},
                                    {"content", {{{"type", "text"}, {"text", "hi"}}}}}}}})
                    .ok());
    const size_t at = server.request_count();
    LlmConfig cfg = LlmConfig(name, "c", kKey).with_base_url(server.url() + "/v1");
    cfg.max_tokens = 512;
    cfg.thinking_budget = 2048;
    auto a = core::llm::factory::create_client_with_config(std::move(cfg));
    ASSERT_TRUE(a.ok()) << a.error().display();
    auto reply =
        (*a)->complete(kConversation, std::nullopt, {}, platform::CancellationToken::none());
    ASSERT_TRUE(reply.ok()) << name << ": " << reply.error().display();
    // Both names are reported as given: "claude" does not turn into "anthropic".
    EXPECT_EQ(reply->meta->provider, std::optional<std::string>(name));
    auto req = server.requests().at(at);
    EXPECT_EQ(req.path, "/v1/messages");
    json sent = json::parse(req.body);
    EXPECT_EQ(sent.at("max_tokens"), 512);
    // Budget and limit go out as configured, although 2048 is more than the 512 tokens allowed for
    // output; the client does not fit one to the other.
    EXPECT_EQ(sent.at("thinking").at("budget_tokens"), 2048) << req.body;
  }
}

TEST(LlmConfigBuilders, WithBaseUrlReplaces) {
  using core::llm::factory::LlmConfig;
  LlmConfig c = LlmConfig("openai", "m", "k").with_base_url("a").with_base_url("b");
  EXPECT_EQ(c.base_url, std::optional<std::string>("b"));
  // Setting the base URL must leave the other options at their defaults.
  EXPECT_FALSE(c.retry_config.has_value());
  EXPECT_FALSE(c.disable_temperature);
  // Compares the exact list, order included, so adding a status to the policy means updating this
  // line.
  EXPECT_EQ(core::llm::factory::default_retry_config().retryable_statuses,
            (std::vector<uint16_t>{429, 500, 502, 503, 529}));
}

TEST(OpenAiClientSettings, PathsAndBaseUrls) {
  auto c = OpenAiClient::create("k", "m");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->request_url(), "https://api.openai.com/v1/chat/completions");
  // The given base already ends in /v1/, while other tests pass a bare host; both must give one
  // /v1 and single slashes.
  c->with_base_url("http://h/v1/");
  EXPECT_EQ(c->request_url(), "http://h/v1/chat/completions");
  // A missing leading slash is added, an existing one is kept, and an empty path becomes "/".
  const std::pair<const char*, const char*> paths[] = {{"chat", "/chat"}, {"/x", "/x"}, {"", "/"}};
  for (const auto& [in, out] : paths) {
    EXPECT_EQ(c->with_chat_completions_path(in).chat_completions_path(), out);
  }
}

}  // namespace
}  // namespace kelvra::testing

namespace kelvra::testing {
namespace {

// Both calls fail before any HTTP status exists, so the error comes back from the call itself,
// also when streaming. message() gives the short text with the URL, and display() adds the causes
// beneath it.
TEST(OpenAiTransportFailure, IsFatalAtOnceOnBothPaths) {
  // Port 1 on the loopback refuses connections: nothing listens there.
  auto c = core::llm::openai::OpenAiClient::create(kKey, "m");
  ASSERT_TRUE(c.ok());
  c->with_base_url("http://127.0.0.1:1");
  const std::string url = "http://127.0.0.1:1/v1/chat/completions";
  auto r = c->complete(kConversation, std::nullopt, {}, platform::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to send request to " + url);
  auto rx =
      c->complete_streaming(kConversation, std::nullopt, {}, platform::CancellationToken::none());
  ASSERT_FALSE(rx.ok());
  EXPECT_EQ(rx.error().message(), "Failed to send streaming request to " + url);
  // The cause stays in the chain below the short message.
  EXPECT_NE(rx.error().display().find("127.0.0.1 port 1"), std::string::npos)
      << rx.error().display();
  // The key was part of the request that failed, and must not show up anywhere in the printed
  // chain.
  EXPECT_EQ(r.error().display().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace kelvra::testing
