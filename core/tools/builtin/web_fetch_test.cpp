/*
 * Runs the fetch tool against real HTTP and HTTPS servers on the local machine and checks the
 * exact text or error it returns. The fixture registers one route per kind of reply, starts the
 * server, and offers helpers that build the JSON arguments and run the tool with private addresses
 * allowed. Tests about refused addresses call execute themselves, with a stricter context or their
 * own address check. A failed fetch is expected as an ok Result holding an unsuccessful
 * ToolOutput, so the tests look at success and content.
 */
#include "core/tools/builtin/web_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "platform/json/value.hpp"
#include "platform/time.hpp"
#include "testing/compressed_body.hpp"
#include "testing/handler_gate.hpp"
#include "testing/local_http_server.hpp"
#include "testing/local_https_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::builtin {
namespace {

using namespace std::chrono_literals;
using testing::brotli;
using testing::gzip;
using testing::serve_raw;

// Each part serves a check: the style rule must vanish, the heading, bold word and link must turn
// into Markdown, and the last paragraph is longer than 120 characters so that plain text has to
// wrap.
constexpr const char* kPage =
    "<html><head><title>T</title><style>p{}</style></head><body>"
    "<h1>Heading</h1><p>Some <b>bold</b> words and a <a href=\"https://x.org/\">link</a>.</p>"
    "<p>"
    "wordy wordy wordy wordy wordy wordy wordy wordy wordy wordy wordy wordy wordy wordy "
    "wordy wordy wordy wordy wordy wordy wordy wordy wordy wordy wordy wordy wordy wordy</p>"
    "</body></html>";

// Serves the pages for the tests derived from it, with a fresh server, gate and tool for each
// test. Members are destroyed in reverse order, so the gate outlives the server whose /slow
// handler waits on it.
class WebFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server;
    s.Get("/page", [this](const httplib::Request& req, httplib::Response& res) {
      user_agent_ = req.get_header_value("User-Agent");
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    s.Get("/upper", [](const httplib::Request&, httplib::Response& res) {
      serve_raw(res, kPage, "TEXT/HTML");
    });
    s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      serve_raw(res, "<b>not html</b>", "text/plain");
    });
    s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      serve_raw(res, R"({"<b>": 1})", "application/json");
    });
    s.Get("/untyped", [](const httplib::Request&, httplib::Response& res) {
      res.body = "<b>no type</b>";  // no Content-Type header at all
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
    // This route and /over sit on either side of the size limit, one byte apart, to pin the
    // comparison as "greater than" and not "at least".
    s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      serve_raw(res, std::string(kWebFetchMaxBytes, 'a'), "text/plain");
    });
    s.Get("/over", [](const httplib::Request&, httplib::Response& res) {
      serve_raw(res, std::string(kWebFetchMaxBytes + 1, 'a'), "text/plain");
    });
    s.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
      serve_raw(res, gzip(kPage), "text/html", "gzip");
    });
    s.Get("/br", [](const httplib::Request&, httplib::Response& res) {
      serve_raw(res, brotli(kPage), "text/html", "br");
    });
    s.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
      // Static, so the compressed data is built on the first request and reused by later ones.
      static const std::string bomb = testing::gzip_zeros(64);
      serve_raw(res, bomb, "text/plain", "gzip");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      // 0xE9 opens a three-byte sequence in UTF-8, but a space follows it, so the byte is invalid
      // on its own and should become one replacement character.
      serve_raw(res, "caf\xE9 ok", "text/plain");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Holds the reply until TearDown opens the gate, so the client's time-out is what ends the
      // fetch and no sleep has to be tuned.
      gate_.wait();
      res.set_content("late", "text/plain");
    });
    s.Get("/hop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/plain"); });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    // Redirects to itself without end, so only the client's redirect limit can stop it.
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server_.start();
  }
  // Releases a handler still waiting in /slow before the members are destroyed; otherwise stopping
  // the server could wait on it forever.
  void TearDown() override { gate_.open(); }

  // The pages are served from 127.0.0.1, which the tool fetches only when the context allows
  // private addresses.
  ToolContext allowing() const {
    ToolContext ctx = ToolContext::make(dir_.path());
    ctx.allow_private_addresses = true;
    return ctx;
  }
  std::string port() const {
    const std::string base = server_.url("");
    return base.substr(base.rfind(':') + 1);
  }

  // Takes the arguments as JSON text so that tests can pass malformed shapes such as "null" or a
  // numeric url. It also expects that no output carries metadata, whether the fetch succeeded or
  // not.
  ToolOutput fetch(const std::string& args_json) {
    auto out = tool_.execute(nlohmann::json::parse(args_json), allowing(),
                             platform::CancellationToken::none());
    EXPECT_TRUE(out.ok());
    EXPECT_FALSE(out->metadata.has_value());
    return out.ok() ? *out : ToolOutput::error("<error value>");
  }
  // Joins the JSON by hand, so `more` must start with a comma: passing , "timeout": 1 yields an
  // object with url and timeout. Nothing is escaped, so a path must not contain quotes.
  ToolOutput fetch_path(const std::string& path, const std::string& more = "") {
    return fetch(R"({"url": ")" + server_.url(path) + "\"" + more + "}");
  }

  testing::TempDir dir_;
  testing::HandlerGate gate_;
  testing::LocalHttpServer server_;
  // Filled by the /page handler, so it is meaningful only after that page has been fetched.
  std::string user_agent_;
  WebFetchTool tool_;
};

