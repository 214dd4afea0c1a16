#include "core/mcp/transport/http_sse.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/client.hpp"
#include "core/mcp/testdata/fixture_servers.hpp"
#include "core/mcp/testdata/http_peers.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "testing/local_http_server.hpp"
#include "testing/test_name.hpp"

namespace kelvra::core::mcp::transport {
namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::Clock;
using testdata::eventually;
using testdata::listener_threads;
using testdata::seconds_since;

std::unique_ptr<HttpSseTransport> connect(const std::string& url, uint64_t timeout_secs = 20,
                                          std::map<std::string, std::string> headers = {}) {
  return testdata::connect<HttpSseTransport>(url, timeout_secs, headers);
}

const char* kReply = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";

TEST(HttpSseTransport, AClientInitializesListsAndCallsOverTheSdkSseAppAndAPostBodyServer) {
  // The SDK's own SSE app announces its endpoint and answers on the stream; the other server
  // answers each POST in its body.
  for (const char* form : {"sse", "post-body"}) {
    SCOPED_TRACE(form);
    const bool announced = std::string(form) == "sse";
    testdata::SdkHttpServer server({"--transport", form});
    ASSERT_TRUE(server.ok());
    const int before = listener_threads();
    platform::LogCapture logs;
    // The stream's own address is taken as well as the base. A server that announces no
    // endpoint keeps its stream quiet, which costs the first request the endpoint grace.
    HttpTransportOptions options;
    if (!announced) options.endpoint_grace = 100ms;
    auto owned = testdata::connect<HttpSseTransport>(server.url(announced ? "/sse/" : "//"), 20, {},
                                                     options);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->base_url(), server.url(""));
    std::shared_ptr<HttpSseTransport> t = std::move(owned);
    auto rx = t->notifications();
    McpClient client("fixture", t);

    auto init = client.initialize();
    ASSERT_TRUE(init.ok()) << init.error().display();
    EXPECT_EQ(init->server_info.name, "fixture-server");
    EXPECT_TRUE(
        t->message_url().starts_with(server.url(announced ? "/messages/?session_id=" : "/message")))
        << t->message_url();
    auto tools = client.list_tools();
    ASSERT_TRUE(tools.ok()) << tools.error().display();
    ASSERT_FALSE(tools->empty());
    EXPECT_EQ(tools->front().name, "echo");
    auto echo = client.call_tool("echo", nlohmann::json{{"text", "hé"}});
    ASSERT_TRUE(echo.ok()) << echo.error().display();
    EXPECT_EQ(echo->content, std::vector<ToolContent>{{ToolContent::Text{"hé"}}});
    auto unknown = client.call_tool("nope", nlohmann::json::object());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().display(), "MCP call_tool error: unknown tool nope (0)");
    // The server's own requests are answered, so the call it makes them in goes on.
    auto asked = client.call_tool("ask", nlohmann::json::object());
    ASSERT_TRUE(asked.ok()) << asked.error().display();
    EXPECT_EQ(asked->content, std::vector<ToolContent>{{ToolContent::Text{
                                  "ping: {} | roots/list: -32601 Method not found"}}});

    // The server's notifications come on the event stream the listener holds open.
    ASSERT_TRUE(eventually(
        [&] { return !logs.records_with_message("Connected to MCP SSE endpoint").empty(); }));
    auto notified = client.call_tool("notify", nlohmann::json::object());
    ASSERT_TRUE(notified.ok()) << notified.error().display();
    auto log = rx.recv(CancellationToken::none(), platform::deadline_after(10s));
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(log.value->value, (McpNotification{McpNotification::LogMessage{
                                     "warning", "fixture", nlohmann::json{{"n", 1}}}})
                                    .value);
    auto changed = rx.recv(CancellationToken::none(), platform::deadline_after(10s));
    ASSERT_TRUE(changed.ok());
    EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>(changed.value->value));
    ASSERT_TRUE(client.call_tool("announce", nlohmann::json::object()).ok());
    auto prompts = rx.recv(CancellationToken::none(), platform::deadline_after(10s));
    ASSERT_TRUE(prompts.ok());
    EXPECT_TRUE(std::holds_alternative<McpNotification::PromptsListChanged>(prompts.value->value));
    EXPECT_EQ(t->listener_attempts(), 1u);

    EXPECT_EQ(listener_threads(), before + 1);
    EXPECT_EQ(server.stats()["streams"], 1);
    ASSERT_TRUE(t->close().ok());
    EXPECT_FALSE(t->is_connected());
    EXPECT_TRUE(testdata::listener_threads_come_to(before));
    EXPECT_TRUE(eventually([&] { return server.stats()["streams"] == 0; }));
    auto after = client.call_tool("echo", nlohmann::json{{"text", "x"}});
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().display(), "Transport not connected");
    EXPECT_EQ(
        t->notify(JsonRpcNotification::create("x"), CancellationToken::none()).error().display(),
        "Transport not connected");
  }
}

