/*
 * Drives the transport through whole exchanges with two sorts of server, an SDK fixture server and
 * httplib servers run inside the test process, and checks what came back, what was sent and which
 * listener threads remain. The in-process peer picks its reply by the JSON-RPC method name and
 * records requests in order of arrival, so a test provokes a behaviour by naming a method and then
 * compares the record. The handlers run on the server's threads and share that record with the
 * test under a mutex. Tests about the listener count its threads before connecting and compare
 * later counts with that number, so the count has to be taken first.
 */
#include "core/mcp/transport/streamable_http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/client.hpp"
#include "core/mcp/testdata/fixture_servers.hpp"
#include "core/mcp/testdata/http_peers.hpp"
#include "platform/http.hpp"
#include "testing/local_http_server.hpp"

namespace kelvra::core::mcp::transport {
namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::Clock;
using testdata::eventually;
using testdata::listener_threads;
using testdata::seconds_since;

// The default of 20 s is meant not to be reached. A test that needs HttpTransportOptions, such as
// a time-out in milliseconds, calls testdata::connect directly instead.
std::unique_ptr<StreamableHttpTransport> connect(const std::string& url, uint64_t timeout_secs = 20,
                                                 std::map<std::string, std::string> headers = {}) {
  return testdata::connect<StreamableHttpTransport>(url, timeout_secs, headers);
}

TEST(StreamableHttpTransport, AClientInitializesListsAndCallsOverTheSdkServer) {
  // The same steps run against both reply forms, since a caller must not be able to tell them
  // apart; only the notifications inside a reply need the event stream.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON replies" : "event-stream replies");
    std::vector<std::string> args{"--transport", "streamable"};
    if (json) args.push_back("--json");
    testdata::SdkHttpServer server(args);
    ASSERT_TRUE(server.ok());
    const int before = listener_threads();
    std::shared_ptr<StreamableHttpTransport> t = connect(server.url("/mcp/"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->url(), server.url("/mcp"));
    // Taken before initialize() starts the listener. The client shares ownership of the transport,
    // so the test can go on inspecting and closing it through `t`.
    auto rx = t->notifications();
    McpClient client("fixture", t);
    // No GET before there is a session id to send with it.
    EXPECT_EQ(t->listener_attempts(), 0u);
    EXPECT_EQ(listener_threads(), before);

    auto init = client.initialize();
    ASSERT_TRUE(init.ok()) << init.error().display();
    EXPECT_EQ(init->server_info.name, "fixture-server");
    const std::optional<std::string> session = t->session_id();
    ASSERT_TRUE(session);
    // Checked without waiting: the listener's thread must already exist when initialize() returns.
    EXPECT_EQ(listener_threads(), before + 1);
    auto tools = client.list_tools();
    ASSERT_TRUE(tools.ok()) << tools.error().display();
    ASSERT_FALSE(tools->empty());
    auto echo = client.call_tool("echo", nlohmann::json{{"text", "hé"}});
    ASSERT_TRUE(echo.ok()) << echo.error().display();
    EXPECT_EQ(echo->content, std::vector<ToolContent>{{ToolContent::Text{"hé"}}});
    // An error the server reports for one call fails that call alone; the session id checked below
    // must be the one held before it.
    auto unknown = client.call_tool("nope", nlohmann::json::object());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().display(), "MCP call_tool error: unknown tool nope (0)");
    EXPECT_EQ(t->session_id(), session);

    // A plain JSON reply has no room for other messages, so this part runs for event streams only.
    if (!json) {
      // Notifications sent inside a reply's event stream are queued; the reply still answers.
      auto notified = client.call_tool("notify", nlohmann::json::object());
      ASSERT_TRUE(notified.ok()) << notified.error().display();
      EXPECT_EQ(notified->content, std::vector<ToolContent>{{ToolContent::Text{"notified"}}});
      // No wait is needed: what precedes the reply in its stream is queued before the request
      // returns, in the order sent, so the log message comes out ahead of the list change.
      auto log = rx.try_recv();
      ASSERT_TRUE(log.ok());
      EXPECT_TRUE(std::holds_alternative<McpNotification::LogMessage>(log.value->value));
      auto changed = rx.try_recv();
      ASSERT_TRUE(changed.ok());
      EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>(changed.value->value));
    }

