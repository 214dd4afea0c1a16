// HTTP servers that misbehave in the ways real ones do, each case ending as the transports decide
// and within its bound.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/testdata/http_peers.hpp"
#include "core/mcp/transport/http_sse.hpp"
#include "core/mcp/transport/streamable_http.hpp"
#include "platform/clock.hpp"
#include "testing/local_http_server.hpp"

namespace kelvra::core::mcp::transport {
namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::Clock;
using testdata::seconds_since;

const char* kNotification = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// The request time-out of the case whose stream stays quiet for longer than that.
constexpr std::chrono::milliseconds kQuietTimeout{100};

std::string event(const std::string& data) { return "data: " + data + "\n\n"; }

// A server whose behaviour is picked by the path. Streams wait on `mu` for what to send and end
// when the case is over. The transports' listeners wait on `clock`, which moves on by each of
// their waits at once, so that a back-off costs no real time and its steps can be read off it.
struct Peer {
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(true);
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
  std::deque<std::string> outbox;         // events for the open stream of the announcing form
  bool drop_stream = false;               // that stream ends now
  int streams = 0;                        // streams of the announcing form opened
  int gets = 0;                           // GETs of streamable listeners
  std::vector<Clock::time_point> got_at;  // when each of them came, on `clock`
  std::vector<nlohmann::json> answers;    // the client's answers to the server's requests
  std::optional<nlohmann::json> asking;   // the request whose reply waits for the answers
  // Last, so that it stops (its handlers told the case is over) before what they use goes.
  testing::LocalHttpServer http;

  ~Peer() { finish(); }
  void finish() {
    std::lock_guard lock(mu);
    over = true;
    cv.notify_all();
  }
  // Waits for `done` (under the lock) or the end of the test, 20 s at most.
  template <typename Done>
  bool wait(std::unique_lock<std::mutex>& lock, Done done) {
    return cv.wait_for(lock, 20s, [&] { return over || done(); }) && !over;
  }
  void push(std::string text) {
    std::lock_guard lock(mu);
    outbox.push_back(std::move(text));
    cv.notify_all();
  }