// All of these stop at argument checking, so the example hosts are never contacted. A url of the
// wrong type and arguments that are not an object give the same message as a missing url, while
// capitals or a leading space in the scheme count as a wrong scheme.
TEST_F(WebFetchTest, RefusesMissingUrlsAndSchemesOtherThanHttp) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "url parameter is required"},
      {R"({"url": 5})", "url parameter is required"},
      {"null", "url parameter is required"},
      {R"({"url": "ftp://example.com/x"})", "URL must start with http:// or https://"},
      {R"({"url": "HTTPS://example.com/"})", "URL must start with http:// or https://"},
      {R"({"url": "file:///etc/passwd"})", "URL must start with http:// or https://"},
      {R"({"url": "gopher://example.com/"})", "URL must start with http:// or https://"},
      {R"({"url": "data:text/html,<b>x</b>"})", "URL must start with http:// or https://"},
      {R"({"url": " http://example.com/"})", "URL must start with http:// or https://"},
  };
  for (const Case& c : cases) {
    ToolOutput out = fetch(c.args);
    EXPECT_FALSE(out.success) << c.args;
    EXPECT_EQ(out.content, c.message) << c.args;
  }
}

TEST_F(WebFetchTest, RendersHtmlPagesByFormat) {
  ToolOutput markdown = fetch_path("/page");
  ASSERT_TRUE(markdown.success) << markdown.content;
  // The handler recorded this during the fetch above, which proves the default header reaches the
  // wire.
  EXPECT_EQ(user_agent_, "kelvra-code/0.7");
  EXPECT_NE(markdown.content.find("# Heading"), std::string::npos) << markdown.content;
  EXPECT_NE(markdown.content.find("**bold**"), std::string::npos);
  EXPECT_NE(markdown.content.find("[link](https://x.org/)"), std::string::npos);
  EXPECT_EQ(markdown.content.find("p{}"), std::string::npos);  // style is not content
  // An unknown format is converted like the default.
  EXPECT_EQ(fetch_path("/page", R"(, "format": "pdf")").content, markdown.content);

  ToolOutput text = fetch_path("/page", R"(, "format": "text")");
  ASSERT_TRUE(text.success);
  EXPECT_EQ(text.content, html_to_text(kPage));
  EXPECT_NE(text.content.find("Heading"), std::string::npos);
  EXPECT_EQ(text.content.find("<b>"), std::string::npos);
  // Walks the text line by line. The last line may have no newline, so its end is taken as the
  // text's size, and end + 1 then finishes the loop. Lengths are in bytes, which equal columns
  // here because the page is ASCII.
  size_t start = 0;
  while (start < text.content.size()) {
    size_t end = text.content.find('\n', start);
    if (end == std::string::npos) end = text.content.size();
    EXPECT_LE(end - start, kWebFetchTextWidth);
    start = end + 1;
  }

  EXPECT_EQ(fetch_path("/page", R"(, "format": "html")").content, kPage);
  // The type is matched exactly: in capitals it is not HTML, and the page comes back as sent.
  EXPECT_EQ(fetch_path("/upper").content, kPage);
}

TEST_F(WebFetchTest, ReturnsOtherTypesUnchangedInEveryFormat) {
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/plain", "<b>not html</b>"},
      {"/json", R"({"<b>": 1})"},
      {"/untyped", "<b>no type</b>"},
      {"/hop", "<b>not html</b>"},  // a redirect is followed
  };
  for (const Case& c : cases) {
    // The empty string leaves format out, so the default is covered along with the two explicit
    // values; tags in a body that is not HTML must survive all three.
    for (const char* format : {"", R"(, "format": "text")", R"(, "format": "html")"}) {
      ToolOutput out = fetch_path(c.path, format);
      EXPECT_TRUE(out.success) << c.path << format << out.content;
      EXPECT_EQ(out.content, c.body) << c.path << format;
    }
  }
}

TEST_F(WebFetchTest, DecodesCompressedBodiesAndBrokenUtf8) {
  // The uncompressed page is the reference, so a decoding error shows as a difference in the
  // rendered Markdown.
  const std::string expected = fetch_path("/page").content;
  EXPECT_EQ(fetch_path("/gzip").content, expected);
  EXPECT_EQ(fetch_path("/br").content, expected);
  EXPECT_EQ(fetch_path("/latin1").content, "caf\uFFFD ok");
}

TEST_F(WebFetchTest, FailsOnErrorStatuses) {
  ToolOutput out = fetch_path("/missing");
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.content, "HTTP 404 Not Found for URL: " + server_.url("/missing"));
  // 599 has no standard reason phrase, so the message must fall back to the placeholder and still
  // show the number.
  out = fetch_path("/teapot");
  EXPECT_EQ(out.content, "HTTP 599 <unknown status code> for URL: " + server_.url("/teapot"));
}

TEST_F(WebFetchTest, BoundsTheBodyByItsDecodedSize) {
  ToolOutput exact = fetch_path("/exact");
  EXPECT_TRUE(exact.success);
  EXPECT_EQ(exact.content.size(), kWebFetchMaxBytes);

  ToolOutput over = fetch_path("/over");
  EXPECT_FALSE(over.success);
  EXPECT_EQ(over.content, "Response too large: 5242881 bytes (max: 5242880 bytes)");

  // 64 MiB of zeros in some 64 KiB of gzip: decoding stops one byte past the limit.
  ToolOutput bomb = fetch_path("/bomb");
  // The size reported is how much was decoded before stopping, not the full 64 MiB, so the message
  // equals the one for /over.
  EXPECT_FALSE(bomb.success);
  EXPECT_EQ(bomb.content, "Response too large: 5242881 bytes (max: 5242880 bytes)");
}

TEST_F(WebFetchTest, TheTimeOutBoundsTheWholeRequest) {
  const auto start = platform::Clock::now();
  ToolOutput out = fetch_path("/slow", R"(, "timeout": 1)");
  // The bound is loose enough for a slow machine yet below the default of 30 seconds, so a timeout
  // argument that was ignored would fail here.
  EXPECT_LT(platform::Clock::now() - start, 10s);
  EXPECT_FALSE(out.success);
  // The handler has sent nothing when the time runs out, so the failure comes from send and
  // carries its prefix, not the one for reading the body.
  EXPECT_TRUE(out.content.starts_with("Failed to fetch URL " + server_.url("/slow") + ": "))
      << out.content;
  EXPECT_NE(out.content.find("timed out"), std::string::npos) << out.content;
}

TEST_F(WebFetchTest, FollowsRedirectsOnlyToHttpAndOnlySoFar) {
  ToolOutput to_file = fetch_path("/to-file");
  EXPECT_FALSE(to_file.success);
  EXPECT_TRUE(to_file.content.starts_with("Failed to fetch URL " + server_.url("/to-file") + ": "))
      << to_file.content;
  // Account files usually begin with a root entry, so its absence shows that the redirect's target
  // was not read.
  EXPECT_EQ(to_file.content.find("root:"), std::string::npos);

  ToolOutput loop = fetch_path("/loop");
  EXPECT_FALSE(loop.success);
  EXPECT_TRUE(loop.content.starts_with("Failed to fetch URL " + server_.url("/loop") + ": "))
      << loop.content;
}

TEST_F(WebFetchTest, NothingListeningFailsTheFetch) {
  std::string url;
  {
    // The inner scope destroys the server before the fetch, leaving a URL whose port was just in
    // use but has no listener.
    testing::LocalHttpServer gone;
    gone.start();
    url = gone.url("/");
  }
  ToolOutput out = fetch(R"({"url": ")" + url + R"("})");
  EXPECT_FALSE(out.success);
  EXPECT_TRUE(out.content.starts_with("Failed to fetch URL " + url + ": ")) << out.content;
}

// A password in the URL's user-info is never part of what a failed fetch says, whichever way it
// fails; the URL is shown without it.
TEST_F(WebFetchTest, UrlUserInfoIsNeverShown) {
  auto with_userinfo = [](const std::string& url) {
    return "http://user:sk-secret-pw@" + url.substr(std::string_view("http://").size());
  };
  std::string gone_url;
  {
    testing::LocalHttpServer gone;
    gone.start();
    gone_url = gone.url("/");
  }
  // The cases reach different errors: a bad status, a redirect to a refused scheme, too many
  // redirects and a failed connection.
  const std::string cases[] = {server_.url("/missing"), server_.url("/to-file"),
                               server_.url("/loop"), gone_url};
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    ToolOutput out = fetch(R"({"url": ")" + with_userinfo(url) + R"("})");
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.content.find("sk-secret-pw"), std::string::npos) << out.content;
    EXPECT_EQ(out.content.find("user:"), std::string::npos) << out.content;
    // The plain URL must still appear, so dropping the address from the message altogether would
    // not pass.
    EXPECT_NE(out.content.find(url), std::string::npos) << out.content;
  }
}

