#include "platform/http.hpp"

#include "testing/compressed_body.hpp"
#include "testing/handler_gate.hpp"
#include "testing/local_http_server.hpp"
#include "testing/local_https_server.hpp"
#include "testing/temp_dir.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

namespace kelvra::platform {
namespace {

// An instrumented build takes several times as long for the same work, its local peers included:
// a bound on a peer's silence must still leave such a peer room to answer at all.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowBuild = 4;
#else
constexpr int kSlowBuild = 1;
#endif

using namespace std::chrono_literals;

using LocalServer = testing::LocalHttpServer;

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): this directory stream is read by this thread only
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

HttpClient make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

TEST(HttpHeaders, LookupIgnoresCaseAndKeepsEveryValueInOrder) {
  HttpHeaders h{{"Retry-After", "1"}, {"x-a", "first"}, {"X-A", "second"}};
  ASSERT_NE(h.get("retry-after"), nullptr);
  EXPECT_EQ(*h.get("RETRY-AFTER"), "1");
  EXPECT_EQ(*h.get("x-A"), "first");
  EXPECT_EQ(h.get_all("x-a"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(h.get("x-b"), nullptr);
  EXPECT_FALSE(header_name_equal("x-a", "x-ab"));
}

TEST(HttpHeaders, ValidationRejectsLineBreaksWithoutShowingTheValue) {
  struct Case {
    HttpHeader header;
    bool ok;
  };
  const Case cases[] = {
      {{"x-api-key", "sk-secret"}, true},
      {{"x-api-key", ""}, true},
      {{"x-api-key", "sk-secret\r\nInjected: 1"}, false},
      {{"x-api-key", "sk-secret\nInjected: 1"}, false},
      {{"x-api-key", "sk-secret\r"}, false},
      {{"x-api-key", std::string("sk-secret\0", 10)}, false},
      {{"", "v"}, false},
      {{"bad name", "v"}, false},
      {{"bad:name", "v"}, false},
  };
  for (const auto& c : cases) {
    auto status = validate_header(c.header);
    EXPECT_EQ(status.ok(), c.ok) << c.header.name;
    if (!status.ok()) {
      EXPECT_EQ(status.error().display().find("sk-secret"), std::string::npos);
    }
  }
}

TEST(HttpClient, PostSendsHeadersInOrderAndReadsTheWholeReply) {
  LocalServer s;
  std::vector<std::pair<std::string, std::string>> seen_headers;
  std::string seen_body;
  s.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& [k, v] : req.headers) seen_headers.emplace_back(k, v);
    seen_body = req.body;
    res.status = 500;
    res.set_header("X-Multi", "one");
    res.set_header("X-Multi", "two");
    res.set_content("{\"error\":\"boom\"}", "application/json");
  });
  s.start();