  static std::string reply(const nlohmann::json& request, const nlohmann::json& result) {
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}}.dump();
  }

  void start() {
    // --- streamable HTTP -----------------------------------------------------------------
    http.server.Post(R"(/(ping-post|stall-delete|conflict|quiet))", [&](const httplib::Request& req,
                                                                        httplib::Response& res) {
      const auto body = nlohmann::json::parse(req.body);
      if (!body.contains("id")) {
        res.status = 202;
        return;
      }
      if (!body.contains("method")) {  // an answer to the server's request
        std::lock_guard lock(mu);
        answers.push_back(body);
        cv.notify_all();
        res.status = 202;
        return;
      }
      res.set_header(kSessionIdHeader, "s-1");
      if (req.path != "/ping-post" || body["method"] != "tools/call") {
        res.set_content(reply(body, nlohmann::json::object()), "application/json");
        return;
      }
      // The server asks the client two things inside the reply's stream and answers only once
      // both have been answered.
      res.set_chunked_content_provider(
          "text/event-stream", [&, body](size_t, httplib::DataSink& sink) {
            const std::string asks =
                event(R"({"jsonrpc":"2.0","id":"s-1","method":"ping"})") +
                event(R"({"jsonrpc":"2.0","id":8,"method":"sampling/createMessage","params":{}})");
            sink.write(asks.data(), asks.size());
            std::unique_lock lock(mu);
            if (!wait(lock, [&] { return answers.size() >= 2; })) return false;
            const std::string answered = event(reply(body, {{"answers", answers}}));
            sink.write(answered.data(), answered.size());
            sink.done();
            return true;
          });
    });
    http.server.Delete("/stall-delete", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      wait(lock, [] { return false; });
      res.status = 200;
    });
    http.server.Get(R"(/(ping-post|stall-delete))",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    // A stream that ends after one notification, then 409 twice (the server has not yet let go
    // of it), then a stream that stays open with one more.
    http.server.Get("/conflict", [&](const httplib::Request&, httplib::Response& res) {
      int n = 0;
      {
        std::lock_guard lock(mu);
        n = ++gets;
        got_at.push_back(clock->current());
      }
      if (n == 2 || n == 3) {
        res.status = 409;
        return;
      }
      res.set_chunked_content_provider("text/event-stream",
                                       [&, n](size_t, httplib::DataSink& sink) {
                                         const std::string note = event(kNotification);
                                         sink.write(note.data(), note.size());
                                         if (n == 1) {
                                           sink.done();
                                           return true;
                                         }
                                         std::unique_lock lock(mu);
                                         wait(lock, [] { return false; });
                                         return false;
                                       });
    });
    // A stream silent for three times the client's time-out, then one notification.
    http.server.Get("/quiet", [&](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        ++gets;
      }
      res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, 3 * kQuietTimeout, [&] { return over; })) return false;
        const std::string note = event(kNotification);
        sink.write(note.data(), note.size());
        wait(lock, [] { return false; });
        return false;
      });
    });

    // --- the announcing form ------------------------------------------------------------
    http.server.Get(R"(/(ping-sse|drop)/sse)",
                    [&](const httplib::Request& req, httplib::Response& res) {
                      int n = 0;
                      {
                        std::lock_guard lock(mu);
                        n = ++streams;
                        outbox.clear();
                        drop_stream = false;
                      }
                      std::string endpoint = req.matches[1];
                      endpoint.insert(0, 1, '/').append("/messages?s=").append(std::to_string(n));
                      res.set_chunked_content_provider(
                          "text/event-stream", [&, endpoint](size_t, httplib::DataSink& sink) {
                            std::string announce = "event: endpoint\ndata: ";
                            announce.append(endpoint).append("\n\n");
                            sink.write(announce.data(), announce.size());
                            std::unique_lock lock(mu);
                            while (wait(lock, [&] { return !outbox.empty() || drop_stream; })) {
                              if (drop_stream) {
                                sink.done();
                                return true;
                              }
                              const std::string next = event(outbox.front());
                              outbox.pop_front();
                              sink.write(next.data(), next.size());
                            }
                            return false;
                          });
                    });
    http.server.Post(R"(/(ping-sse|drop)/messages)",
                     [&](const httplib::Request& req, httplib::Response& res) {
                       const auto body = nlohmann::json::parse(req.body);
                       const std::string mode = req.matches[1];
                       std::lock_guard lock(mu);
                       if (req.get_param_value("s") != std::to_string(streams)) {
                         res.status = 404;
                         res.set_content("Could not find session", "text/plain");
                         return;
                       }
                       res.status = 202;
                       res.set_content("Accepted", "text/plain");
                       if (!body.contains("id")) return;
                       if (!body.contains("method")) {  // the answer the reply waits for
                         answers.push_back(body);
                         if (asking) outbox.push_back(reply(*asking, {{"answers", answers}}));
                       } else if (mode == "ping-sse") {
                         asking = body;
                         outbox.push_back(R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})");
                       } else if (streams == 1) {
                         drop_stream = true;  // the session ends before the reply is sent
                       } else {
                         outbox.push_back(reply(body, {{"stream", streams}}));
                       }
                       cv.notify_all();
                     });
    http.start();
  }
};

struct Case {
  const char* name;
  bool announcing;  // the announcing (HTTP+SSE) form, else streamable HTTP
  const char* path;
  const char* action;
  std::string expected;
  double bound_secs;
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;  // else 60 s
  // The listener's waits between its GETs, read off the peer's clock; not checked when empty.
  std::vector<std::chrono::milliseconds> waits = {};
};

// How long closing waits for a DELETE that is never answered.
constexpr std::chrono::milliseconds kCloseWait{50};