    // The listener's GET carries the session id, so the SDK keeps it open: a notification tied
    // to no request reaches the queue over it. The server drops those sent before the GET is
    // open, so the tool is called until one arrives.
    const bool announced = eventually([&] {
      auto called = client.call_tool("announce", nlohmann::json::object());
      EXPECT_TRUE(called.ok()) << called.error().display();
      // The first receive waits up to 200 ms for the listener to deliver; the later ones only
      // drain what is already queued. Notifications of other kinds are taken out and dropped.
      for (auto got = rx.recv(CancellationToken::none(), platform::deadline_after(200ms)); got.ok();
           got = rx.try_recv()) {
        if (std::holds_alternative<McpNotification::PromptsListChanged>(got.value->value)) {
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(announced);
    // Still one attempt after the repeated calls, so the notification came over the first stream
    // and not over a reconnect.
    EXPECT_EQ(t->listener_attempts(), 1u);
    EXPECT_EQ(listener_threads(), before + 1);

    // close() ends the session on the server: its id is no longer known there. The listener
    // is gone with it, after its one attempt.
    ASSERT_TRUE(t->close().ok());
    EXPECT_TRUE(testdata::listener_threads_come_to(before));
    EXPECT_EQ(t->listener_attempts(), 1u);
    // The closed transport refuses to send, so a bare HTTP client asks the server instead, with
    // the session id that was copied before close().
    auto raw = platform::HttpClient::create({});
    ASSERT_TRUE(raw.ok());
    platform::HttpRequest probe;
    probe.method = platform::HttpMethod::kPost;
    probe.url = server.url("/mcp");
    probe.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"},
                     {kSessionIdHeader, *session}};
    probe.body = R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})";
    auto after = raw->fetch(probe, CancellationToken::none());
    ASSERT_TRUE(after.ok()) << after.error().display();
    EXPECT_EQ(after->status, 404);
  }
}

// A server speaking the transport's protocol, whose replies each request's method picks.
struct Peer {
  // What the handlers record outlives the server: a request still being handled (the
  // listener's GET) records into it while the server stops.
  std::mutex mu;
  std::vector<std::string> seen;  // "{method} {session id or -}"
  testing::LocalHttpServer http;
  testdata::Gate gate;  // destroyed first: lets stalled handlers end before the server stops