  HttpClientOptions options;
  options.default_headers = {{"X-Default", "d"}, {"X-Replaced", "from-default"}};
  auto client = make_client(options);
  HttpRequest req{HttpMethod::kPost,
                  s.url("/echo"),
                  {{"X-Twice", "1"}, {"X-Twice", "2"}, {"X-Replaced", "mine"}},
                  "{\"a\":1}"};
  auto reply = client.fetch(req, CancellationToken::none());
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "{\"error\":\"boom\"}");
  EXPECT_EQ(reply->headers.get_all("x-multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(seen_body, "{\"a\":1}");

  auto values = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : seen_headers) {
      if (header_name_equal(k, name)) out.push_back(v);
    }
    return out;
  };
  EXPECT_EQ(values("X-Twice"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(values("X-Default"), (std::vector<std::string>{"d"}));
  EXPECT_EQ(values("X-Replaced"), (std::vector<std::string>{"mine"}));
  EXPECT_TRUE(values("User-Agent").empty()) << "no user agent is sent";
  EXPECT_TRUE(values("Content-Type").empty()) << "no content type is made up";
  EXPECT_TRUE(values("Expect").empty());
}

TEST(RequestBody, ReadsAsItsSpansInOrderFromAnyOffset) {
  auto held = std::make_shared<const std::string>("abcdefghij");
  const std::string_view h(*held);
  // Spliced at the start, in the middle, twice at one place and at the end; the two pieces of
  // `held` that continue one another go out as one span.
  const RequestBody::Splice splices[] = {
      {0, h.substr(0, 2)}, {3, h.substr(2, 3)}, {3, h.substr(5, 1)}, {5, h.substr(9, 1)}};
  const RequestBody body("01234", splices, {held});
  EXPECT_EQ(body.str(), "ab012cdef34j");
  EXPECT_EQ(body.size(), 12U);
  EXPECT_FALSE(body.contiguous());
  for (size_t offset = 0; offset <= body.size() + 1; ++offset) {
    for (size_t n : {1, 3, 100}) {
      char out[100];
      const size_t copied = body.copy(offset, out, n);
      EXPECT_EQ(std::string(out, copied), body.str().substr(std::min(offset, body.size()), n))
          << offset << " " << n;
    }
  }
  const RequestBody joined(
      "", std::vector<RequestBody::Splice>{{0, h.substr(0, 4)}, {0, h.substr(4)}}, {held});
  ASSERT_TRUE(joined.contiguous());
  EXPECT_EQ(*joined.contiguous(), "abcdefghij");
  EXPECT_EQ(RequestBody().str(), "");
}

// A server where "/start" answers 307 to "/end", which answers "done"; both keep the bodies they
// got, "/end" its Content-Length too. The client follows one redirect.
struct Redirecting {
  Redirecting() {
    s.server.Post("/start", [this](const httplib::Request& req, httplib::Response& res) {
      bodies.push_back(req.body);
      res.status = 307;
      res.set_header("Location", "/end");
    });
    s.server.Post("/end", [this](const httplib::Request& req, httplib::Response& res) {
      bodies.push_back(req.body);
      lengths.push_back(req.get_header_value("Content-Length"));
      res.set_content("done", "text/plain");
    });
    s.start();
  }

  static HttpClientOptions one_redirect() {
    HttpClientOptions options;
    options.max_redirects = 1;
    return options;
  }

  LocalServer s;
  std::vector<std::string> bodies;
  std::vector<std::string> lengths;
  HttpClient client = make_client(one_redirect());
};

TEST(HttpClient, ABodyInSpansArrivesWholeAndIsSentAgainWhenRedirected) {
  // A 307 keeps the method and the body: curl rewinds the body and sends it again.
  Redirecting r;
  LocalServer& s = r.s;
  std::vector<std::string>& bodies = r.bodies;
  std::vector<std::string>& lengths = r.lengths;
  HttpClient& client = r.client;

  // Three megabytes: more than the upload buffer, so curl reads it in several calls.
  auto held = std::make_shared<std::string>();
  for (int i = 0; held->size() < 3'000'000; ++i) *held += std::to_string(i) + ",";
  std::string own(500'000, 'o');
  std::vector<RequestBody::Splice> splices;
  for (size_t at = 0, from = 0; at <= own.size(); at += 50'000, from += 250'000) {
    splices.push_back({at, std::string_view(*held).substr(from, 250'000)});
  }
  auto body = std::make_shared<const RequestBody>(own, splices,
                                                  std::vector<std::shared_ptr<const void>>{held});
  const std::string expected = body->str();
  ASSERT_GT(expected.size(), 2'000'000U);
  HttpRequest req{HttpMethod::kPost, s.url("/start"), {}, ""};
  for (int round = 0; round < 2; ++round) {
    bodies.clear();
    lengths.clear();
    auto sent = client.send(req, body, CancellationToken::none());
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    auto reply = sent->read_all(CancellationToken::none());
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(*reply, "done");
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_TRUE(bodies[0] == expected) << "first sending";
    EXPECT_TRUE(bodies[1] == expected) << "sent again after the redirect";
    EXPECT_EQ(lengths, std::vector<std::string>{std::to_string(expected.size())});
    // The kept handle then sends a body in one piece as before.
    HttpRequest plain{HttpMethod::kPost, s.url("/end"), {}, "plain"};
    bodies.clear();
    auto again = client.fetch(plain, CancellationToken::none());
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(bodies, std::vector<std::string>{"plain"});
  }
}

// Bodies in spans on both sides of the size that is joined with the head: each arrives whole,
// with its length, first and again after a redirect, and a kept handle goes on between them.
TEST(HttpClient, BodiesInSpansOfEverySizeArriveWhole) {
  Redirecting r;
  std::mt19937 random(105);
  constexpr size_t kLimit = size_t{64} << 10;
  for (size_t size : {size_t{1}, size_t{300}, kLimit - 1, kLimit, kLimit + 1, size_t{200'000}}) {
    auto held = std::make_shared<std::string>();
    while (held->size() < size) *held += std::to_string(random()) + ",";
    held->resize(size);
    // Own text around two spans of the held text, the own part a third of the body.
    std::string own(size / 3, 'o');
    const size_t rest = size - own.size();
    const size_t first = rest / 2;
    const RequestBody::Splice splices[] = {
        {own.size() / 2, std::string_view(*held).substr(0, first)},
        {own.size(), std::string_view(*held).substr(first, rest - first)},
    };
    auto body = std::make_shared<const RequestBody>(own, splices,
                                                    std::vector<std::shared_ptr<const void>>{held});
    const std::string expected = body->str();
    ASSERT_EQ(expected.size(), size);
    r.bodies.clear();
    r.lengths.clear();
    HttpRequest req{HttpMethod::kPost, r.s.url("/start"), {}, ""};
    auto sent = r.client.send(req, body, CancellationToken::none());
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    auto reply = sent->read_all(CancellationToken::none());
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(*reply, "done");
    ASSERT_EQ(r.bodies.size(), 2U) << size;
    EXPECT_TRUE(r.bodies[0] == expected) << "first sending of " << size;
    EXPECT_TRUE(r.bodies[1] == expected) << "sent again after the redirect, " << size;
    EXPECT_EQ(r.lengths, std::vector<std::string>{std::to_string(size)});
  }
}

TEST(HttpClient, HeaderWithLineBreakIsNeverSent) {
  LocalServer s;
  std::atomic<int> requests{0};
  s.server.Post("/x", [&](const httplib::Request&, httplib::Response&) { ++requests; });
  s.start();
  auto client = make_client();
  HttpRequest req{HttpMethod::kPost, s.url("/x"), {{"Authorization", "Bearer k\r\nX-Evil: 1"}}, ""};
  auto reply = client.fetch(req, CancellationToken::none());
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().display().find("Authorization"), std::string::npos);
  EXPECT_EQ(reply.error().display().find("Bearer"), std::string::npos);
  EXPECT_EQ(requests.load(), 0);

  HttpClientOptions bad;
  bad.default_headers = {{"x-api-key", "k\n"}};
  EXPECT_FALSE(HttpClient::create(bad).ok());
}

TEST(HttpClient, MethodsAndCompressedReplies) {
  LocalServer s;
  const std::string big(20000, 'z');
  std::string accept_encoding;
  s.server.Get("/big", [&](const httplib::Request& req, httplib::Response& res) {
    accept_encoding = req.get_header_value("Accept-Encoding");
    res.set_content(big, "text/plain");  // cpp-httplib compresses text when asked to
  });
  s.server.Put("/m", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("PUT " + req.body, "text/plain");
  });
  s.server.Delete("/m", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.start();
  auto client = make_client();
  auto token = CancellationToken::none();

  auto got = client.fetch({HttpMethod::kGet, s.url("/big"), {}, ""}, token);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got->body, big);
  EXPECT_NE(accept_encoding.find("gzip"), std::string::npos);
  ASSERT_NE(got->headers.get("content-encoding"), nullptr);

  auto put = client.fetch({HttpMethod::kPut, s.url("/m"), {}, "x"}, token);
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(put->body, "PUT x");
  auto del = client.fetch({HttpMethod::kDelete, s.url("/m"), {}, ""}, token);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->status, 204);
  EXPECT_EQ(del->body, "");
  EXPECT_FALSE(client.fetch({HttpMethod::kGet, s.url("/m"), {}, "body"}, token).ok());
}

// The handle a finished request leaves in the pool carries the options of that request: the next
// one, whatever its method, sends only what it asks for.
TEST(HttpClient, RequestsOnAReusedHandleCarryNothingOfTheLastOne) {
  LocalServer s;
  std::mutex mu;
  std::vector<std::string> seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + std::to_string(req.body.size()));
    res.set_content("ok", "text/plain");
  };
  s.server.Get("/r", record);
  s.server.Post("/r", record);
  s.server.Put("/r", record);
  s.server.Patch("/r", record);
  s.server.Delete("/r", record);
  s.start();
  auto client = make_client();
  auto token = CancellationToken::none();
  const std::string large(300 * 1024, 'b');  // past what curl sends with the head
  const HttpRequest requests[] = {
      {HttpMethod::kPost, s.url("/r"), {}, large}, {HttpMethod::kGet, s.url("/r"), {}, ""},
      {HttpMethod::kPost, s.url("/r"), {}, "{}"},  {HttpMethod::kHead, s.url("/r"), {}, ""},
      {HttpMethod::kGet, s.url("/r"), {}, ""},     {HttpMethod::kPatch, s.url("/r"), {}, "p"},
      {HttpMethod::kDelete, s.url("/r"), {}, ""},  {HttpMethod::kPut, s.url("/r"), {}, large},
      {HttpMethod::kDelete, s.url("/r"), {}, "d"},
  };
  std::vector<std::string> bodies;
  for (const HttpRequest& req : requests) {
    auto reply = client.fetch(req, token);
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(reply->status, 200);
    bodies.push_back(reply->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "ok", "ok", "", "ok", "ok", "ok", "ok", "ok"}));
  const std::string size = std::to_string(large.size());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"POST " + size, "GET 0", "POST 2", "HEAD 0", "GET 0",
                                            "PATCH 1", "DELETE 0", "PUT " + size, "DELETE 1"}));
}