// Runs one case's action against the peer and says how it ended.
std::string run(const Case& c, Peer& peer) {
  HttpTransportOptions options;
  options.timeout = c.timeout;
  options.close_wait = kCloseWait;
  options.clock = peer.clock;
  std::unique_ptr<McpTransport> t;
  if (c.announcing) {
    t = testdata::connect<HttpSseTransport>(peer.http.url(c.path), 60, {}, options);
  } else {
    t = testdata::connect<StreamableHttpTransport>(peer.http.url(c.path), 60, {}, options);
  }
  if (!t) return "no transport";
  auto shown = [](const platform::Result<JsonRpcResponse>& r) {
    if (!r.ok()) return r.error().display();
    return r->result ? (**r->result).dump() : std::string("no result");
  };
  const std::string action = c.action;
  if (action == "call") {
    return shown(t->request(JsonRpcRequest::create(2, "tools/call"), CancellationToken::none()));
  }
  if (action == "reconnect") {
    // The reply is lost with its stream; the next stream's session answers.
    auto* sse = dynamic_cast<HttpSseTransport*>(t.get());
    auto lost = t->request(JsonRpcRequest::create(2, "tools/call"), CancellationToken::none());
    if (!testdata::eventually([&] { return sse->message_url().ends_with("s=2"); })) {
      return "no second endpoint";
    }
    return shown(lost) + " | " +
           shown(t->request(JsonRpcRequest::create(3, "tools/call"), CancellationToken::none()));
  }
  auto init = t->request(JsonRpcRequest::create(1, "initialize"), CancellationToken::none());
  if (!init.ok()) return init.error().display();
  if (action == "close") {
    (void)t->close();
    return "closed";
  }
  if (action == "drop") {
    t.reset();
    return "dropped";
  }
  if (action == "listen") {
    auto rx = t->notifications();
    // As many as the expected outcome begins with.
    const int wanted = c.expected.front() - '0';
    int got = 0;
    while (got < wanted && rx.recv(CancellationToken::none(), platform::deadline_after(20s)).ok()) {
      ++got;
    }
    std::lock_guard lock(peer.mu);
    return std::to_string(got) + " notifications, " + std::to_string(peer.gets) + " GETs";
  }
  return "unknown action";
}

TEST(MisbehavingHttpServers, EachCaseEndsAsDecidedWithinItsBound) {
  const std::string answers =
      R"({"answers":[{"id":"s-1","jsonrpc":"2.0","result":{}},)"
      R"({"error":{"code":-32601,"message":"Method not found"},"id":8,"jsonrpc":"2.0"}]})";
  const std::vector<Case> cases{
      // A server request inside a POST's stream is answered, and the reply follows.
      {"ping inside a POST stream", false, "/ping-post", "call", answers, 10},
      {"ping on the announced stream", true, "/ping-sse", "call",
       R"({"answers":[{"id":"p-1","jsonrpc":"2.0","result":{}}]})", 10},
      // Closing and dropping wait no longer than the close wait for a DELETE that is never
      // answered (the server holds it for the whole case).
      {"a DELETE that never answers, closed", false, "/stall-delete", "close", "closed", 3},
      {"a DELETE that never answers, dropped", false, "/stall-delete", "drop", "dropped", 3},
      // A 409 after a reconnect is retried with the back-off: 500 ms after the stream ended,
      // then 1 and 2 s.
      {"409 on reconnect",
       false,
       "/conflict",
       "listen",
       "2 notifications, 4 GETs",
       3,
       std::nullopt,
       {500ms, 1000ms, 2000ms}},
      // A stream quiet for longer than the time-out stays open.
      {"a quiet stream", false, "/quiet", "listen", "1 notifications, 1 GETs", 3, kQuietTimeout},
      // A request waiting on a stream that drops fails at once; the next stream's endpoint is
      // used from then on.
      {"a dropped stream", true, "/drop", "reconnect",
       "SSE stream ended without a JSON-RPC response: the event stream ended | {\"stream\":2}", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.start();
    const auto start = Clock::now();
    EXPECT_EQ(run(c, peer), c.expected);
    EXPECT_LT(seconds_since(start), c.bound_secs);
    if (!c.waits.empty()) {
      std::lock_guard lock(peer.mu);
      std::vector<std::chrono::milliseconds> waits;
      for (size_t i = 1; i < peer.got_at.size(); ++i) {
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(peer.got_at[i] -
                                                                              peer.got_at[i - 1]));
      }
      EXPECT_EQ(waits, c.waits);
    }
  }
}

}  // namespace
}  // namespace kelvra::core::mcp::transport