  // A missing header reads as an empty string and is stored as "-", so a first POST gives "POST -"
  // and one sent after "initialize" gives "POST s-1".
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    const std::string id = req.get_header_value(kSessionIdHeader);
    seen.push_back(req.method + " " + (id.empty() ? "-" : id));
  }
  // Returns a copy taken under the lock, so that a test can search and compare it while handlers
  // go on recording.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu);
    return seen;
  }

  // A test may put its own handler on http.server before calling this. httplib takes the first
  // registered handler that matches, so the test's handler then wins over the one added here.
  void start() {
    http.server.Get("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Refusing the stream ends the listener after a single GET, which keeps the recorded
      // sequence short and predictable.
      res.status = 405;
    });
    http.server.Delete("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 200;
    });
    http.server.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const auto body = nlohmann::json::parse(req.body);
      const std::string method = body.value("method", "");
      // The id is kept as JSON text so that it can be spliced into the reply unchanged. For id 7
      // and method "events" the reply is {"jsonrpc":"2.0","id":7,"result":{"m":"events"}}; "m"
      // lets a test tell which message was taken as the reply.
      const std::string id = body.contains("id") ? body["id"].dump() : "null";
      const std::string reply =
          R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"m":")" + method + "\"}}";
      EXPECT_EQ(req.get_header_value("Accept"), "application/json, text/event-stream");
      if (method == "initialize") {
        res.set_header(kSessionIdHeader, "s-1");
        res.set_content(reply, "application/json");
      } else if (method == "renew") {
        // The new id is handed out without looking at the one the request carried; the client must
        // replace "s-1" with "s-2" from here on.
        res.set_header(kSessionIdHeader, "s-2");
        res.set_content(reply, "application/json");
      } else if (method == "no-type") {
        // Only the body is set, with no JSON content type named; the request must still succeed.
        res.body = reply;
      } else if (method == "events") {
        // For id 7 the client meets, in order, an event without data, a notification, a response
        // to id 999, a server request that also has id 7, the real reply, and a second response to
        // id 7 with "late". Only the fifth may be returned. It ends in "\r\n\r\n" where the others
        // end in "\n\n", so both line endings are covered.
        const std::string stream =
            "event: message\n\n"
            "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n"
            "data: {\"jsonrpc\":\"2.0\",\"id\":999,\"result\":{}}\n\n"
            "data: {\"jsonrpc\":\"2.0\",\"id\":" +
            id +
            ",\"method\":\"ping\"}\n\n"
            "data: " +
            reply +
            "\r\n\r\n"
            "data: {\"jsonrpc\":\"2.0\",\"id\":" +
            id + ",\"result\":{\"m\":\"late\"}}\n\n";
        res.set_content(stream, "text/event-stream; charset=utf-8");
      } else if (method == "open-end") {
        // The reply is complete JSON, but no blank line ends the event before the body does, so it
        // must not count as a reply.
        res.set_content("data: " + reply, "text/event-stream");
      } else if (method == "cut") {
        res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
          // Returning false breaks off the chunked body without its closing chunk, so the client
          // sees a read error. That sets this case apart from "open-end", where the body ends
          // properly.
          sink.write("data: {", 7);
          return false;
        });
      } else if (method == "stall") {
        // Nothing is sent while the gate is shut, not even the status line, so a time-out strikes
        // the POST itself.
        gate.wait();
      } else if (method == "trickle") {
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
          // The comment line gets the status and the start of the stream to the client before the
          // handler blocks, so a time-out strikes the reading of the stream and gives another
          // error text than "stall".
          sink.write(": tick\n", 7);
          gate.wait();
          return false;
        });
      } else if (method == "fail") {
        res.status = 500;
        res.set_content("broken", "text/plain");
      } else if (method == "missing") {
        res.status = 404;
        res.set_content("", "text/plain");
      } else {
        // Notifications land here, and so do the client's answers to server requests, which have
        // no "method". A request with an unlisted method, such as "accepted", gets this empty 202
        // as well and cannot be parsed as a reply.
        res.status = 202;
      }
    });
    http.start();
  }
};

JsonRpcRequest call(uint64_t id, const char* method) { return JsonRpcRequest::create(id, method); }

