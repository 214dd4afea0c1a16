/*
 * Runs the HTTP transport against a local server in the same process and checks which error each
 * kind of answer becomes. Each test registers its handlers, starts the server, then makes a
 * transport for one path, since the URL is fixed when it is built. The tests of bad credentials
 * and of a URL without a scheme need no server, because those calls fail before any exchange.
 * Where the tail of a message comes from the parser or the HTTP client, only the prefix added by
 * the transport is compared.
 */
#include "tovrin/transport/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "testing/compressed_body.hpp"
#include "testing/local_http_server.hpp"

namespace kelvra::tovrin {
namespace {

using nlohmann::json;

TEST(HttpTransport, StatusesAndBodiesBecomeTheirErrors) {
  testing::LocalHttpServer harness;
  std::string seen_key;
  harness.server.Post("/ok", [&](const httplib::Request& req, httplib::Response& res) {
    // Written before the reply goes out, so the test may read it once send_request has returned.
    seen_key = req.get_header_value("X-API-Key");
    res.set_content(
        json{{"jsonrpc", "2.0"}, {"id", "other"}, {"result", {{"decision", "allow"}}}}.dump(),
        "application/json");
  });
  harness.server.Post("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  harness.server.Post("/empty",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  harness.server.Post("/missing",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  harness.start();

  // The tab inside the key is deliberate: it is the one control character a header value may hold,
  // so make must accept it and the server must see it unchanged.
  auto make = [&](const std::string& path) {
    return HttpTransport::make(harness.url(path), AuthConfig{{AuthMethod::ApiKey{"k\tey"}}})
        .value();
  };
  auto request = [] { return TovrinRequest::make(kMethodEvent, json::object()); };

  auto ok = make("/ok").send_request(request());
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->id, "other");  // matching replies to requests is not this transport's business
  EXPECT_EQ(seen_key, "k\tey");

  auto fail = make("/fail").send_request(request());
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().display(),
            "Transport error: HTTP error: 500 Internal Server Error - boom");

  // A 204 is a success status, so the failure comes from parsing the empty body and is a protocol
  // error, unlike the 500 above.
  auto empty = make("/empty").send_request(request());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), TovrinError::Kind::kProtocol);
  EXPECT_EQ(empty.error().text().rfind("Failed to parse response: ", 0), 0u);

  // The same 404 would fail a request, but a notification ignores the status. Closing twice shows
  // that close keeps no state.
  auto missing = make("/missing");
  EXPECT_TRUE(
      missing.send_notification(TovrinNotification::make(kMethodEvent, json::object())).ok());
  EXPECT_TRUE(missing.close().ok());
  EXPECT_TRUE(missing.close().ok());
}

// A harness reply that decodes to far more than a message may hold is refused once the cap is
// passed, compressed or not, and is never decoded whole.
TEST(HttpTransport, AReplyPastTheMessageCapIsRefusedWithoutDecodingItWhole) {
  testing::LocalHttpServer harness;
  // The compressed body is far below the 16 MiB cap, so only a limit on the decoded size can
  // refuse it.
  const std::string bomb = testing::gzip_zeros(1024);  // 1 GiB of zeros in some 1 MiB
  harness.server.Post("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    testing::serve_raw(res, bomb, "application/json", "gzip");
  });
  // The error path reads the body too, to quote it in the message, so it needs the cap as much as
  // the success path.
  harness.server.Post("/failed-bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    testing::serve_raw(res, bomb, "text/plain", "gzip");
  });
  // One byte past the cap, 16777217 in all, is the smallest body that must be refused.
  harness.server.Post("/over", [](const httplib::Request&, httplib::Response& res) {
    testing::serve_raw(res, std::string(kMaxMessageBytes + 1, ' '), "application/json");
  });
  harness.start();
  // Taken after the compressed body is built and the server started, so that neither counts as
  // growth. A peak never falls, so the subtraction below cannot wrap.
  const size_t peak_before = testing::peak_rss_bytes();

  for (const char* path : {"/bomb", "/over"}) {
    auto transport = HttpTransport::make(harness.url(path), std::nullopt);
    ASSERT_TRUE(transport.ok());
    auto r = transport->send_request(TovrinRequest::make(kMethodEvent, json::object()));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().display(),
              "Protocol error: Failed to parse response: reply is larger than 16777216 bytes")
        << path;
  }
  auto failed = HttpTransport::make(harness.url("/failed-bomb"), std::nullopt);
  ASSERT_TRUE(failed.ok());
  auto r = failed->send_request(TovrinRequest::make(kMethodEvent, json::object()));
  ASSERT_FALSE(r.ok());
  // Nothing follows the dash because the refused body is replaced by an empty string, while the
  // status is kept.
  EXPECT_EQ(r.error().display(), "Transport error: HTTP error: 500 Internal Server Error - ");
  EXPECT_TRUE(
      failed->send_notification(TovrinNotification::make(kMethodEvent, json::object())).ok());

  // The base figure of 256 MiB is a quarter of what one body decodes to, so decoding any of them
  // whole would show. It leaves room for the 16 MiB bodies, which the server also holds in this
  // process.
  EXPECT_LT(testing::peak_rss_bytes() - peak_before, testing::rss_growth_bound(size_t{256} << 20));
}

