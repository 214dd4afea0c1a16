/*
 * Exercises the HTTP transport end to end against a server inside the test process, plus the URL
 * normaliser and the in-memory stream, which need no server. A test registers its routes, starts
 * the server, sends a blocking request and then compares the result with what the handler
 * recorded. Streamed replies are mostly read through one shared helper that gathers bytes, chunk
 * count and error. The cases pin down which outcomes count as results and which as errors, what
 * error texts and logs may contain, and how a stream ends.
 */
#include "core/llm/http/http.hpp"

#include "testing/compressed_body.hpp"
#include "testing/local_http_server.hpp"

#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace kelvra::core::llm::http {
namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;

using LocalServer = testing::LocalHttpServer;

// A new client with the default time-outs on each call. ASSERT macros need a function returning
// void, so a failure is recorded with EXPECT and null is returned.
std::shared_ptr<HttpClient> client() {
  auto c = default_http_client();
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// Reads a byte stream to its end: the chunks joined, and the error item if one came.
struct Drained {
  std::string body;
  // Counts empty chunks too, which tells a stream that gave nothing from one that gave an empty
  // piece.
  size_t chunks = 0;
  std::optional<std::string> error;
};
Drained drain(ByteStream& stream) {
  Drained d;
  // Only nullopt leaves this loop, so a stream that repeated its error would hang the test instead
  // of passing.
  while (auto item = stream.next(CancellationToken::none())) {
    if (!item->ok()) {
      d.error = item->error().display();
      continue;  // the stream must end by itself after its error
    }
    ++d.chunks;
    d.body += item->value();
  }
  return d;
}

TEST(NormalizeBaseUrl, Table) {
  // The suffix loop runs once, between two slash strips. "/v1//v1/" becomes "/v1//v1", then
  // "/v1/", where the loop stops because the text now ends in a slash, and the last strip leaves
  // "/v1". The query case loses its "/v1" because the URL is treated as plain text.
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example.com/v1/", "https://api.example.com"},
      {"https://api.example.com/v1/v1", "https://api.example.com"},
      {"https://api.example.com/v1/v1/", "https://api.example.com"},
      {"https://api.example.com/v1//v1/", "https://api.example.com/v1"},
      {"https://api.example.com/V1", "https://api.example.com/V1"},
      {"https://api.example.com/v10", "https://api.example.com/v10"},
      {"https://api.example.com/v1beta", "https://api.example.com/v1beta"},
      {"https://open.example.cn/api/paas/v4/", "https://open.example.cn/api/paas/v4"},
      {"https://api.example.com/v1?x=/v1", "https://api.example.com/v1?x="},
      {"", ""},
      {"/", ""},
      {"///", ""},
      {"/v1", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_base_url(in), out) << in;
}

TEST(Post, AnyStatusIsAResultAndTheRequestIsAsGiven) {
  LocalServer s;
  httplib::Headers seen;
  std::string seen_body;
  s.server.Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    seen_body = req.body;
    // A 500 must come back as an ordinary result, since judging the status is left to the caller.
    res.status = 500;
    res.set_content("{\"type\":\"error\"}", "application/json");
  });
  s.start();
  auto c = client();
  nlohmann::json body = {{"model", "m"}, {"stream", false}};
  // Must be in place before the request: the pretty copy of the body is built only while debug
  // logging is on.
  platform::LogCapture logs(platform::Level::kDebug);
  auto r = c->post(s.url("/v1/messages"),
                   {{"x-api-key", "k1-secret"}, {"anthropic-beta", "a"}, {"anthropic-beta", "b"}},
                   body, CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The key order is certain because nlohmann::json keeps object keys sorted.
  ASSERT_FALSE(logs.records_with_message("HTTP POST to " + s.url("/v1/messages") +
                                         ": {\n  \"model\": \"m\",\n  \"stream\": false\n}")
                   .empty())
      << "the body is logged, pretty, at debug level";
  // Searches each captured record, not just the request line, because the header values carry the
  // API key.
  for (const auto& rec : logs.records()) {
    EXPECT_EQ(platform::format_log_line(rec).find("k1-secret"), std::string::npos);
  }
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"type\":\"error\"}");
  // Compared as parsed values, since the body travels as compact text while the log shows it
  // indented.
  EXPECT_EQ(nlohmann::json::parse(seen_body), body);
  EXPECT_EQ(seen.count("Content-Type"), 1u);
  EXPECT_EQ(seen.find("Content-Type")->second, "application/json");
  // httplib keeps headers in a multimap, so both values sent under one name can be read back, in
  // the order they came.
  auto betas = seen.equal_range("anthropic-beta");
  std::vector<std::string> values;
  for (auto it = betas.first; it != betas.second; ++it) values.push_back(it->second);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen.count("User-Agent"), 0u);
}

