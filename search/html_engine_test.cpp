/*
 * Tests the URL and selector helpers directly, then the engine template and the HTTP fetcher
 * against a local server. HitParser supplies the small parser the template needs, so a search runs
 * the whole way from query to results over a real connection. Handlers are registered before each
 * server starts, and the tests take its address from url() afterwards.
 */
#include "search/html_engine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/local_http_server.hpp"

namespace kelvra::search {
namespace {

// The cases cover a space as "%20" rather than "+", multi-byte characters encoded byte by byte,
// the unreserved marks, URL delimiters including "%" itself, and empty text.
TEST(PercentEncode, KeepsUnreservedAsciiAndEncodesEveryOtherByte) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"C++ tips", "C%2B%2B%20tips"},
      {"日本", "%E6%97%A5%E6%9C%AC"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"a&b=c/d?e#f%", "a%26b%3Dc%2Fd%3Fe%23f%25"},
      {"", ""},
  };
  // The input is added to the message because one loop checks all the cases.
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// The bad selector comes second, after a valid one, so the message must name the failing entry and
// not simply the first.
TEST(CompileSelectors, NamesTheSelectorThatDoesNotCompile) {
  auto ok = compile_selectors({".result", "a[href^=\"http\"]"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);
  auto bad = compile_selectors({".result", "div[["});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), SearchError::Kind::kParse);
  // Only the start is compared, since the rest is the toolkit's own diagnostic.
  EXPECT_TRUE(
      bad.error().display().starts_with("Failed to parse response: Invalid CSS selector "
                                        "'div[[': "))
      << bad.error().display();
}

// A small engine page: items of class "hit", each with a link and a snippet.
struct HitParser {
  // The .invalid domain is reserved and never resolves, so a test that forgot to pass its own
  // origin could not reach a real site.
  static constexpr const char* kDefaultOrigin = "https://hits.invalid";
  static EngineConfig default_config() {
    EngineConfig c;
    c.name = "Hits";
    c.shortcut = "hits";
    c.categories = {Category::kGeneral};
    return c;
  }
  std::string build_url(const SearchQuery& q, std::string_view origin) const {
    return std::string(origin) + "/find?q=" + percent_encode(q.query);
  }
  EngineResults parse(std::string_view html, std::string_view) const {
    // The order fixes the indexes used below: 0 is the item, 1 its link, 2 its snippet.
    auto selectors = compile_selectors({".hit", "a", ".snippet"});
    if (!selectors.ok()) return std::move(selectors).error();
    auto doc = parse_page(html);
    if (!doc.ok()) return std::move(doc).error();
    std::vector<SearchResult> out;
    for (const auto& item : doc->select((*selectors)[0])) {
      auto link = item.select_first((*selectors)[1]);
      // An item without a link has no address to offer and is left out, while a missing snippet
      // only leaves the content empty.
      if (!link) continue;
      auto snippet = item.select_first((*selectors)[2]);
      out.push_back(SearchResult::make(attribute_or_empty(*link, "href"), link->text(),
                                       snippet ? snippet->text() : ""));
    }
    return out;
  }
};

// Covers the path from build_url() through the download to parse(), with the handler recording
// what the server received.
TEST(HtmlEngine, FetchesTheBuiltUrlAndParsesThePageWhateverItsStatus) {
  testing::LocalHttpServer server;
  std::string seen_query;
  std::string seen_agent;
  server.server.Get("/find", [&](const httplib::Request& req, httplib::Response& res) {
    // The server decodes the parameter, so getting "C++ tips" back shows that the plus signs and
    // the space survived encoding.
    seen_query = req.get_param_value("q");
    seen_agent = req.get_header_value("User-Agent");
    res.status = 404;  // an error status does not stop the page from being read
    res.set_content(
        "<div class=hit><a href='https://x.org'>\n  Foo <b>bar</b>\n</a>"
        "<p class=snippet>Snip &amp; more</p></div>"
        "<div class=hit><a href='/rel'>Rel</a></div>",
        "text/html");
  });
  server.start();
  // The server's address replaces the default origin, which sends the request to the handler
  // above.
  HtmlEngine<HitParser> engine(server.url(""));
  EXPECT_EQ(engine.name(), "Hits");
  auto r = engine.search(SearchQuery::make("C++ tips"), platform::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(seen_query, "C++ tips");
  EXPECT_EQ(seen_agent, kBrowserUserAgent);
  ASSERT_EQ(r->size(), 2u);
  // The expected title has its line breaks and outer spaces gone and the bold text joined in; the
  // snippet has "&amp;" decoded.
  EXPECT_EQ((*r)[0], SearchResult::make("https://x.org", "Foo bar", "Snip & more"));
  // The relative link stays as written, because this parser ignores the origin, and the missing
  // snippet gives empty content.
  EXPECT_EQ((*r)[1], SearchResult::make("/rel", "Rel", ""));
}

// One request covers both behaviours: the redirect leads to the page with the broken bytes.
TEST(HttpFetcher, RepairsBrokenUtf8AndFollowsRedirects) {
  testing::LocalHttpServer server;
  server.server.Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
    // The literal is split before "cd" because a hexadecimal escape takes in every hex digit that
    // follows, so "\xC3cd" would be read as one escape.
    res.set_content(std::string("ab\xC4\xE3\xBA\xC3") + "cd", "text/html; charset=gbk");
  });
  server.server.Get(
      "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/gbk"); });
  server.start();
  HttpFetcher fetcher;
  auto page = fetcher.fetch(server.url("/moved"), platform::CancellationToken::none());
  ASSERT_TRUE(page.ok()) << page.error().display();
  // One replacement per maximal ill-formed piece: C4, then E3 BA (a cut-off start), then C3.
  EXPECT_EQ(*page, "ab\uFFFD\uFFFD\uFFFDcd");
}

TEST(HttpFetcher, FailsWithTheClientsDescription) {
  HttpFetcher fetcher;
  // A port nothing listens on: bind one, then let it go.
  std::string url;
  {
    testing::LocalHttpServer gone;
    gone.start();
    url = gone.url("/");
  }
  auto page = fetcher.fetch(url, platform::CancellationToken::none());
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().kind(), SearchError::Kind::kHttp);
  EXPECT_TRUE(page.error().display().starts_with("HTTP request failed: "))
      << page.error().display();
  // Something must follow the fixed prefix; the client's wording itself is left open.
  EXPECT_GT(page.error().display().size(), std::string("HTTP request failed: ").size());

  // Only http and https: another scheme is refused by the client itself.
  page = fetcher.fetch("file:///etc/passwd", platform::CancellationToken::none());
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().kind(), SearchError::Kind::kHttp);
}

TEST(HttpFetcher, RefusesAPageLargerThanItsLimit) {
  testing::LocalHttpServer server;
  server.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // One byte over the limit, the smallest body that must fail.
    res.set_content(std::string(kMaxPageBytes + 1, 'x'), "text/plain");
  });
  server.start();
  HttpFetcher fetcher;
  auto page = fetcher.fetch(server.url("/big"), platform::CancellationToken::none());
  ASSERT_FALSE(page.ok());
  // 8388608 is 8 << 20, the value of kMaxPageBytes, so changing that limit means changing this
  // text.
  EXPECT_EQ(page.error().display(),
            "HTTP request failed: response body is larger than 8388608 bytes");
}

}  // namespace
}  // namespace kelvra::search