TEST(StreamableHttpTransport, KeepsTheSessionIdAndEndsTheSessionOnClose) {
  Peer peer;
  peer.start();
  const int before = listener_threads();
  // The peer serves exactly "/mcp", so the requests below succeed only if both trailing slashes
  // are dropped.
  auto t = connect(peer.http.url("/mcp//"));
  ASSERT_TRUE(t);
  // No session id before a reply names one; the notification's 202 is success.
  ASSERT_TRUE(t->notify(JsonRpcNotification::create("early"), CancellationToken::none()).ok());
  auto init = t->request(call(1, "initialize"), CancellationToken::none());
  ASSERT_TRUE(init.ok()) << init.error().display();
  EXPECT_EQ(t->session_id(), "s-1");
  // The listener's GET follows the reply with its id; the 405 ends it for good.
  EXPECT_TRUE(eventually([&] { return listener_threads() == before; }));
  // The wait above also fixes the order of the record: without it the listener's GET could arrive
  // among the POSTs that follow and the exact comparison below would fail now and then.
  ASSERT_TRUE(t->request(call(2, "no-type"), CancellationToken::none()).ok());
  ASSERT_TRUE(t->notify(JsonRpcNotification::create("later"), CancellationToken::none()).ok());
  // This POST still carries "s-1", because the id changes only when the reply is handled; the
  // DELETE is the first request to carry "s-2".
  ASSERT_TRUE(t->request(call(3, "renew"), CancellationToken::none()).ok());
  ASSERT_TRUE(t->close().ok());
  ASSERT_TRUE(t->close().ok());
  EXPECT_FALSE(t->is_connected());
  EXPECT_EQ(t->request(call(4, "x"), CancellationToken::none()).error().display(),
            "Transport not connected");

  std::vector<std::string> requests = peer.requests();
  // "early" and "initialize" go without an id, then comes the listener's GET, then "no-type",
  // "later" and "renew" with "s-1", and one DELETE for each close(). The request made after
  // closing leaves no entry.
  EXPECT_EQ(requests,
            (std::vector<std::string>{"POST -", "POST -", "GET s-1", "POST s-1", "POST s-1",
                                      "POST s-1", "DELETE s-2", "DELETE s-2"}));
  EXPECT_EQ(t->listener_attempts(), 1u);

  // A server that gives no session id gets the GET after the first reply all the same, and
  // without a session id dropping the transport sends nothing.
  auto plain = connect(peer.http.url("/mcp"));
  ASSERT_TRUE(plain->notify(JsonRpcNotification::create("early"), CancellationToken::none()).ok());
  EXPECT_EQ(plain->listener_attempts(), 0u);
  ASSERT_TRUE(plain->request(call(1, "no-type"), CancellationToken::none()).ok());
  EXPECT_TRUE(eventually([&] { return listener_threads() == before; }));
  EXPECT_EQ(plain->listener_attempts(), 1u);
  // Dropped before the record is read, so that a DELETE sent by the destructor would show up in
  // it.
  plain.reset();
  requests = peer.requests();
  // The first eight entries belong to the transport closed above.
  EXPECT_EQ(std::vector<std::string>(requests.begin() + 8, requests.end()),
            (std::vector<std::string>{"POST -", "POST -", "GET -"}));
}

TEST(StreamableHttpTransport, ClosingOrDroppingItBeforeAnyReplyLeavesNoListener) {
  Peer peer;
  peer.start();
  const int before = listener_threads();
  // A request still waiting for its reply when the transport closes fails, and starts nothing.
  auto t = connect(peer.http.url("/mcp"), 30);
  ASSERT_TRUE(t);
  std::thread stalled(
      [&] { EXPECT_FALSE(t->request(call(1, "stall"), CancellationToken::none()).ok()); });
  // Nothing between here and the join may return early.
  EXPECT_TRUE(eventually([&] {
    // Waits until the server holds the POST, so that close() meets an exchange in flight and not
    // one that has yet to begin.
    const std::vector<std::string> seen = peer.requests();
    return std::find(seen.begin(), seen.end(), "POST -") != seen.end();
  }));
  const auto start = Clock::now();
  // EXPECT is used and not ASSERT, because returning from the test while the thread is still
  // joinable would call std::terminate.
  EXPECT_TRUE(t->close().ok());
  stalled.join();
  // Far below the request's 30 s, so it was close() that ended the exchange and not the time-out.
  EXPECT_LT(seconds_since(start), 5);
  EXPECT_TRUE(testdata::listener_threads_come_to(before));
  EXPECT_EQ(t->listener_attempts(), 0u);
  // A transport dropped after a notification alone has sent nothing else.
  auto dropped = connect(peer.http.url("/mcp"), 30);
  ASSERT_TRUE(dropped->notify(JsonRpcNotification::create("n"), CancellationToken::none()).ok());
  dropped.reset();
  EXPECT_TRUE(testdata::listener_threads_come_to(before));
  // One POST is the stalled request and the other the notification. Neither transport was given a
  // session id, so there is no DELETE, and no GET since no reply succeeded.
  EXPECT_EQ(peer.requests(), (std::vector<std::string>{"POST -", "POST -"}));
}

TEST(StreamableHttpTransport, ReadsTheReplyOutOfAnEventStream) {
  Peer peer;
  peer.start();
  auto t = connect(peer.http.url("/mcp"));
  ASSERT_TRUE(t);
  auto rx = t->notifications();
  auto r = t->request(call(7, "events"), CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ((**r->result)["m"], "events");
  // The notification before the reply is queued; the server's request sharing its id is not the
  // reply but is answered with a POST of its own.
  auto first = rx.try_recv();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>(first.value->value));
  // The stray response to id 999 and the server's request must not turn up as notifications.
  EXPECT_FALSE(rx.try_recv().ok());
  // The listener's GET, which the reply starts, may come at any moment meanwhile.
  std::vector<std::string> posted = peer.requests();
  // This peer gives a session id only for "initialize" and "renew", so the GET is recorded with
  // "-". Of the two POSTs left, the second is the answer to the server's "ping".
  std::erase(posted, "GET -");
  EXPECT_EQ(posted, (std::vector<std::string>{"POST -", "POST -"}));
}