TEST(Post, GivenContentTypeIsKept) {
  LocalServer s;
  httplib::Headers seen;
  s.server.Post("/x", [&](const httplib::Request& req, httplib::Response&) { seen = req.headers; });
  s.start();
  // The lower-case name checks that the transport looks for a content type without regard to case.
  // An exact comparison would add the JSON default as a second header.
  auto r = client()->post(s.url("/x"), {{"content-type", "application/vnd.x+json"}},
                          nlohmann::json::object(), CancellationToken::none());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen.count("Content-Type"), 1u);
  EXPECT_EQ(seen.find("Content-Type")->second, "application/vnd.x+json");
}

TEST(Post, SendFailuresNameTheUrlAndNeverTheKey) {
  LocalServer s;
  s.server.Post("/x", [](const httplib::Request&, httplib::Response&) {});
  s.start();
  auto c = client();
  const std::string url = s.url("/x");
  // A line break inside a header value has to fail the send; if it went out, X-Injected would
  // arrive as a header of its own.
  auto bad = c->post(url, {{"x-api-key", "sk-secret\r\nX-Injected: 1"}}, nlohmann::json::object(),
                     CancellationToken::none());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Failed to send request to " + url);
  // The message is only the outermost context, so the key is searched for in the full display
  // text, which also includes the underlying cause.
  EXPECT_EQ(bad.error().display().find("sk-secret"), std::string::npos);

  auto streaming = c->post_streaming(url, {{"Authorization", "Bearer sk-secret\n"}},
                                     nlohmann::json::object(), CancellationToken::none());
  ASSERT_FALSE(streaming.ok());
  EXPECT_EQ(streaming.error().message(), "Failed to send streaming request to " + url);
  EXPECT_EQ(streaming.error().display().find("sk-secret"), std::string::npos);

  // Nothing is expected to listen on port 1, so the connection is refused and the failure comes
  // from connecting, not from a bad header.
  const std::string dead = "http://127.0.0.1:1/v1/messages";
  auto refused = c->post_streaming(dead, {}, nlohmann::json::object(), CancellationToken::none());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Failed to send streaming request to " + dead);
  EXPECT_GE(refused.error().chain().size(), 2u) << "curl's own text follows";
}

TEST(PostStreaming, StatusDecidesBetweenStreamAndErrorBody) {
  LocalServer s;
  s.server.Post(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // HTTP allows no body with 204 or 304, so the handler sets none.
    if (res.status != 204 && res.status != 304)
      res.set_content("body-" + std::string(req.matches[1]), "text/plain");
  });
  s.start();
  auto c = client();
  struct Case {
    int status;
    bool streams;
    std::string body;
  };
  // 299 and 300 sit on either side of the success limit. 204 shows a success with an empty stream,
  // and 304 a failure with an empty error text.
  const Case cases[] = {{200, true, "body-200"},  {299, true, "body-299"}, {204, true, ""},
                        {300, false, "body-300"}, {304, false, ""},        {404, false, "body-404"},
                        {529, false, "body-529"}};
  for (const auto& k : cases) {
    auto r = c->post_streaming(s.url("/status/" + std::to_string(k.status)), {},
                               nlohmann::json::object(), CancellationToken::none());
    ASSERT_TRUE(r.ok()) << k.status << ": " << r.error().display();
    EXPECT_EQ(r->status, k.status);
    // Draining is valid for failures too: their stream has no source and ends at the first read.
    auto d = drain(r->byte_stream);
    EXPECT_FALSE(d.error.has_value());
    if (k.streams) {
      EXPECT_EQ(d.body, k.body) << k.status;
      EXPECT_EQ(r->error_body, "") << k.status;
    } else {
      EXPECT_EQ(d.chunks, 0u) << k.status;
      EXPECT_EQ(r->error_body, k.body) << k.status;
    }
  }
}

