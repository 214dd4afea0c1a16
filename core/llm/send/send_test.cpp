// The shared send-and-retry path against a scripted provider on 127.0.0.1: which replies end an
// attempt how, the texts of its failures, and cancellation while it waits to try again.
#include "core/llm/send/send.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "testing/provider_server.hpp"

namespace kelvra::core::llm::send {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::CancellationToken;
using platform::Clock;

constexpr const char* kSecret = "sk-send-test-secret";

retry::RetryConfig quick_retries(uint32_t max_retries) {
  retry::RetryConfig policy;
  policy.max_retries = max_retries;
  policy.base_delay_ms = 5;
  policy.max_delay_ms = 20;
  return policy;
}

// The outcome of one call on either path: the body of the reply, or the error's display text.
struct Sent {
  bool ok = false;
  std::string text;
  std::string message;  // the error's outermost text
  platform::ErrorKind kind = platform::ErrorKind::kOther;
};

struct SendOverSockets : ::testing::Test {
  testing::ScriptedProviderServer server;
  std::shared_ptr<http::HttpClient> http;
  const http::Headers headers{{"x-api-key", kSecret}};
  const http::HttpClient::Body body =
      std::make_shared<const platform::RequestBody>(std::string(R"({"model":"m"})"));
  std::string url;

  void SetUp() override {
    ASSERT_TRUE(server.start().ok());
    auto made = http::default_http_client();
    ASSERT_TRUE(made.ok()) << made.error().display();
    http = std::move(made).value();
    url = server.url() + "/v1/messages";
  }

  Sent call(bool streamed, const retry::RetryConfig& policy,
            const CancellationToken& token = CancellationToken::none()) {
    const Request request{"Acme", url, headers, body};
    Sent out;
    if (!streamed) {
      auto reply = post(*http, request, policy, token);
      out.ok = reply.ok();
      if (reply.ok()) {
        out.text = std::move(reply).value();
      } else {
        out.text = reply.error().display();
        out.message = reply.error().message();
        out.kind = reply.error().kind();
      }
      return out;
    }
    auto reply = post_streaming(*http, request, policy, token);
    out.ok = reply.ok();
    if (!reply.ok()) {
      out.text = reply.error().display();
      out.message = reply.error().message();
      out.kind = reply.error().kind();
      return out;
    }
    EXPECT_EQ(reply->status, 200);
    while (auto chunk = reply->byte_stream.next(token)) {
      EXPECT_TRUE(chunk->ok()) << chunk->error().display();
      if (!chunk->ok()) break;
      out.text += **chunk;
    }
    return out;
  }
};

TEST_F(SendOverSockets, EachReplyEndsTheAttemptAsItsStatusSays) {
  struct Case {
    const char* name;
    json script;
    uint32_t max_retries;
    size_t requests;
    bool ok;
    std::string text;  // the body received, or the whole error text
  };
  const std::string long_body(5000, 'x');
  const Case cases[] = {
      {"a retryable status is tried again",
       json::array({{{"status", 503}, {"body", "busy"}}, {{"body", "done"}}}), 3, 2, true, "done"},
      {"429 and 529 too",
       json::array({{{"status", 429}, {"body", "a"}},
                    {{"status", 529}, {"body", "b"}},
                    {{"body", "done"}}}),
       3, 3, true, "done"},
      {"400 ends it at once", json::array({{{"status", 400}, {"body", "bad request body"}}}), 3, 1,
       false, "Acme API error at " + url + " (400 Bad Request): bad request body"},
      {"401 as well", json::array({{{"status", 401}, {"body", "no key"}}}), 3, 1, false,
       "Acme API error at " + url + " (401 Unauthorized): no key"},
      {"a 5xx the policy does not list",
       json::array({{{"status", 501}, {"body", "never"}}, {{"body", "unused"}}}), 3, 1, false,
       "Acme API error at " + url + " (501 Not Implemented): never"},
      {"the attempts run out",
       json::array({{{"status", 500}, {"body", "one"}}, {{"status", 502}, {"body", "two"}}}), 1, 2,
       false, "LLM API request failed after 2 attempts. Last status: 502 Bad Gateway Body: two"},
      {"a long refusal is quoted in part", json::array({{{"status", 400}, {"body", long_body}}}), 3,
       1, false,
       "Acme API error at " + url + " (400 Bad Request): " + platform::quote_body(long_body)},
  };
  for (const bool streamed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? " (streamed)" : " (blocking)"));
      ASSERT_TRUE(server.set_script(c.script).ok());
      const size_t before = server.request_count();
      const Sent sent = call(streamed, quick_retries(c.max_retries));
      EXPECT_EQ(sent.ok, c.ok);
      EXPECT_EQ(sent.text, c.text);
      ASSERT_EQ(server.request_count() - before, c.requests);
      const auto requests = server.requests();
      for (size_t i = before; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].body, body->str()) << "every attempt sends the same body";
        EXPECT_EQ(*requests[i].headers.get("x-api-key"), kSecret);
      }
    }
  }
}