TEST(StreamableHttpTransport, FailuresOfARequestEndWithAClearErrorWithinTheTimeOut) {
  Peer peer;
  peer.start();
  const std::string url = peer.http.url("/mcp");
  struct Case {
    const char* method;
    std::string error;  // the whole text, or its start when it ends in "…"
    // A time-out the request runs into, else one of 20 s it never reaches.
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  };
  const std::vector<Case> cases{
      {"fail", "MCP server returned HTTP 500 Internal Server Error: broken"},
      {"missing", "MCP server returned HTTP 404 Not Found: "},
      {"accepted", "Failed to parse JSON-RPC response: …"},
      {"open-end", "SSE stream ended without a JSON-RPC response"},
      {"cut", "SSE stream error: …"},
      {"stall", "Streamable HTTP POST to " + url + " failed: …", 250ms},
      {"trickle", "SSE stream error: …", 250ms},
  };
  for (const Case& c : cases) {
    // Without a value the 20 s passed to connect apply; the two cases with 250 ms override them.
    HttpTransportOptions options;
    options.timeout = c.timeout;
    auto t = testdata::connect<StreamableHttpTransport>(url, 20, {}, options);
    ASSERT_TRUE(t);
    const auto start = Clock::now();
    auto r = t->request(call(1, c.method), CancellationToken::none());
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_TRUE(testdata::error_matches(r.error().display(), c.error)) << c.method;
    // Only the cases that run into their own time-out may report kTimedOut; a broken or refused
    // reply has to stay distinguishable from a slow one.
    EXPECT_EQ(r.error().is(platform::ErrorKind::kTimedOut), c.timeout.has_value()) << c.method;
    if (c.timeout) {
      EXPECT_GE(took + 10ms, *c.timeout) << c.method;  // the client's bound is in whole ms
    }
    // The 8 s allow for a slow machine: a 250 ms case must end within 8.25 s, the others within 28
    // s.
    EXPECT_LT(took, c.timeout.value_or(20s) + 8s) << c.method;
  }
}

TEST(StreamableHttpTransport, TheListenerQueuesNotificationsAndReconnectsAfterAStreamEnds) {
  testing::LocalHttpServer http;
  std::mutex mu;
  std::vector<std::string> gets;  // "{Accept}|{X-Key}|{session id}"
  std::string session = "s-1";
  http.server.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body);
    {
      // The session id is read and written under the lock because POST handlers may run on several
      // server threads. "renew" already answers with the new id.
      std::lock_guard lock(mu);
      if (body.value("method", "") == "renew") session = "s-2";
      res.set_header(kSessionIdHeader, session);
    }
    res.set_content(R"({"jsonrpc":"2.0","id":)" + body["id"].dump() + R"(,"result":{}})",
                    "application/json");
  });
  http.server.Get("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_header_value(kSessionIdHeader);
    {
      std::lock_guard lock(mu);
      gets.push_back(req.get_header_value("Accept") + "|" + req.get_header_value("X-Key") + "|" +
                     id);
      // A server that issues session ids refuses a GET without one of them.
      if (id != "s-1" && id != "s-2") {
        res.status = 400;
        return;
      }
    }
    // The body is one whole event and then ends, so an accepted GET yields exactly one
    // notification and makes the listener connect again.
    res.set_content(
        "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/prompts/list_changed\"}"
        "\n\n",
        "text/event-stream");
  });
  http.start();
  const int before = listener_threads();
  // A name with a space and a value with a control character must not make connecting fail, nor
  // keep the valid X-Key from being sent.
  auto t = connect(http.url("/mcp"), 5, {{"X-Key", "k"}, {"Bad Name", "v"}, {"X-Ctl", "a\x01"}});
  ASSERT_TRUE(t);
  auto rx = t->notifications();
  ASSERT_TRUE(t->request(call(1, "initialize"), CancellationToken::none()).ok());
  auto got = rx.recv(CancellationToken::none(), platform::deadline_after(10s));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(std::holds_alternative<McpNotification::PromptsListChanged>(got.value->value));
  // Each reconnect carries the session id held at the time.
  ASSERT_TRUE(t->request(call(2, "renew"), CancellationToken::none()).ok());
  EXPECT_EQ(t->session_id(), "s-2");
  // The notification received above proves that a GET has been recorded, so back() is never called
  // on an empty vector.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return gets.back() == "text/event-stream|k|s-2";
  }));
  // With one event to a stream, these two and the one before them take at least three GETs, which
  // shows that the listener reconnects more than once.
  for (int i = 0; i < 2; ++i) {
    got = rx.recv(CancellationToken::none(), platform::deadline_after(10s));
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_TRUE(std::holds_alternative<McpNotification::PromptsListChanged>(got.value->value));
  }
  // Reconnecting goes on in the same listener thread and must not add another.
  EXPECT_EQ(listener_threads(), before + 1);
  t.reset();
  EXPECT_TRUE(testdata::listener_threads_come_to(before));
  std::lock_guard lock(mu);
  ASSERT_GE(gets.size(), 2u);
  EXPECT_EQ(gets[0], "text/event-stream|k|s-1");
}