TEST(PostStreaming, RetryAfterIsTheFirstVisibleValue) {
  LocalServer s;
  s.server.Post(R"(/ra/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int which = std::stoi(req.matches[1]);
    // Case 0 answers 200 to show that the header is kept on success as well as on 429.
    res.status = which == 0 ? 200 : 429;
    switch (which) {
      case 0:
        res.set_header("Retry-After", "7");
        break;
      case 1:
        res.set_header("Retry-After", "2");
        res.set_header("Retry-After", "9");
        break;
      case 2:
        // Byte 0xC8 is 200, above the highest accepted value of 126, so the whole header is
        // dropped, not just the bad byte.
        res.set_header("Retry-After", "1\xC8");
        break;
      case 3:
        // Byte 1 lies below 32 and is not a tab, so this value is dropped too.
        res.set_header("Retry-After", "1\x01");
        break;
      case 4:
        // The tab is the one control character let through, and the date form is passed on
        // unparsed.
        res.set_header("Retry-After", "Wed, 21 Oct 2015\t07:28:00 GMT");
        break;
      case 5:
        break;
      case 6:
        // Byte 0x7F is 127, the first value past the accepted range.
        res.set_header("Retry-After", "1\x7F");
        break;
      default:
        break;
    }
    res.set_content("slow down", "text/plain");
  });
  s.start();
  auto c = client();
  const std::optional<std::string> expected[] = {
      "7",          "2",         std::nullopt, std::nullopt, "Wed, 21 Oct 2015\t07:28:00 GMT",
      std::nullopt, std::nullopt};
  for (int i = 0; i < 7; ++i) {
    auto r = c->post_streaming(s.url("/ra/" + std::to_string(i)), {}, nlohmann::json::object(),
                               CancellationToken::none());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->retry_after, expected[i]) << i;
  }
}

// A reply that promises 100 bytes and closes after 10.
void serve_truncated(LocalServer& s, int status) {
  s.server.Post("/short", [status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content_provider(100, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      // The second call comes with offset 10. Returning false there makes httplib give up on the
      // reply, 90 bytes short of its declared length.
      if (offset > 0) return false;
      sink.write("0123456789", 10);
      return true;
    });
  });
}

// The ten bytes that did arrive are discarded, yet the call still succeeds, so the caller can act
// on the 429.
TEST(PostStreaming, ErrorBodyThatFailsMidReadIsEmpty) {
  LocalServer s;
  serve_truncated(s, 429);
  s.start();
  auto r = client()->post_streaming(s.url("/short"), {}, nlohmann::json::object(),
                                    CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->error_body, "");
}

TEST(PostStreaming, BodyFailureBecomesAStreamErrorItemThenTheEnd) {
  LocalServer s;
  serve_truncated(s, 200);
  s.start();
  auto r = client()->post_streaming(s.url("/short"), {}, nlohmann::json::object(),
                                    CancellationToken::none());
  ASSERT_TRUE(r.ok());
  auto d = drain(r->byte_stream);
  // Bytes received before the break are delivered first; the error follows as a separate item.
  EXPECT_EQ(d.body, "0123456789");
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->rfind("Stream error: ", 0), 0u) << *d.error;

  // The same broken reply through the non-streaming call fails as a whole, and the partial body is
  // lost.
  auto post =
      client()->post(s.url("/short"), {}, nlohmann::json::object(), CancellationToken::none());
  ASSERT_FALSE(post.ok());
  EXPECT_EQ(post.error().display().find("Failed to send"), std::string::npos)
      << "a body failure of post has no added context";
}