TEST(HttpClient, ProxyEnvironmentIsIgnored) {
  LocalServer s;
  s.server.Get("/p", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  s.start();
  // NOLINTBEGIN(concurrency-mt-unsafe): the server's thread reads no environment
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto reply =
      make_client().fetch({HttpMethod::kGet, s.url("/p"), {}, ""}, CancellationToken::none());
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  // NOLINTEND(concurrency-mt-unsafe)
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(reply->body, "direct");
}

TEST(HttpClient, ConnectionFailureCarriesCurlText) {
  // Bind a port, then close it, so nothing listens there.
  int port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    close(fd);
  }
  auto reply = make_client().fetch(
      {HttpMethod::kPost, "http://127.0.0.1:" + std::to_string(port) + "/", {}, "{}"},
      CancellationToken::none());
  ASSERT_FALSE(reply.ok());
  std::cout << "connection failure: " << reply.error().display() << "\n";
  EXPECT_NE(reply.error().display().find("127.0.0.1"), std::string::npos);
}

// A TLS peer is checked against the system's trusted certificates, or against the file a client
// names in their place; one it cannot check never sees the request.
TEST(HttpClient, TlsPeersAreCheckedAgainstTheTrustedCertificates) {
  testing::LocalHttpsServer server;
  std::atomic<int> served{0};
  server.server->Get("/", [&served](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("over tls", "text/plain");
  });
  server.start();
  const HttpRequest request{HttpMethod::kGet, server.url("/"), {}, ""};

  auto refused = make_client().fetch(request, CancellationToken::none());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("certificate"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(served.load(), 0);

  testing::TempDir dir;
  server.write_certificate(dir.path() / "ca.pem");
  HttpClientOptions trusting;
  trusting.ca_file = (dir.path() / "ca.pem").string();
  auto reply = make_client(trusting).fetch(request, CancellationToken::none());
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "over tls");
  EXPECT_EQ(served.load(), 1);
}