TEST(StreamableHttpTransport, DroppingItEndsTheSessionAndTheListener) {
  Peer peer;
  peer.http.server.Get("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    // A stream that stays open until the client goes.
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      // Sending something at once lets the client see the stream as open. The loop then polls
      // until the client is gone, for about 60 s at most (6000 rounds of 10 ms), so that a failing
      // test cannot hang the server for good.
      sink.write(": open\n\n", 8);
      for (int i = 0; i < 6000 && sink.is_writable(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      return false;
    });
  });
  // Called after the GET handler above is registered, so that one is used in place of the peer's
  // 405. It records nothing, which leaves only the POST and the DELETE in the record.
  peer.start();
  const int before = listener_threads();
  auto t = connect(peer.http.url("/mcp"), 30);
  ASSERT_TRUE(t->request(call(1, "initialize"), CancellationToken::none()).ok());
  EXPECT_EQ(listener_threads(), before + 1);
  const auto start = Clock::now();
  // Dropping the transport has to break off the open stream; waiting for the server to end it
  // would take far longer than the 5 s allowed below.
  t.reset();
  EXPECT_LT(seconds_since(start), 5);
  EXPECT_TRUE(testdata::listener_threads_come_to(before));
  const std::vector<std::string> requests = peer.requests();
  EXPECT_EQ(requests.back(), "DELETE s-1");
}

TEST(StreamableHttpTransport, ExtractsRepliesAndNotificationsFromEvents) {
  const std::string reply = R"(data: {"jsonrpc":"2.0","id":3,"result":{"a":1}})";
  const std::string note = R"(data: {"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  // The block is the text of one event without its closing blank line. The "event:" line and its
  // "\r\n" must not get in the way of the data.
  auto r = StreamableHttpTransport::extract_json_rpc_response("event: message\r\n" + reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 3u);
  EXPECT_FALSE(StreamableHttpTransport::extract_json_rpc_response(note));
  EXPECT_FALSE(StreamableHttpTransport::extract_json_rpc_response("event: message"));
  // Truncated JSON yields nothing instead of throwing.
  EXPECT_FALSE(StreamableHttpTransport::extract_json_rpc_response("data: {"));
  auto n = StreamableHttpTransport::extract_notification(note);
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>(n->value));
  // The two extractors must not overlap: a reply is no notification, just as the notification
  // above is no reply, and a comment line is neither.
  EXPECT_FALSE(StreamableHttpTransport::extract_notification(reply));
  EXPECT_FALSE(StreamableHttpTransport::extract_notification(": comment"));
}

}  // namespace
}  // namespace kelvra::core::mcp::transport
