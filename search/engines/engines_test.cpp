/*
 * Checks the addresses, fixed settings and page reading of the engines. The scraping parsers are
 * called directly on pages held as string literals, with no fetch involved. Wikipedia's search
 * fetches and reads in one call, so its tests run it against a local HTTP server that plays back a
 * chosen answer. Most tests are tables of cases or compare a whole list of results, so order,
 * dropped items and duplicates are checked together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/engines/brave.hpp"
#include "search/engines/catalogue.hpp"
#include "search/engines/duckduckgo.hpp"
#include "search/engines/so360.hpp"
#include "search/engines/sogou.hpp"
#include "search/engines/wikipedia.hpp"
#include "testing/local_http_server.hpp"

namespace kelvra::search::engines {
namespace {

// The defaults are the first page, safe search off and no time range, so a case spells out just
// the settings it is about.
SearchQuery query(const char* text, uint32_t page = 1, SafeSearch safe = SafeSearch::kOff,
                  std::optional<TimeRange> range = std::nullopt) {
  SearchQuery q = SearchQuery::make(text);
  q.page = page;
  q.safesearch = safe;
  q.time_range = range;
  return q;
}

// Expected results go through SearchResult::make as the parsers' own do, so whatever make derives
// from its arguments is the same on both sides of the comparison.
SearchResult hit(std::string url, std::string title, std::string content) {
  return SearchResult::make(std::move(url), std::move(title), std::move(content));
}

// Each expected address is the complete string, so a parameter that is added, missing or out of
// order fails the case. This also pins what an engine leaves out: Brave ignores the time range,
// and Sogou ignores both strict safe search and the time range.
TEST(EngineUrls, CarryTheQueryAndOnlyTheParametersThatDifferFromTheDefaults) {
  const std::string o = "https://o";
  struct Case {
    std::string url;
    std::string expected;
  };
  // The paging rules differ between engines. Page 3 is "&s=60" for DuckDuckGo (two pages of 30),
  // "&offset=2" for Brave, "&pn=3" for 360 Search and "&sroffset=20" for Wikipedia (two pages of
  // 10). The cases with "C++" and Chinese text show that the query is percent-encoded byte by byte
  // as UTF-8.
  const Case cases[] = {
      {DuckDuckGoParser().build_url(query("weather today"), o), o + "/html/?q=weather%20today"},
      {DuckDuckGoParser().build_url(
           query("weather today", 2, SafeSearch::kStrict, TimeRange::kWeek), o),
       o + "/html/?q=weather%20today&s=30&kp=1&df=w"},
      {DuckDuckGoParser().build_url(query("x", 3, SafeSearch::kModerate, TimeRange::kDay), o),
       o + "/html/?q=x&s=60&kp=-1&df=d"},
      {DuckDuckGoParser().build_url(query("x", 1, SafeSearch::kOff, TimeRange::kMonth), o),
       o + "/html/?q=x&df=m"},
      {DuckDuckGoParser().build_url(query("x", 1, SafeSearch::kOff, TimeRange::kYear), o),
       o + "/html/?q=x&df=y"},
      {BraveParser().build_url(query("weather today", 3, SafeSearch::kModerate, TimeRange::kYear),
                               o),
       o + "/search?q=weather%20today&offset=2&safesearch=moderate"},
      {BraveParser().build_url(query("C++", 1, SafeSearch::kStrict), o),
       o + "/search?q=C%2B%2B&safesearch=strict"},
      {SogouParser().build_url(query("天气", 1, SafeSearch::kStrict, TimeRange::kDay), o),
       o + "/web?query=%E5%A4%A9%E6%B0%94"},
      {SogouParser().build_url(query("天气", 2), o), o + "/web?query=%E5%A4%A9%E6%B0%94&page=2"},
      {So360Parser().build_url(query("weather today", 3), o), o + "/s?q=weather%20today&pn=3"},
      {So360Parser().build_url(query("a", 1, SafeSearch::kStrict), o), o + "/s?q=a"},
      {Wikipedia(o).build_url(query("new york")),
       o + "/w/api.php?action=query&list=search&srsearch=new%20york&format=json&srlimit=10"},
      {Wikipedia(o).build_url(query("new york", 3)),
       o + "/w/api.php?action=query&list=search&srsearch=new%20york&format=json&srlimit=10"
           "&sroffset=20"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.url, c.expected);
  // Public services unless told otherwise.
  EXPECT_EQ(DuckDuckGoParser().build_url(query("x"), DuckDuckGoParser::kDefaultOrigin),
            "https://html.duckduckgo.com/html/?q=x");
  // With a start position of 0, rfind can match at the very beginning only, which makes this a
  // prefix test.
  EXPECT_EQ(Wikipedia().build_url(query("x")).rfind("https://en.wikipedia.org/w/api.php?", 0), 0u);
}

// Goes through make_engine rather than the parsers' default_config, so the name lookup and the
// settings the finished engine reports are tested together.
TEST(EngineConfigs, AreFixedPerEngine) {
  const EngineOrigins o = EngineOrigins::public_services();
  struct Case {
    const char* name;
    const char* engine_name;
    const char* shortcut;
    double weight;
    bool paging;
    bool safesearch;
  };
  // "360" and "so360" must lead to equal settings, including the shortcut "360". Wikipedia is the
  // one engine here with a weight other than 1.0 and without paging, although its address does
  // take a page offset.
  const Case cases[] = {
      {"ddg", "DuckDuckGo", "ddg", 1.0, true, true},
      {"brave", "Brave", "brave", 1.0, true, true},
      {"sogou", "Sogou", "sogou", 1.0, true, false},
      {"360", "360 Search", "360", 1.0, true, false},
      {"so360", "360 Search", "360", 1.0, true, false},
      {"wiki", "Wikipedia", "wiki", 1.2, false, false},
  };
  for (const Case& c : cases) {
    auto engine = make_engine(c.name, o);
    // Fatal on purpose: the next line dereferences the engine, and the streamed name tells which
    // case failed.
    ASSERT_NE(engine, nullptr) << c.name;
    const EngineConfig& cfg = engine->config();
    EXPECT_EQ(cfg.name, c.engine_name);
    EXPECT_EQ(cfg.shortcut, c.shortcut);
    EXPECT_DOUBLE_EQ(cfg.weight, c.weight);
    EXPECT_EQ(cfg.paging, c.paging);
    EXPECT_EQ(cfg.safesearch, c.safesearch);
    EXPECT_EQ(cfg.timeout, 5u);
    EXPECT_TRUE(cfg.enabled);
    EXPECT_EQ(cfg.categories, std::vector<Category>{Category::kGeneral});
  }
  // Names match in exact case, and an empty name is unknown like any other.
  EXPECT_EQ(make_engine("DDG", o), nullptr);
  EXPECT_EQ(make_engine("", o), nullptr);
  // This compares the pointers. Both temporaries live until the end of the statement, so the
  // second engine cannot reuse the first one's address and look equal by chance.
  EXPECT_NE(make_engine("ddg", o), make_engine("ddg", o));  // a new engine every time
}

// Nine items go in and six results come out. The items without a title link, with a blank title
// and without an href are dropped, while the relative link and the repeated address stay.
TEST(DuckDuckGo, ReadsResultsAndUnwrapsRedirectLinks) {
  // The "&amp;" in these links is HTML encoding, which is gone by the time result_link_target sees
  // the href. The target is therefore cut at a plain "&", just before "rut=".
  const std::string page = R"(<html><body><div id="links">
<div class="result results_links web-result">
  <h2 class="result__title"><a class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fwww.rust-lang.org%2Flearn&amp;rut=abc">Learn <b>Rust</b></a></h2>
  <a class="result__snippet" href="#">The <b>Rust</b> book and more.</a>
</div>
<div class="result"><h2 class="result__title"><a href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fex.org%2Fs%3Fa%3D1%26b%3D2&amp;rut=x">Query kept</a></h2></div>
<div class="result"><h2 class="result__title"><a href="//duckduckgo.com/l/?uddg=%FF%FE&amp;rut=x">Not UTF-8</a></h2></div>
<div class="result"><h2 class="result__title"><a href="https://direct.org/">Direct</a></h2><div class="result__snippet">  spaced
 out  </div></div>
<div class="result"><h2 class="result__title"><a href="/relative">Relative</a></h2></div>
<div class="result"><p>no title link</p></div>
<div class="result"><h2 class="result__title"><a href="https://blank.org">   </a></h2></div>
<div class="result"><h2 class="result__title"><a>No href</a></h2></div>
<div class="result"><h2 class="result__title"><a href="https://direct.org/">Direct</a></h2></div>
</div></body></html>)";
  // The origin can be empty because this parser does not use it.
  auto r = DuckDuckGoParser().parse(page, "");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The target "%FF%FE" does not decode to UTF-8, so its link comes back whole, "rut" parameter
  // included. The spaced snippet shows that white space is trimmed at both ends of a text but kept
  // inside it.
  const std::vector<SearchResult> expected = {
      hit("https://www.rust-lang.org/learn", "Learn Rust", "The Rust book and more."),
      hit("https://ex.org/s?a=1&b=2", "Query kept", ""),
      hit("//duckduckgo.com/l/?uddg=%FF%FE&rut=x", "Not UTF-8", ""),
      hit("https://direct.org/", "Direct", "spaced\n out"),
      hit("/relative", "Relative", ""),
      hit("https://direct.org/", "Direct", ""),  // duplicates stay; merging comes later
  };
  EXPECT_EQ(*r, expected);
}

TEST(DuckDuckGo, RedirectTargetsAndPercentDecoding) {
  struct Case {
    const char* href;
    const char* url;
  };
  const Case cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.org%2F&rut=1", "https://a.org/"},
      // The redirect link's own "&" ends the target; an encoded one belongs to it.
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.org%2F%3Fx%3D1%26y%3D2&rut=1",
       "https://a.org/?x=1&y=2"},
      {"//duckduckgo.com/l/?uddg=https%3a%2f%2fa.org%2fa+b%2", "https://a.org/a+b%2"},
      {"//duckduckgo.com/l/?uddg=//duckduckgo.com/l/?uddg=https%3A%2F%2Fb.org", "https://b.org"},
      {"//duckduckgo.com/l/?kh=1&uddg=x", "//duckduckgo.com/l/?kh=1"},
      {"https://duckduckgo.com/l/?uddg=x", "https://duckduckgo.com/l/?uddg=x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(result_link_target(c.href), c.url) << c.href;
}

// Of the six snippets, the video one is not matched by the item selector, and two web ones are
// skipped: one has no title element, the other has no absolute link. The first snippet has a
// relative link ahead of its real one, which must not be taken as the address.
TEST(Brave, ReadsWebSnippetsWithAbsoluteLinks) {
  const std::string page = R"(<main id="results">
<div class="snippet" data-type="web" data-pos="1">
  <a href="/settings">settings</a>
  <a href="https://www.rust-lang.org/" class="h"><div class="title search-snippet-title">Rust Programming Language</div></a>
  <div class="generic-snippet"><div class="content">A language empowering everyone.</div></div>
</div>
<div class="snippet" data-type="video"><a href="https://v.org"><div class="search-snippet-title">A video</div></a></div>
<div class="snippet" data-type="web"><a href="https://no-title.org">x</a></div>
<div class="snippet" data-type="web"><div class="search-snippet-title">Only relative</div><a href="/local">l</a></div>
<div class="snippet" data-type="web"><a href="http://plain.org/page"><span class="search-snippet-title">Plain</span></a>
  <p class="snippet-description">Described.</p></div>
<div class="snippet" data-type="web"><a href="https://bare.org"><span class="search-snippet-title">Bare</span></a></div>
</main>)";
  auto r = BraveParser().parse(page, "");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The two described results cover both alternatives of the snippet selector. "Bare" has neither
  // and is kept with empty content.
  const std::vector<SearchResult> expected = {
      hit("https://www.rust-lang.org/", "Rust Programming Language",
          "A language empowering everyone."),
      hit("http://plain.org/page", "Plain", "Described."),
      hit("https://bare.org", "Bare", ""),
  };
  EXPECT_EQ(*r, expected);
}

// The items cover both containers (vrwrap and rb), the title link under an h3 or under vr-title,
// and the three snippet classes. The last three items are dropped: no link, a blank title, no
// href.
TEST(Sogou, ReadsBothItemKindsAndCompletesRelativeLinks) {
  const std::string page = R"(<div class="results">
<div class="vrwrap"><h3 class="vr-title"><a href="/link?url=abc&amp;x=1">天气 预报</a></h3>
  <div class="str-text">今天 晴</div></div>
<div class="rb"><div class="vr-title"><a href="https://abs.cn/">Absolute</a></div><p class="str_info">info</p></div>
<div class="rb"><h3><a href="//cdn.cn/x">Protocol relative</a></h3><span class="space-txt">space</span></div>
<div class="vrwrap"><p>no link</p></div>
<div class="vrwrap"><h3><a href="/x"> </a></h3></div>
<div class="vrwrap"><h3><a>no href</a></h3></div>
</div>)";
  // Here the origin matters: it completes "/link?url=abc&x=1" and supplies the scheme for
  // "//cdn.cn/x".
  auto r = SogouParser().parse(page, "https://www.sogou.com");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const std::vector<SearchResult> expected = {
      hit("https://www.sogou.com/link?url=abc&x=1", "天气 预报", "今天 晴"),
      hit("https://abs.cn/", "Absolute", "info"),
      hit("https://cdn.cn/x", "Protocol relative", "space"),
  };
  EXPECT_EQ(*r, expected);
  // A scheme-relative link takes the scheme of the page it is on.
  auto plain = SogouParser().parse(page, "http://127.0.0.1:8080");
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  // Stops the test before the index below could run past the end of a shorter list.
  ASSERT_EQ(plain->size(), 3u);
  EXPECT_EQ((*plain)[2].url, "http://cdn.cn/x");
}

// The item with an empty data-mdurl yields nothing, although its href is usable: the empty value
// wins and an item without an address is dropped. A missing attribute, in contrast, falls back to
// href, as in "Href only". Relative addresses are not completed for this engine.
TEST(So360, PrefersTheDataMdurlAttributeEvenWhenEmpty) {
  const std::string page = R"(<ul class="result">
<li class="res-list"><h3 class="res-title"><a href="https://www.so.com/link?m=1" data-mdurl="https://real.cn/a">Real</a></h3>
  <p class="res-desc">desc</p></li>
<li class="res-list"><h3><a href="https://fallback.cn/" data-mdurl="">Empty mdurl</a></h3></li>
<li class="res-list"><h3><a href="https://href.cn/">Href only</a></h3><div class="res-rich">rich</div></li>
<li class="res-list"><h3><a href="/rel">Relative kept</a></h3></li>
<li class="res-list"><p>no title</p></li>
</ul>)";
  auto r = So360Parser().parse(page, "");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const std::vector<SearchResult> expected = {
      hit("https://real.cn/a", "Real", "desc"),
      hit("https://href.cn/", "Href only", "rich"),
      hit("/rel", "Relative kept", ""),
  };
  EXPECT_EQ(*r, expected);
}

// A page that is not the engine's result page (a captcha, a changed layout, an error page) is
// the engine's failure, not an empty answer, and nothing is made of its unrelated links.
TEST(HtmlEngines, APageWithoutResultMarkupIsAParseFailure) {
  // The page holds a link with text and an absolute address, so a parser that looked for links
  // outside its result items would find something to return.
  const std::string captcha =
      "<html><body><form action='/captcha'><a href='https://help.example/'>Why am I seeing "
      "this?</a></form></body></html>";
  // An empty page is held to the same rule as the captcha: it has no items, so it fails as well.
  const EngineResults outcomes[] = {
      DuckDuckGoParser().parse(captcha, ""), BraveParser().parse(captcha, ""),
      SogouParser().parse(captcha, "https://s"), So360Parser().parse(captcha, ""),
      DuckDuckGoParser().parse("", "")};
  for (const EngineResults& r : outcomes) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SearchError::Kind::kParse);
  }
}

// The cases fix how stray brackets are treated. A ">" outside a tag is dropped, so "a > b" keeps
// its two spaces, and a "<" that is never closed swallows the rest of the text. Entities are not
// decoded.
TEST(StripHtmlTags, DropsTagsAndKeepsEverythingElse) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"The <b>cat</b> sat", "The cat sat"},
      {"a > b", "a  b"},
      {"x < y and more", "x "},
      {"&quot;quoted&quot;", "&quot;quoted&quot;"},
      {"<span class=\"searchmatch\">New</span> York", "New York"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_html_tags(c.in), c.out) << c.in;
}

// Serves one programmable answer at Wikipedia's API path and records the search text and offset of
// the last request, so a test can check both what was asked and what was made of the reply.
class WikipediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads answer_ and status_ when a request arrives, not when it is registered, so
    // one running server can give a different answer for each call of ask.
    server_.server.Get("/w/api.php", [this](const httplib::Request& req, httplib::Response& res) {
      srsearch_ = req.get_param_value("srsearch");
      sroffset_ = req.get_param_value("sroffset");
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    server_.start();
  }
  // Sets the answer before the request goes out. The search has returned by the time ask does, so
  // the recorded parameters can then be read.
  EngineResults ask(std::string answer, int status = 200, uint32_t page = 1) {
    answer_ = std::move(answer);
    status_ = status;
    return Wikipedia(server_.url(""))
        .search(query("new york", page), platform::CancellationToken::none());
  }

  testing::LocalHttpServer server_;
  std::string answer_;
  int status_ = 200;
  std::string srsearch_;
  std::string sroffset_;
};

// The answer is sent with status 500 and is still read, which shows that a well-formed body counts
// whatever the status.
TEST_F(WikipediaTest, MapsHitsToArticles) {
  auto r = ask(R"({"batchcomplete":"","query":{"searchinfo":{"totalhits":2},"search":[
      {"ns":0,"title":"New York City","pageid":645042,"snippet":"<span class=\"searchmatch\">New</span> <span class=\"searchmatch\">York</span> is big &amp; busy"},
      {"title":"C#","pageid":1,"snippet":""},
      {"title":"100% Why? #1","pageid":2,"snippet":"x"}]}})",
               /*status=*/500, /*page=*/2);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The server sees the decoded query, so this is the text with its space, not "new%20york". Page
  // 2 skips the first 10 hits.
  EXPECT_EQ(srsearch_, "new york");
  EXPECT_EQ(sroffset_, "10");
  const std::string base = server_.url("/wiki/");
  // Article addresses are built from the title on the engine's own origin: spaces become
  // underscores and the rest is percent-encoded, so "100% Why? #1" ends in "100%25_Why%3F_%231".
  // Snippets lose their tags but keep "&amp;" as it is.
  const std::vector<SearchResult> expected = {
      hit(base + "New_York_City", "New York City", "New York is big &amp; busy"),
      hit(base + "C%23", "C#", ""),
      hit(base + "100%25_Why%3F_%231", "100% Why? #1", "x"),
  };
  EXPECT_EQ(*r, expected);
}