TEST(HttpClient, CopiesShareConnectionsSeparateClientsDoNot) {
  LocalServer s;
  s.server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  s.start();
  auto a = make_client();
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is the subject
  HttpClient copy = a;
  auto b = make_client();
  auto port_of = [&](const HttpClient& c) {
    auto r = c.fetch({HttpMethod::kGet, s.url("/port"), {}, ""}, CancellationToken::none());
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->body : std::string();
  };
  std::string first = port_of(a);
  EXPECT_EQ(port_of(copy), first);
  EXPECT_EQ(port_of(a), first);
  EXPECT_NE(port_of(b), first);
}

// A chunked reply whose pieces the test releases one at a time. The server's threads use the
// gate until the server has stopped, so a test declares its gate before its server.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  bool client_gone = false;
  void release() {
    std::lock_guard l(mu);
    ++released;
    cv.notify_all();
  }
};

void serve_gated(LocalServer& s, Gate& gate, int pieces) {
  s.server.Get("/stream", [&gate, pieces](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/event-stream", [&gate, pieces](size_t, httplib::DataSink& sink) {
          for (int i = 0; i < pieces; ++i) {
            std::unique_lock l(gate.mu);
            while (gate.released <= i) {
              if (!sink.is_writable()) break;
              gate.cv.wait_for(l, 20ms);
            }
            l.unlock();
            std::string piece = "piece" + std::to_string(i) + ";";
            if (!sink.is_writable() || !sink.write(piece.data(), piece.size())) {
              std::lock_guard g(gate.mu);
              gate.client_gone = true;
              gate.cv.notify_all();
              return false;
            }
          }
          sink.done();
          return true;
        });
  });
}

// A streamed GET of `pieces` pieces, each held back until `gate` lets it go, from `s` started.
Result<HttpResponseStream> open_gated_stream(LocalServer& s, Gate& gate, int pieces,
                                             const HttpClient& client) {
  serve_gated(s, gate, pieces);
  s.start();
  return client.send({HttpMethod::kGet, s.url("/stream"), {}, ""}, CancellationToken::none());
}

TEST(HttpClient, StreamedBodyArrivesPieceByPiece) {
  Gate gate;
  LocalServer s;
  auto client = make_client();
  auto token = CancellationToken::none();
  auto stream = open_gated_stream(s, gate, 3, client);
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(*stream->headers().get("content-type"), "text/event-stream");
  std::string all;
  for (int i = 0; i < 3; ++i) {
    gate.release();
    auto chunk = stream->next_chunk(token);
    ASSERT_TRUE(chunk.ok()) << chunk.error().display();
    ASSERT_TRUE(chunk->has_value());
    all += **chunk;
    EXPECT_EQ(all.find("piece" + std::to_string(i + 1)), std::string::npos)
        << "a piece arrived before the server sent it";
  }
  auto end = stream->next_chunk(token);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(all, "piece0;piece1;piece2;");
}