// A local server whose answers each case sets; handlers that stall wait on the gate.
// A listener that waits on it costs no real time, and its waits can be read off it.
struct Peer {
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(true);
  // Declared before the server, so that a request still being handled while it stops records
  // into something alive.
  std::mutex mu;
  std::vector<Clock::time_point> event_gets;  // on `clock`
  std::vector<std::string> paths;
  testing::LocalHttpServer http;
  testdata::Gate gate;  // destroyed first: lets stalled handlers end before the server stops

  void record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    paths.push_back(req.method + " " + req.path);
    if (req.path == "/sse") event_gets.push_back(clock->current());
  }
  size_t gets() {
    std::lock_guard lock(mu);
    return event_gets.size();
  }
  // The waits between the first `n` GETs of the event stream.
  std::vector<std::chrono::milliseconds> waits(size_t n) {
    std::lock_guard lock(mu);
    std::vector<std::chrono::milliseconds> out;
    for (size_t i = 1; i < n && i < event_gets.size(); ++i) {
      out.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(event_gets[i] - event_gets[i - 1]));
    }
    return out;
  }
  // A transport whose listener waits on `clock`.
  std::unique_ptr<HttpSseTransport> connect(std::map<std::string, std::string> headers = {}) {
    HttpTransportOptions options;
    options.clock = clock;
    return testdata::connect<HttpSseTransport>(http.url(""), 5, headers, options);
  }
};

// The peer of the failure table, whose POSTs fail as their X-Mode header says; "ok" answers.
void serve_failures(Peer& peer) {
  static const std::string huge =
      std::string(R"({"jsonrpc":"2.0","id":1,"result":")") + std::string(17u << 20, 'x') + "\"}";
  peer.http.server.Get("/sse", [&](const httplib::Request& req, httplib::Response& res) {
    peer.record(req);
    res.status = 404;
  });
  peer.http.server.Post("/message", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string mode = req.get_header_value("X-Mode");
    if (mode == "500") {
      res.status = 500;
      res.set_content("boom", "text/plain");
    } else if (mode == "404") {
      res.status = 404;
      res.set_content("no such endpoint", "text/plain");
    } else if (mode == "stall") {
      peer.gate.wait();
    } else if (mode == "trickle") {
      res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
        sink.write("{", 1);
        peer.gate.wait();
        return false;
      });
    } else if (mode == "cut") {
      res.set_content_provider(1000, "application/json",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(R"({"jsonrpc":"2.0",)", 17);
                                 return false;
                               });
    } else if (mode == "huge") {
      res.set_content(huge, "application/json");
    } else if (mode == "not-json") {
      res.set_content("<html>", "text/html");
    } else {
      res.set_content(kReply, "application/json");
    }
  });
  peer.http.start();
}

struct FailureCase {
  const char* mode;
  std::string error;  // the whole text, or its start when it ends in "…"
  // A time-out the request runs into, else one of 20 s it never reaches.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

std::vector<FailureCase> failure_cases(const std::string& message_url) {
  return {
      {"500", "MCP server returned HTTP 500 Internal Server Error: boom"},
      {"404", "MCP server returned HTTP 404 Not Found: no such endpoint"},
      {"stall", "HTTP request to " + message_url + " failed: …", 250ms},
      {"trickle", "Failed to parse JSON-RPC response: …", 250ms},
      {"cut", "Failed to parse JSON-RPC response: …"},
      // Sent compressed: the length the server gives is not the message's size.
      {"huge",
       "Failed to parse JSON-RPC response: The MCP server's message is over the limit of "
       "16777216 bytes"},
      {"not-json", "Failed to parse JSON-RPC response: …"},
  };
}

// Each way of failing is a test of its own, so that they run at once.
class HttpSseFailures : public ::testing::TestWithParam<std::string> {};

TEST_P(HttpSseFailures, ARequestEndsWithAClearErrorWithinTheTimeOut) {
  Peer peer;
  serve_failures(peer);
  const std::vector<FailureCase> cases = failure_cases(peer.http.url("/message"));
  const std::string& mode = GetParam();
  const auto it = std::find_if(cases.begin(), cases.end(),
                               [&](const FailureCase& c) { return c.mode == mode; });
  ASSERT_NE(it, cases.end());
  const FailureCase& c = *it;
  HttpTransportOptions options;
  options.timeout = c.timeout;
  auto t =
      testdata::connect<HttpSseTransport>(peer.http.url(""), 20, {{"X-Mode", c.mode}}, options);
  ASSERT_TRUE(t);
  const auto start = Clock::now();
  auto r = t->request(JsonRpcRequest::create(1, "ping"), CancellationToken::none());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok()) << c.mode;
  EXPECT_TRUE(testdata::error_matches(r.error().display(), c.error)) << c.mode;
  EXPECT_EQ(r.error().is(platform::ErrorKind::kTimedOut), c.timeout.has_value()) << c.mode;
  if (c.timeout) {
    EXPECT_GE(took + 10ms, *c.timeout) << c.mode;  // the client's bound is in whole ms
  }
  EXPECT_LT(took, c.timeout.value_or(20s) + 8s) << c.mode;
}