// Loopback, private, link-local, unique-local, carrier-grade NAT, multicast and unspecified
// addresses are refused before any connection, however the host is written, unless the context
// allows them. Those on 127.0.0.1 are fetched once allowed; the others are only ever refused,
// since a test reaches nothing beyond 127.0.0.1.
TEST_F(WebFetchTest, RefusesNonPublicAddressesInEverySpellingUnlessAllowed) {
  struct Case {
    std::string host;
    const char* address;  // as the refusal shows it
    const char* kind;
    bool served_here;  // the page server answers there once allowed
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", "loopback", true},
      {"2130706433", "127.0.0.1", "loopback", true},
      {"0x7f.1", "127.0.0.1", "loopback", true},
      {"127.1", "127.0.0.1", "loopback", true},
      {"0177.0.0.1", "127.0.0.1", "loopback", true},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1", "loopback", true},
      {"[::ffff:7f00:1]", "::ffff:127.0.0.1", "loopback", true},
      {"public-looking.example", "127.0.0.1", "loopback", true},  // resolved below
      {"[::1]", "::1", "loopback", false},
      {"10.1.2.3", "10.1.2.3", "private", false},
      {"172.16.0.9", "172.16.0.9", "private", false},
      {"0xc0a80001", "192.168.0.1", "private", false},
      {"169.254.169.254", "169.254.169.254", "link-local", false},
      {"[fe80::1]", "fe80::1", "link-local", false},
      {"[::ffff:169.254.169.254]", "::ffff:169.254.169.254", "link-local", false},
      {"[fd00::1]", "fd00::1", "unique-local", false},
      {"100.64.0.1", "100.64.0.1", "carrier-grade NAT", false},
      {"224.0.0.1", "224.0.0.1", "multicast", false},
      {"[ff02::1]", "ff02::1", "multicast", false},
      {"0.0.0.0", "0.0.0.0", "unspecified", false},
      {"0", "0.0.0.0", "unspecified", false},
      {"[::]", "::", "unspecified", false},
  };
  WebFetchTool tool({"public-looking.example:" + port() + ":127.0.0.1"});
  for (const Case& c : cases) {
    const std::string url = "http://" + c.host + ":" + port() + "/plain";
    const nlohmann::json args = {{"url", url}};
    auto refused =
        tool.execute(args, ToolContext::make(dir_.path()), platform::CancellationToken::none());
    ASSERT_TRUE(refused.ok()) << url;
    EXPECT_FALSE(refused->success) << url;
    // For a host name the refusal gives the name and then the address in parentheses, so the name
    // is checked as well; for literal addresses only the address part is.
    const std::string named = c.host == "public-looking.example" ? c.host + " (" : "";
    EXPECT_NE(refused->content.find("Refused to connect to " + named), std::string::npos)
        << refused->content;
    EXPECT_NE(refused->content.find(std::string("(") + c.address + "): it is a " + c.kind +
                                    " address; " + kPrivateAddressHint),
              std::string::npos)
        << url << ": " << refused->content;
    if (!c.served_here) continue;
    // The same tool and arguments are used again with only the context changed, so the context
    // alone decides between refusal and success.
    auto fetched = tool.execute(args, allowing(), platform::CancellationToken::none());
    ASSERT_TRUE(fetched.ok()) << url;
    EXPECT_TRUE(fetched->success) << url << ": " << fetched->content;
    EXPECT_EQ(fetched->content, "<b>not html</b>") << url;
  }
}