// Taking what has arrived never waits: an empty piece while the server holds back, then the
// piece once it has come, then the end.
TEST(HttpClient, ArrivedPiecesAreTakenWithoutWaiting) {
  Gate gate;
  LocalServer s;
  auto client = make_client();
  auto token = CancellationToken::none();
  auto stream = open_gated_stream(s, gate, 1, client);
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  const auto start = Clock::now();
  auto early = stream->next_arrived_chunk(token);
  ASSERT_TRUE(early.ok()) << early.error().display();
  ASSERT_TRUE(early->has_value());
  EXPECT_EQ(**early, "");
  EXPECT_LT(Clock::now() - start, 1s);
  gate.release();
  // Polled here only because the test has nothing else to wait on.
  std::string all;
  std::optional<std::string> piece = std::string();
  const auto give_up = Clock::now() + 10s;
  while (piece && Clock::now() < give_up) {
    auto got = stream->next_arrived_chunk(token);
    ASSERT_TRUE(got.ok()) << got.error().display();
    piece = *got;
    if (piece) all += *piece;
    if (piece && piece->empty()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(piece.has_value()) << "the body never ended";
  EXPECT_EQ(all, "piece0;");
}

TEST(HttpClient, DeadlineEndsOnlyTheWait) {
  Gate gate;
  LocalServer s;
  auto client = make_client();
  auto token = CancellationToken::none();
  auto stream = open_gated_stream(s, gate, 1, client);
  ASSERT_TRUE(stream.ok());
  auto early = stream->next_chunk(token, deadline_after(100ms));
  ASSERT_FALSE(early.ok());
  gate.release();
  auto chunk = stream->next_chunk(token, deadline_after(10s));
  ASSERT_TRUE(chunk.ok()) << chunk.error().display();
  EXPECT_EQ(chunk->value_or(""), "piece0;");
}

TEST(HttpClient, CancellationEndsAWaitPromptly) {
  // The head comes only once the test is over, so the cancel is what ends the wait.
  Gate head;
  Gate gate;
  LocalServer s;
  serve_gated(s, gate, 2);
  s.server.Get("/slow-head", [&head](const httplib::Request&, httplib::Response& res) {
    std::unique_lock l(head.mu);
    head.cv.wait_for(l, 10s, [&head] { return head.released > 0; });
    res.set_content("late", "text/plain");
  });
  s.start();
  auto client = make_client();

  for (const char* phase : {"head", "body"}) {
    CancellationToken token;
    std::optional<HttpResponseStream> stream;
    if (std::string(phase) == "body") {
      auto sent = client.send({HttpMethod::kGet, s.url("/stream"), {}, ""}, token);
      ASSERT_TRUE(sent.ok());
      stream.emplace(std::move(sent).value());
    }
    auto started = Clock::now();
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      started = Clock::now();
      token.cancel();
    });
    bool failed;
    if (stream) {
      failed = !stream->next_chunk(token).ok();
      EXPECT_FALSE(stream->next_chunk(CancellationToken::none()).ok()) << "cancel abandons";
    } else {
      failed = !client.send({HttpMethod::kGet, s.url("/slow-head"), {}, ""}, token).ok();
    }
    auto elapsed = Clock::now() - started;
    canceller.join();
    EXPECT_TRUE(failed);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::cout << "cancel during " << phase << " returned after " << ms << " ms\n";
    EXPECT_LT(ms, 2000);
  }
  gate.release();
  gate.release();
  head.release();
}

TEST(HttpClient, TotalTimeoutCoversTheBody) {
  Gate gate;
  LocalServer s;
  serve_gated(s, gate, 2);
  s.start();
  HttpClientOptions options;
  options.timeout = 300ms;
  auto client = make_client(options);
  gate.release();
  auto reply =
      client.fetch({HttpMethod::kGet, s.url("/stream"), {}, ""}, CancellationToken::none());
  ASSERT_FALSE(reply.ok());
  std::cout << "timeout: " << reply.error().display() << "\n";
  EXPECT_NE(reply.error().display().find("imed out"), std::string::npos);
  gate.release();
}