// Both values are refused inside make, before a client exists, so nothing needs to listen at the
// address. 0x7F is the one ASCII code above 0x20 that is refused, and a newline would end the
// header line early.
TEST(HttpTransport, RefusesCredentialsThatCannotBeHeaders) {
  auto key = HttpTransport::make("http://127.0.0.1:1/", AuthConfig{{AuthMethod::ApiKey{"a\x7f"}}});
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().display(), "Authentication failed: Invalid API key");
  auto token =
      HttpTransport::make("http://127.0.0.1:1/", AuthConfig{{AuthMethod::BearerToken{"a\nb"}}});
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().display(), "Authentication failed: Invalid bearer token");
}

// Building the transport succeeds because make does not look at the URL. The error appears when
// the client sends, and the two prefixes tell a failed request from a failed notification.
TEST(HttpTransport, AUrlWithoutSchemeFailsEachCall) {
  auto transport = HttpTransport::make("no-scheme", std::nullopt);
  ASSERT_TRUE(transport.ok());
  auto r = transport->send_request(TovrinRequest::make(kMethodEvent, json::object()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("HTTP request failed: ", 0), 0u);
  auto n = transport->send_notification(TovrinNotification::make(kMethodEvent, json::object()));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text().rfind("HTTP notification failed: ", 0), 0u);
}

}  // namespace
}  // namespace kelvra::tovrin

namespace kelvra::tovrin {
namespace {

TEST(HttpTransport, ASilentHarnessFailsTheHandshakeWithinItsBound) {
  testing::LocalHttpServer harness;
  // The harness answers only once the test is over (or has failed): declared after the server,
  // the promise goes first and frees the handler that the server's shutdown waits for.
  std::promise<void> test_over;
  // A shared future can be copied, which the server's stored handler requires; a plain future
  // could only be moved.
  harness.server.Post("/", [over = test_over.get_future().share()](const httplib::Request&,
                                                                   httplib::Response& res) {
    over.wait();
    res.status = 500;
  });
  harness.start();
  TransportTimeouts timeouts;
  timeouts.handshake = std::chrono::milliseconds(200);  // the exchanges keep their long bound
  // The client's own timeout is the larger of the two bounds, so it stays long here. Only the
  // deadline chosen for the handshake method can end the call after 200 ms.
  auto transport = HttpTransport::make(harness.url("/"), std::nullopt, timeouts);
  ASSERT_TRUE(transport.ok());
  auto started = std::chrono::steady_clock::now();
  auto r = transport->send_request(TovrinRequest::make(kMethodHandshake, json::object()));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("HTTP request failed: ", 0), 0u);
  // The limit is the default handshake bound, not 200 ms: a slow machine still passes, but a
  // transport that ignored the setting would not.
  EXPECT_LT(waited, TransportTimeouts{}.handshake);
  test_over.set_value();
}

}  // namespace
}  // namespace kelvra::tovrin