// The check is made again at every redirect: a page on an allowed address cannot send the tool
// on to a refused one. Here only 127.0.0.2 counts as private, so the page server on 127.0.0.1 is
// an allowed address.
TEST_F(WebFetchTest, ARedirectToARefusedAddressIsRefused) {
  auto& s = server_.server;
  const std::string target = "http://127.0.0.2:" + port() + "/plain";
  // The target is captured by value because the server keeps this handler until the fixture is
  // destroyed, after the local string is gone.
  s.Get("/away",
        [target](const httplib::Request&, httplib::Response& res) { res.set_redirect(target); });
  // Replaces the default check entirely. An empty optional lets the address through, and a
  // returned string is the kind named in the refusal.
  WebFetchTool tool({}, [](std::string_view address) -> std::optional<std::string> {
    if (address == "127.0.0.2") return "loopback";
    return std::nullopt;
  });
  const ToolContext strict = ToolContext::make(dir_.path());
  auto direct = tool.execute(nlohmann::json{{"url", server_.url("/hop")}}, strict,
                             platform::CancellationToken::none());
  ASSERT_TRUE(direct.ok());
  EXPECT_TRUE(direct->success) << direct->content;  // 127.0.0.1 and its own redirects pass
  auto away = tool.execute(nlohmann::json{{"url", server_.url("/away")}}, strict,
                           platform::CancellationToken::none());
  ASSERT_TRUE(away.ok());
  EXPECT_FALSE(away->success);
  EXPECT_NE(away->content.find("Refused to connect to 127.0.0.2 (127.0.0.2): it is a loopback "
                               "address"),
            std::string::npos)
      << away->content;
}