TEST(HttpClient, AbandonedStreamClosesItsConnectionAndLeavesNoThread) {
  Gate gate;
  LocalServer s;
  serve_gated(s, gate, 1000);
  s.start();
  auto client = make_client();
  size_t threads_before = 0;
  {
    auto stream =
        client.send({HttpMethod::kGet, s.url("/stream"), {}, ""}, CancellationToken::none());
    ASSERT_TRUE(stream.ok());
    threads_before = thread_count();
    gate.release();
    auto chunk = stream->next_chunk(CancellationToken::none());
    ASSERT_TRUE(chunk.ok());
  }
  EXPECT_LE(thread_count(), threads_before);
  for (int i = 0; i < 1000; ++i) gate.release();
  std::unique_lock l(gate.mu);
  EXPECT_TRUE(gate.cv.wait_for(l, 10s, [&] { return gate.client_gone; }))
      << "the server never saw the connection close";
}

TEST(HttpClient, TruncatedBodyIsAnErrorAfterTheDataReceived) {
  LocalServer s;
  s.server.Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write("0123456789", 10);
      return true;
    });
  });
  s.start();
  auto client = make_client();
  auto stream = client.send({HttpMethod::kGet, s.url("/short"), {}, ""}, CancellationToken::none());
  ASSERT_TRUE(stream.ok());
  std::string got;
  std::optional<Error> error;
  while (true) {
    auto chunk = stream->next_chunk(CancellationToken::none(), deadline_after(10s));
    if (!chunk.ok()) {
      error = chunk.error();
      break;
    }
    if (!*chunk) break;
    got += **chunk;
  }
  EXPECT_EQ(got, "0123456789");
  ASSERT_TRUE(error.has_value());
  std::cout << "truncated: " << error->display() << "\n";
}

TEST(HttpClient, BodyCapStopsTheTransferOneBytePastIt) {
  LocalServer s;
  s.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // Compressed on the way (the client accepts every encoding): the cap counts decoded bytes.
    res.set_content(std::string(size_t{4} << 20, 'z'), "text/plain");
  });
  s.start();
  struct Case {
    size_t cap;
    size_t size;  // the body as read
  };
  const Case cases[] = {{10, 11},
                        {(size_t{4} << 20) - 1, size_t{4} << 20},
                        {size_t{4} << 20, size_t{4} << 20},
                        {size_t{8} << 20, size_t{4} << 20}};
  for (const Case& c : cases) {
    HttpClientOptions options;
    options.max_body_bytes = c.cap;
    auto reply = make_client(std::move(options))
                     .fetch({HttpMethod::kGet, s.url("/big"), {}, {}}, CancellationToken::none());
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(reply->body.size(), c.size) << c.cap;
    EXPECT_EQ(reply->body, std::string(c.size, 'z'));
  }
}

TEST(HttpClient, ConcurrentRequestsOnOneClient) {
  LocalServer s;
  s.server.Post("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  s.start();
  auto client = make_client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string body = std::to_string(t * 100 + i);
        auto r =
            client.fetch({HttpMethod::kPost, s.url("/n"), {}, body}, CancellationToken::none());
        if (r.ok() && r->body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 160);
}

TEST(HttpUrl, UserInfoIsLeftOut) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://user:sk-secret@api.example.test/v1?x=a@b", "https://api.example.test/v1?x=a@b"},
      {"http://sk-secret@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://a:b@c@127.0.0.1/p@q", "http://127.0.0.1/p@q"},
      {"http://127.0.0.1/p@q#r@s", "http://127.0.0.1/p@q#r@s"},
      {"user:pw@host/path", "host/path"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_without_userinfo(c.url), c.shown) << c.url;
}

TEST(HttpUrl, UserInfoIsLeftOutOfEveryUrlOfAText) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {R"({"url":"https://user:sk-secret@api.example.test/v1","b":"ws://t@h"})",
       R"({"url":"https://api.example.test/v1","b":"ws://h"})"},
      {"fetch http://a:b@127.0.0.1:8080 then mail jo@example.test",
       "fetch http://127.0.0.1:8080 then mail jo@example.test"},
      {"no url here, a@b", "no url here, a@b"},
      {"http://127.0.0.1/p@q and x://", "http://127.0.0.1/p@q and x://"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_without_url_userinfo(c.text), c.shown) << c.text;
}

