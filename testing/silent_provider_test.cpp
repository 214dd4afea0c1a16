// A provider that goes silent ends a send once, near the limit that fired: a time-out is not sent
// again by the circuit breaker nor in the other (streamed or whole) form, whichever limit it is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_api/agent.hpp"
#include "testing/provider_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::testing {
namespace {

using core::agent::AgentEvent;
using core::agent_api::Agent;
using nlohmann::json;
using std::chrono::milliseconds;

// A port on 127.0.0.1 that never completes a connection: its listener has a backlog of nothing and
// one connection already waiting to be accepted, so the kernel drops every later handshake.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return;
    }
    port_ = ntohs(at.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      port_ = 0;
  }
  ~FullBacklog() {
    if (filler_ >= 0) close(filler_);
    if (listener_ >= 0) close(listener_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

// A reply of many small events, one every 100 ms: never idle, never done.
json dripping_events(bool stream) {
  json reply = {
      {"stream", stream},
      {"anthropic",
       {{"content", {{{"type", "text"}, {"text", std::string(200, 'd')}}}}, {"chunk", 1}}}};
  if (stream) {
    reply["event_delay_ms"] = 100;
  } else {
    std::vector<int> at;
    for (int i = 1; i < 400; ++i) at.push_back(i);
    reply["split_at"] = at;
    reply["split_delay_ms"] = 100;
  }
  return reply;
}

// A reply whose head comes, then a little of its body, then nothing for a minute.
json stalled_body(bool stream) {
  json reply = {{"stream", stream},
                {"anthropic", {{"content", {{{"type", "text"}, {"text", "x"}}}}}}};
  if (stream) {
    reply["event_delay_ms"] = 60'000;  // the first event, then silence
  } else {
    reply["split_at"] = {8};
    reply["split_delay_ms"] = 60'000;
  }
  return reply;
}

struct Limit {
  const char* name;
  std::string timeouts;       // the llm_timeouts block's settings
  milliseconds limit;         // the one expected to fire
  std::optional<json> reply;  // what the provider does; none: it cannot be reached
  std::string says;           // what the error says of the limit
};

TEST(SilentProvider, EachLimitEndsTheSendOnceNearIt) {
  const std::vector<Limit> limits = {
      {"connect", "connect_ms = 1000\n idle_ms = 20000\n total_ms = 30000", milliseconds(1000),
       std::nullopt, "could not connect within 1 s"},
      {"idle before the head", "idle_ms = 500\n total_ms = 30000", milliseconds(500),
       json{{"json", json::object()}, {"delay_ms", 60'000}}, "no data received for 500 ms"},
      {"idle between events", "idle_ms = 500\n total_ms = 30000", milliseconds(500), json(nullptr),
       "500 ms"},
      {"total", "idle_ms = 5000\n total_ms = 1000", milliseconds(1000), json(nullptr),
       "took longer than 1 s in all"},
  };
  // Each row waits on a limit of its own; the rows wait side by side, each with its own server and
  // agent.
  auto run = [](const Limit& c, bool streamed) {
    SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", whole"));
    ScriptedProviderServer server;
    ASSERT_TRUE(server.start().ok());
    FullBacklog unreachable;
    ASSERT_NE(unreachable.port(), 0);
    std::string url = server.url();
    if (!c.reply) {
      url = "http://127.0.0.1:" + std::to_string(unreachable.port());
    } else {
      json reply = *c.reply;
      if (reply.is_null()) {
        reply = std::string(c.name) == "total" ? dripping_events(streamed) : stalled_body(streamed);
      }
      // Enough replies for every attempt a retry or a fallback would make.
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(server.add_reply(reply).ok());
    }
    auto agent = Agent::create(
        "default_model = \"anthropic/m\"\n"
        "llm_timeouts {\n " +
        c.timeouts +
        "\n}\n"
        "providers {\n  name = \"anthropic\"\n  api_key = \"sk-test\"\n  base_url = \"" +
        url + "/v1\"\n  models { id = \"m\" }\n}\n");
    ASSERT_TRUE(agent.ok()) << agent.error().display();
    TempDir ws;
    auto session = (*agent)->session(ws.path().string());
    ASSERT_TRUE(session.ok());

    // A prompt goes out streamed; a side question is one request for the whole reply.
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    if (streamed) {
      auto stream = (*session)->stream("hello");
      while (auto got = stream.events.recv(platform::CancellationToken::none(),
                                           platform::deadline_after(std::chrono::seconds(60)))) {
        if (const auto* failed = got.value->as<AgentEvent::Error>()) error = failed->message;
      }
      (void)stream.done.join();
    } else {
      auto answer = (*session)->btw("hello");
      ASSERT_FALSE(answer.ok());
      error = answer.error().display();
    }
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_LT(took, c.limit + std::chrono::seconds(1));
    EXPECT_GE(took, c.limit - milliseconds(50));
    if (c.reply) {
      EXPECT_EQ(server.request_count(), 1u);
    }
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find("fallback"), std::string::npos) << error;
    EXPECT_EQ(error.find("circuit breaker"), std::string::npos) << error;
  };
  std::vector<std::thread> rows;
  for (const Limit& c : limits) {
    for (const bool streamed : {false, true}) rows.emplace_back(run, std::cref(c), streamed);
  }
  for (std::thread& row : rows) row.join();
}

}  // namespace
}  // namespace kelvra::testing