// TLS is checked against the system's trusted certificates: a server with a certificate of its
// own making is refused before anything is fetched.
TEST(WebFetch, AnUntrustedCertificateFailsTheFetch) {
  testing::LocalHttpsServer server;
  // Set by the handler, so it tells whether a request got through the handshake; an error message
  // alone would not show that.
  bool served = false;
  server.server->Get("/", [&served](const httplib::Request&, httplib::Response& res) {
    served = true;
    res.set_content("secret", "text/plain");
  });
  server.start();
  const std::string url = server.url("/");
  testing::TempDir dir;
  ToolContext ctx = ToolContext::make(dir.path());
  // Without this the address check would refuse first, and the certificate would not be tested.
  ctx.allow_private_addresses = true;  // served from 127.0.0.1
  auto out = WebFetchTool().execute(nlohmann::json{{"url", url}}, ctx,
                                    platform::CancellationToken::none());
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->success);
  EXPECT_TRUE(out->content.starts_with("Failed to fetch URL " + url + ": ")) << out->content;
  EXPECT_NE(out->content.find("certificate"), std::string::npos) << out->content;
  EXPECT_FALSE(served);
}

TEST(WebFetch, SchemaAndDescriptionAreExact) {
  WebFetchTool tool;
  EXPECT_EQ(tool.name(), "web_fetch");
  EXPECT_EQ(tool.description(),
            "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown "
            "conversion. 5MB response size limit. Configurable timeout (max 120 seconds).");
  // Compares the whole serialised schema, so a change to any wording, default or example in
  // parameters() must be repeated here. Keys come out in alphabetical order, which puts format and
  // timeout before url although parameters() lists url first.
  EXPECT_EQ(
      platform::json::dump(tool.parameters()),
      R"({"additionalProperties":false,"examples":[{"url":"https://example.com"},{"format":"text","timeout":15,"url":"https://example.com"}],"properties":{"format":{"description":"Optional. Output format. Default: markdown.","enum":["markdown","text","html"],"type":"string"},"timeout":{"description":"Optional. Timeout in seconds. Default: 30. Maximum: 120.","type":"integer"},"url":{"description":"Required. The URL to fetch content from. Must start with http:// or https://. Always provide this exact field name: 'url'.","type":"string"}},"required":["url"],"type":"object"})");
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