TEST(HttpBody, QuotesAtMost8KiBWithTheSize) {
  const std::string big(kQuotedBodyLimit + 1, 'b');
  // A three-byte character straddling the cut is left out whole.
  std::string straddle(kQuotedBodyLimit - 1, 'c');
  straddle += "\u20ac tail";
  struct Case {
    std::string body;
    uint64_t total;
    std::string quoted;
  };
  const Case cases[] = {
      {"short", 5, "short"},
      {std::string(kQuotedBodyLimit, 'a'), kQuotedBodyLimit, std::string(kQuotedBodyLimit, 'a')},
      {big, big.size(), std::string(kQuotedBodyLimit, 'b') + "\u2026 (8193 bytes)"},
      {"start", 5000000, "start\u2026 (5000000 bytes)"},
      {straddle, straddle.size(),
       std::string(kQuotedBodyLimit - 1, 'c') + "\u2026 (" + std::to_string(straddle.size()) +
           " bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_body(c.body, c.total), c.quoted) << c.total;
}

// The idle time-out ends a wait for the head and a wait for the body alike, names the URL without
// its user-info, and fails the transfer for good.
TEST(HttpClient, IdleTimeoutEndsSilentAndStalledTransfers) {
  Gate gate;
  testing::HandlerGate quiet;  // holds the silent peer until the test is done with it
  LocalServer s;
  serve_gated(s, gate, 2);
  s.server.Get("/silent", [&quiet](const httplib::Request&, httplib::Response& res) {
    quiet.wait();
    res.set_content("late", "text/plain");
  });
  // Opened before the server stops, whichever way the test ends.
  const std::unique_ptr<testing::HandlerGate, void (*)(testing::HandlerGate*)> opener(
      &quiet, [](testing::HandlerGate* g) { g->open(); });
  s.start();
  HttpClientOptions options;
  // Over a second of silence: a peer that answers at all does so well within it, even on a
  // machine where every thread waits its turn.
  options.idle_timeout = 1200ms * kSlowBuild;
  options.connect_timeout = 5s;
  const std::string silence =
      " timed out: no data received for " + std::to_string(1200 * kSlowBuild) + " ms";
  auto client = make_client(options);
  auto with_secret = [&](const std::string& path) {
    std::string url = s.url(path);
    return url.replace(url.find("://") + 3, 0, "user:sk-secret@");
  };

  auto start = Clock::now();
  auto silent =
      client.send({HttpMethod::kGet, with_secret("/silent"), {}, ""}, CancellationToken::none());
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().display(), "HTTP request to " + s.url("/silent") + silence);
  EXPECT_LT(Clock::now() - start, 10s * kSlowBuild);

  auto stream =
      client.send({HttpMethod::kGet, with_secret("/stream"), {}, ""}, CancellationToken::none());
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  auto stalled = stream->next_chunk(CancellationToken::none());
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().display(), "HTTP request to " + s.url("/stream") + silence);
  gate.release();
  EXPECT_FALSE(stream->next_chunk(CancellationToken::none()).ok()) << "the transfer is over";
  gate.release();
}

TEST(HttpClient, CompressedBombStreamsInBoundedChunks) {
  // Half a GiB of zeros in some 512 KiB: a reader that held it would pass the bound on its growth
  // below more than five times over (more than once under AddressSanitizer's quarantine), while
  // the stream's own holding (its pending bytes, what curl decodes from one read) stays far below.
  constexpr uint32_t kBombMebibytes = 512;
  const std::string bomb = testing::gzip_zeros(kBombMebibytes);
  LocalServer s;
  s.server.Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    testing::serve_raw(res, bomb, "text/event-stream", "gzip");
  });
  s.start();
  auto client = make_client();  // no cap on the body: a stream reads as long as it lasts
  const size_t peak_before = testing::peak_rss_bytes();

  auto stream = client.send({HttpMethod::kGet, s.url("/bomb"), {}, ""}, CancellationToken::none());
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  uint64_t total = 0;
  size_t largest = 0;
  bool all_zero = true;
  const std::string zeros(size_t{4} << 20, '\0');  // compared at memory speed, not byte by byte
  while (true) {
    auto chunk = stream->next_chunk(CancellationToken::none());
    ASSERT_TRUE(chunk.ok()) << chunk.error().display();
    if (!chunk->has_value()) break;
    const std::string& piece = **chunk;
    total += piece.size();
    largest = std::max(largest, piece.size());
    all_zero &=
        piece.size() <= zeros.size() && std::memcmp(piece.data(), zeros.data(), piece.size()) == 0;
  }
  EXPECT_EQ(total, uint64_t{kBombMebibytes} << 20);
  EXPECT_TRUE(all_zero);
  EXPECT_LE(largest, size_t{4} << 20);
  EXPECT_LT(testing::peak_rss_bytes() - peak_before, testing::rss_growth_bound(size_t{96} << 20));

  // A transfer paused for its reader still ends at once when the reader cancels.
  CancellationToken token;
  auto paused = client.send({HttpMethod::kGet, s.url("/bomb"), {}, ""}, token);
  ASSERT_TRUE(paused.ok()) << paused.error().display();
  ASSERT_TRUE(paused->next_chunk(token).ok());
  token.cancel();
  auto cancelled = paused->next_chunk(token);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::kCancelled);
}