TEST_F(WikipediaTest, AnAnswerWithoutQueryHasNoHitsAndAMalformedOneFails) {
  // A missing or null "query" means no hits, and unknown fields are ignored.
  for (const char* empty : {"{}", R"({"query":null})", R"({"batchcomplete":"","x":[1]})"}) {
    auto r = ask(empty);
    ASSERT_TRUE(r.ok()) << empty;
    EXPECT_TRUE(r->empty());
  }
  // Once "query" is there, its content is strict: "search" must be present and a list, "title" a
  // string, "pageid" present and a whole number that is not negative. The last two bodies are not
  // JSON and not an object at the top.
  for (const char* bad :
       {R"({"query":{"searchinfo":{}}})", R"({"query":{"search":[{"title":"A","snippet":""}]}})",
        R"({"query":{"search":[{"title":"A","snippet":"","pageid":-1}]}})",
        R"({"query":{"search":[{"title":"A","snippet":"","pageid":1.5}]}})",
        R"({"query":{"search":[{"title":5,"snippet":"","pageid":1}]}})",
        R"({"query":{"search":{}}})", "<html>Service unavailable</html>", "[]"}) {
    auto r = ask(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // A malformed answer counts as kHttp here, unlike the scraping engines, which report an
    // unreadable page as kParse.
    EXPECT_EQ(r.error().kind(), SearchError::Kind::kHttp) << bad;
    EXPECT_TRUE(r.error().display().starts_with("HTTP request failed: ")) << bad;
  }
}

}  // namespace
}  // namespace kelvra::search::engines