TEST_F(SendOverSockets, TheUrlOfARefusalHasNoUserInformation) {
  ASSERT_TRUE(server
                  .set_script(json::array(
                      {{{"status", 404}, {"body", "gone"}}, {{"status", 404}, {"body", "gone"}}}))
                  .ok());
  const std::string plain = url;
  url = "http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/v1/messages";
  for (const bool streamed : {false, true}) {
    const Sent sent = call(streamed, quick_retries(0));
    EXPECT_EQ(sent.text, "Acme API error at " + plain + " (404 Not Found): gone");
  }
}

TEST_F(SendOverSockets, AStreamedRetryWaitsAsTheServerAsks) {
  // The policy's own back-off would take a minute: a wait of 0.2 s on the policy's clock shows
  // whose wait ran. The clock moves on by each wait and returns at once.
  retry::RetryConfig policy = quick_retries(1);
  policy.base_delay_ms = 60000;
  policy.max_delay_ms = 60000;
  const auto clock = std::make_shared<platform::ManualClock>(/*sleeping_advances=*/true);
  policy.clock = clock;
  ASSERT_TRUE(
      server
          .set_script(json::array(
              {{{"status", 429}, {"headers", {{"Retry-After", "0.2"}}}, {"body", "slow down"}},
               {{"body", "data: {}\n\n"}}}))
          .ok());
  const auto start = clock->current();
  const Sent sent = call(true, policy);
  EXPECT_TRUE(sent.ok) << sent.text;
  EXPECT_EQ(sent.text, "data: {}\n\n");
  EXPECT_EQ(clock->current() - start, 200ms);
}

TEST_F(SendOverSockets, CancellingDuringTheBackOffEndsTheCallPromptly) {
  retry::RetryConfig policy = quick_retries(3);
  policy.base_delay_ms = 60000;
  policy.max_delay_ms = 60000;
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "blocking");
    ASSERT_TRUE(server.set_script(json::array({{{"status", 503}, {"body", "busy"}}})).ok());
    const size_t before = server.request_count();
    platform::LogCapture logs(platform::Level::kWarn);
    CancellationToken token;
    // The retry policy says it is about to wait; cancel once it has.
    std::thread canceller([&] {
      const auto deadline = platform::deadline_after(20s);
      while (!platform::deadline_passed(deadline)) {
        bool waiting = false;
        for (const auto& r : logs.records()) {
          waiting |= r.message.find("retrying in") != std::string::npos;
        }
        if (waiting) break;
        std::this_thread::sleep_for(5ms);
      }
      token.cancel();
    });
    const auto start = Clock::now();
    const Sent sent = call(streamed, policy, token);
    const auto took = Clock::now() - start;
    canceller.join();
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.text, "Request cancelled");
    EXPECT_EQ(sent.kind, platform::ErrorKind::kCancelled);
    EXPECT_EQ(server.request_count() - before, 1u);
    EXPECT_LT(took, 10s);
  }
}

TEST_F(SendOverSockets, ARequestThatCannotBeSentFailsAtOnceAndIsLoggedWithoutSecrets) {
  server.stop();
  const std::string dead = url;
  platform::LogCapture logs(platform::Level::kDebug);

  const Sent blocking = call(false, quick_retries(3));
  EXPECT_FALSE(blocking.ok);
  EXPECT_EQ(blocking.message, "Failed to send request to " + dead);

  const Sent streamed = call(true, quick_retries(3));
  EXPECT_FALSE(streamed.ok);
  // Said once, the cause in the chain below it.
  EXPECT_EQ(streamed.message, "Failed to send streaming request to " + dead);
  EXPECT_EQ(streamed.text.find("Failed to send streaming request", 1), std::string::npos)
      << streamed.text;
  EXPECT_NE(streamed.text.find("127.0.0.1 port"), std::string::npos) << streamed.text;

  std::vector<std::string> logged;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(kSecret), std::string::npos) << r.message;
    if (r.message.rfind("HTTP error: ", 0) == 0) {
      EXPECT_EQ(r.level, platform::Level::kDebug);
      logged.push_back(r.message);
    }
    EXPECT_EQ(r.message.find("retrying"), std::string::npos) << "a send failure is not retried";
  }
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "HTTP error: " + blocking.text);
  EXPECT_EQ(logged[1].rfind("HTTP error: Failed to send streaming request to " + dead, 0), 0u);
  EXPECT_EQ(blocking.text.find(kSecret), std::string::npos);
  EXPECT_EQ(streamed.text.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace kelvra::core::llm::send