TEST(HttpClient, ABrotliBombBeyondWhatCurlHoldsEndsWithAClearError) {
  // Brotli packs far more into one network read than gzip can: more than curl holds while the
  // reader catches up, which ends the transfer with a clear error instead of filling memory.
  const std::string brotli_bomb = testing::brotli(std::string(size_t{96} << 20, '\0'));
  LocalServer s;
  s.server.Get("/brotli", [&](const httplib::Request&, httplib::Response& res) {
    testing::serve_raw(res, brotli_bomb, "text/event-stream", "br");
  });
  s.start();
  auto client = make_client();
  auto brotli =
      client.send({HttpMethod::kGet, s.url("/brotli"), {}, ""}, CancellationToken::none());
  ASSERT_TRUE(brotli.ok()) << brotli.error().display();
  std::optional<Error> error;
  while (!error) {
    auto chunk = brotli->next_chunk(CancellationToken::none());
    if (!chunk.ok()) {
      error = chunk.error();
    } else if (!chunk->has_value()) {
      break;
    } else {
      EXPECT_LE((*chunk)->size(), size_t{4} << 20);
    }
  }
  ASSERT_TRUE(error.has_value()) << "the whole brotli body was held";
  EXPECT_EQ(error->display().rfind("HTTP reply from " + s.url("/brotli") + " expands too far", 0),
            0u)
      << error->display();
}

TEST(HttpClient, SlowReaderGetsEveryByteAndTheConnectionIsReused) {
  std::mt19937 random(7);
  std::string noise(size_t{24} << 20, '\0');
  for (size_t i = 0; i < noise.size(); i += 4) {  // four bytes of each 32-bit draw
    const uint32_t word = static_cast<uint32_t>(random());
    std::memcpy(noise.data() + i, &word, sizeof word);
  }
  std::string text;
  for (int i = 0; text.size() < (size_t{24} << 20); ++i) text += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* path;
    const std::string* body;
    const char* encoding;
  };
  const std::string gzipped = testing::gzip(text);
  const Case cases[] = {{"/noise", &noise, nullptr}, {"/text", &gzipped, "gzip"}};
  LocalServer s;
  std::atomic<int> body_ports[std::size(cases)] = {};
  for (size_t i = 0; i < std::size(cases); ++i) {
    s.server.Get(cases[i].path, [&, i](const httplib::Request& req, httplib::Response& res) {
      body_ports[i] = req.remote_port;
      testing::serve_raw(res, *cases[i].body, "application/octet-stream", cases[i].encoding);
    });
  }
  s.server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  s.start();
  // Over a second of silence means a stalled peer, even on a machine where every thread waits its
  // turn (as in the idle time-out's own test); the reader below dawdles half a second longer
  // still. The cases dawdle side by side, each with a client (and so a connection) of its own.
  HttpClientOptions options;
  options.idle_timeout = 1200ms * kSlowBuild;
  const auto dawdle = *options.idle_timeout + 500ms;

  auto read_case = [&](size_t i) {
    const Case& c = cases[i];
    const std::string& expected = c.encoding != nullptr ? text : noise;
    auto client = make_client(options);
    std::string got;
    {
      auto stream =
          client.send({HttpMethod::kGet, s.url(c.path), {}, ""}, CancellationToken::none());
      ASSERT_TRUE(stream.ok()) << stream.error().display();
      for (int n = 0;; ++n) {
        // A reader busy elsewhere leaves the transfer paused; that is no silence of the peer's.
        if (n == 1) std::this_thread::sleep_for(dawdle);
        auto chunk = stream->next_chunk(CancellationToken::none());
        ASSERT_TRUE(chunk.ok()) << c.path << ": " << chunk.error().display();
        if (!chunk->has_value()) break;
        EXPECT_LE((*chunk)->size(), size_t{4} << 20);
        got += **chunk;
      }
    }  // the finished transfer hands its connection back
    EXPECT_TRUE(got == expected) << c.path << ": " << got.size() << " of " << expected.size();
    auto port = client.fetch({HttpMethod::kGet, s.url("/port"), {}, ""}, CancellationToken::none());
    ASSERT_TRUE(port.ok()) << port.error().display();
    EXPECT_EQ(port->body, std::to_string(body_ports[i].load())) << c.path;
  };
  std::vector<std::thread> readers;
  for (size_t i = 0; i < std::size(cases); ++i) readers.emplace_back(read_case, i);
  for (std::thread& reader : readers) reader.join();
}

}  // namespace
}  // namespace kelvra::platform