// The limit applies to decoded bytes, so a small compressed reply can exceed it. The size is
// checked before each piece is appended, which keeps the stored body within 64 MiB.
TEST(Post, ReplyPast64MiBIsAnErrorAndIsNotReadOn) {
  const std::string bomb = testing::gzip_zeros(1024);  // 1 GiB of zeros in some 1 MiB
  LocalServer s;
  s.server.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    testing::serve_raw(res, bomb, "application/json", "gzip");
  });
  s.start();
  const std::string url = s.url("/v1/messages");
  // Peak memory is a high-water mark that never falls, so it has to be read before the request for
  // the difference to show this request's growth.
  const size_t peak_before = testing::peak_rss_bytes();
  auto r = client()->post(url, {}, nlohmann::json::object(), CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "The reply from " + url + " is larger than 64 MiB");
  // The 256 MiB base is four times the reply limit but a quarter of the decoded gigabyte, so
  // holding the whole body would stand out.
  EXPECT_LT(testing::peak_rss_bytes() - peak_before, testing::rss_growth_bound(size_t{256} << 20));
}

TEST(PostStreaming, ChunksArriveAsSentAndCancellationEndsTheStream) {
  LocalServer s;
  // Atomic because the test thread sets it while a server thread polls it.
  std::atomic<bool> stop{false};
  s.server.Post("/sse", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      const std::string first = "data: {\"n\":1}\n\n";
      // After this one event the handler holds the connection open. If it returned at once, the
      // next read would end for that reason and not through the cancellation.
      sink.write(first.data(), first.size());
      while (!stop && sink.is_writable()) std::this_thread::sleep_for(10ms);
      return false;
    });
  });
  s.start();
  CancellationToken token;
  auto r = client()->post_streaming(s.url("/sse"), {}, nlohmann::json::object(), token);
  ASSERT_TRUE(r.ok());
  auto first = r->byte_stream.next(token);
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(first->value(), "data: {\"n\":1}\n\n");
  // The next read blocks this thread, so the cancellation has to come from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto started = platform::Clock::now();
  auto next = r->byte_stream.next(token);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - started);
  // Joined before the next ASSERT, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->ok());
  EXPECT_FALSE(r->byte_stream.next(token).has_value()) << "the stream ends after its error";
  std::cout << "next() returned " << ms.count() << " ms after the wait began (cancel at 100 ms)\n";
  // The default idle limit is 600 s, so an end within 2 s can't be that time-out.
  EXPECT_LT(ms.count(), 2000);
  // Releases the handler from its polling loop.
  stop = true;
}

TEST(BuildHttpClient, DefaultHeadersAndTimeout) {
  LocalServer s;
  httplib::Headers seen;
  s.server.Post("/h", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    res.set_content("ok", "text/plain");
  });
  s.server.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  s.start();
  auto built = build_http_client(300ms, Headers{{"X-Default", "yes"}});
  ASSERT_TRUE(built.ok());
  // Built without limits of its own, so the 300 ms set on the platform client is the only time
  // limit here.
  DefaultHttpClient c(*built);
  auto r = c.post(s.url("/h"), {}, nlohmann::json::object(), CancellationToken::none());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen.find("X-Default")->second, "yes");
  auto slow = c.post(s.url("/slow"), {}, nlohmann::json::object(), CancellationToken::none());
  ASSERT_FALSE(slow.ok());
  // The handler sleeps before any reply goes out, so the time-out strikes while the send awaits a
  // status and gets the send context.
  EXPECT_EQ(slow.error().message(), "Failed to send request to " + s.url("/slow"));

  // A bad default header is reported when the client is built, before any request exists.
  auto bad = build_http_client(std::nullopt, Headers{{"X-Bad", "a\nb"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Failed to build the HTTP client");
}

TEST(ByteStream, FromChunksAndEmpty) {
  ByteStream empty;
  EXPECT_FALSE(empty.next(CancellationToken::none()).has_value());
  auto s = ByteStream::from_chunks({"a", "bc"});
  auto d = drain(s);
  EXPECT_EQ(d.body, "abc");
  // Chunk boundaries are kept: "a" and "bc" arrive as two items, not as one joined text.
  EXPECT_EQ(d.chunks, 2u);
}

}  // namespace
}  // namespace kelvra::core::llm::http