std::vector<std::string> failure_modes() {
  std::vector<std::string> modes;
  for (const FailureCase& c : failure_cases("")) modes.emplace_back(c.mode);
  return modes;
}

INSTANTIATE_TEST_SUITE_P(HttpSseTransport, HttpSseFailures, ::testing::ValuesIn(failure_modes()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           const std::string name = ::kelvra::testing::test_name(info.param);
                           return std::isdigit(static_cast<unsigned char>(name[0])) != 0
                                      ? "status_" + name
                                      : name;
                         });

// The same peer answers a plain request, and a caller's cancellation ends a stalled one.
TEST(HttpSseTransport, ARequestIsAnsweredAndACancelledOneEndsAtOnce) {
  Peer peer;
  serve_failures(peer);
  auto plain = connect(peer.http.url(""), 2, {{"X-Mode", "ok"}});
  auto r = plain->request(JsonRpcRequest::create(1, "ping"), CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->id, 1u);

  // A caller's cancellation ends a stalled request at once.
  auto stalled = connect(peer.http.url(""), 60, {{"X-Mode", "stall"}});
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  const auto start = Clock::now();
  auto cancelled = stalled->request(JsonRpcRequest::create(1, "ping"), token);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(platform::ErrorKind::kCancelled)) << cancelled.error().display();
  EXPECT_LT(seconds_since(start), 10);
}

TEST(HttpSseTransport, AServerThatCannotBeReachedStillGivesATransport) {
  std::string url;
  {
    testing::LocalHttpServer gone;
    gone.start();
    url = gone.url("");
  }
  auto t = connect(url + "/", 5);
  ASSERT_TRUE(t);
  auto r = t->request(JsonRpcRequest::create(1, "ping"), CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().display().starts_with("HTTP request to " + url + "/message failed: "))
      << r.error().display();
  auto n = t->notify(JsonRpcNotification::create("x"), CancellationToken::none());
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().display().starts_with("HTTP notification to " + url + "/message failed"));
}

// A connect whose caller gives up while the health probe waits on a silent server ends then, as
// cancelled, rather than at the end of the probe's own wait.
TEST(HttpSseTransport, AConnectGivenUpDuringItsHealthProbeEndsAtOnce) {
  testing::LocalHttpServer http;
  testdata::Gate gate;
  std::atomic<int> probes{0};
  http.server.Get("/health", [&](const httplib::Request&, httplib::Response&) {
    ++probes;
    gate.wait();
  });
  http.start();
  CancellationToken token;
  std::thread canceller([&] {
    (void)eventually([&] { return probes.load() == 1; });
    token.cancel();
  });
  const auto start = Clock::now();
  auto t = HttpSseTransport::connect_with_timeout(http.url(""), {}, 20, {}, token);
  const double took = seconds_since(start);
  canceller.join();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().is(platform::ErrorKind::kCancelled)) << t.error().display();
  // Without the cancellation the probe waits 3 s.
  EXPECT_LT(took, 2.0);
  gate.open();
}

TEST(HttpSseTransport, NotificationsSucceedWhateverTheStatus) {
  Peer peer;
  peer.http.server.Post("/message", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = req.get_header_value("X-Mode") == "404" ? 404 : 202;
  });
  peer.http.start();
  platform::LogCapture logs;
  for (const char* mode : {"202", "404"}) {
    auto t = connect(peer.http.url(""), 5, {{"X-Mode", mode}});
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->notify(JsonRpcNotification::create("notifications/initialized"),
                          CancellationToken::none())
                    .ok())
        << mode;
  }
  auto warned = logs.records_with_message("MCP notification returned non-success status");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, platform::Level::kWarn);
}

TEST(HttpSseTransport, TheListenerBacksOffWhileItFailsAndStopsWithItsTransport) {
  Peer peer;
  peer.http.server.Get("/sse", [&](const httplib::Request& req, httplib::Response& res) {
    peer.record(req);
    res.status = 503;
  });
  peer.http.start();
  const int before = listener_threads();
  auto t = peer.connect();
  ASSERT_TRUE(t);
  ASSERT_TRUE(eventually([&] { return peer.gets() >= 10; }));
  // From 500 ms, twice as long each time, up to 30 s.
  EXPECT_EQ(peer.waits(10),
            (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));

  // Dropping the transport ends its listener before it returns.
  t.reset();
  EXPECT_TRUE(testdata::listener_threads_come_to(before));
}

TEST(HttpSseTransport, TheListenerReconnectsSoonAfterAStreamEndsAndQueuesItsNotifications) {
  Peer peer;
  peer.http.server.Get("/sse", [&](const httplib::Request& req, httplib::Response& res) {
    peer.record(req);
    EXPECT_EQ(req.get_header_value("Accept"), "text/event-stream");
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer t0ken");
    // A notification split across chunks, with CRLF line ends, a comment and other fields; then
    // the stream ends.
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      const std::string parts[] = {
          ": hello\r\nevent: message\r\nid: 7\r\n",
          R"(data: {"jsonrpc":"2.0","method":"notifications/)",
          "tools/list_changed\"}\r\n\r\n",
          "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n",
          "data: not json\n\n",
      };
      for (const std::string& part : parts) sink.write(part.data(), part.size());
      sink.done();
      return true;
    });
  });
  peer.http.start();
  auto t = peer.connect({{"Authorization", "Bearer t0ken"}});
  ASSERT_TRUE(t);
  auto rx = t->notifications();
  for (int i = 0; i < 3; ++i) {
    auto got = rx.recv(CancellationToken::none(), platform::deadline_after(10s));
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>(got.value->value));
  }
  // One delivery per stream; the waits stay at 500 ms (growing, the third would be 2 s).
  ASSERT_TRUE(eventually([&] { return peer.gets() >= 4; }));
  EXPECT_EQ(peer.waits(4), (std::vector<std::chrono::milliseconds>{500ms, 500ms, 500ms}));
}

TEST(HttpSseTransport, ReadsTheNotificationOfAnEvent) {
  struct Case {
    const char* block;
    std::optional<McpNotification> expected;
  };
  const McpNotification changed{McpNotification::ToolsListChanged{}};
  const McpNotification other{McpNotification::Other{"x/y", nlohmann::json{{"a", 1}}}};
  const std::vector<Case> cases{
      {R"(data: {"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", changed},
      {"data: {\"jsonrpc\":\"2.0\",\n"
       "data: \"method\":\"x/y\",\"params\":{\"a\":1}}",
       other},
      {"event: message\nid: 4\nretry: 10\n: comment\n"
       R"(data: {"jsonrpc":"2.0","method":"notifications/tools/list_changed"})",
       changed},
      {R"(data:{"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", changed},
      {R"(data: {"jsonrpc":"2.0","id":1,"result":{}})", std::nullopt},
      {"data: not json", std::nullopt},
      {"event: message\n: only a comment", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpSseTransport::parse_sse_event(c.block), c.expected) << c.block;
  }
}

TEST(HttpSseTransport, ResolvesAnAnnouncedEndpointOnTheStreamsOriginOnly) {
  const std::string stream = "http://127.0.0.1:8000/api/sse?k=1";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"/messages/?session_id=ab", "http://127.0.0.1:8000/messages/?session_id=ab"},
      {"messages?s=1#frag", "http://127.0.0.1:8000/api/messages?s=1"},
      {"?s=2", "http://127.0.0.1:8000/api/sse?s=2"},
      {"http://127.0.0.1:8000/m", "http://127.0.0.1:8000/m"},
      {"HTTP://127.0.0.1:8000/m", "HTTP://127.0.0.1:8000/m"},
      {"//127.0.0.1:8000/m", "http://127.0.0.1:8000/m"},
      {"http://127.0.0.1:9000/m", std::nullopt},
      {"https://127.0.0.1:8000/m", std::nullopt},
      {"//elsewhere.example/m", std::nullopt},
      {"http://127.0.0.1:8000@elsewhere.example/m", std::nullopt},
      {"/with space", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(internal::resolve_same_origin(stream, reference), expected) << reference;
  }
}

TEST(HttpSseTransport, AnswersTheServersRequests) {
  struct Case {
    const char* message;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases{
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"method":"ping","id":"a\"b","jsonrpc":"2.0"})",
       R"({"jsonrpc":"2.0","id":"a\"b","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-1,"method":"roots/list","params":{}})",
       R"({"jsonrpc":"2.0","id":-1,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> answer;
    auto [tx, rx] = platform::bounded<McpNotification>(4);
    internal::EventRoutes routes;
    routes.queue = &tx;
    routes.answer = [&](std::string text) { answer = std::move(text); };
    internal::RoutedEvent routed = internal::route_event(c.message, routes);
    EXPECT_EQ(answer, c.answer) << c.message;
    // Only a notification is queued; a request of the server's never is.
    EXPECT_EQ(rx.try_recv().ok(), !c.answer && !routed.reply) << c.message;
  }
}

}  // namespace
}  // namespace kelvra::core::mcp::transport
