/*
 * Runs the web search tool end to end against a local HTTP server, so that fetching, parsing,
 * merging and formatting are checked together through the text or JSON that comes out. The
 * fixture's handlers serve one fixed page per engine and count the requests under a mutex, which
 * lets a test prove that an engine was asked, or was not. Most tests go through the shared tool
 * and context. Those about time-outs, unreachable engines and refused addresses call execute
 * themselves, because they need another clock, origin or context. Captured log records stand in
 * for whatever the output does not show.
 */
#include "core/tools/web/web_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/config/sections.hpp"
#include "core/tools/builtin/web_fetch.hpp"
#include "platform/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "testing/handler_gate.hpp"
#include "testing/local_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::web {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "kelvra_code_core::tools::web_search";

// One local server playing all five engines, each at its own path, with pages written to each
// engine's markup.
class WebSearchTest : public ::testing::Test {
 protected:
  // The handlers must be in place before the server starts, and the origin is read only after
  // start(). The handlers may still call server_.url() in their bodies, since these run when a
  // request arrives.
  void SetUp() override {
    auto& s = server_.server;
    // Two results: the first sits behind a redirect link whose uddg parameter holds the real
    // address, the second points at the article that the Wikipedia handler also answers. This
    // overlap is what gives the merge something to join.
    s.Get("/html/", [this](const httplib::Request& req, httplib::Response& res) {
      count("ddg", req.get_param_value("q"));
      res.set_content(
          "<div class='result'><h2 class='result__title'><a href='//duckduckgo.com/l/?uddg=" +
              encoded("https://a.org/") +
              "&amp;rut=1'>A site</a></h2><a class='result__snippet'>About A</a></div>"
              "<div class='result'><h2 class='result__title'><a href='" +
              server_.url("/wiki/Rust_lang/") +
              "'>Rust</a></h2><a class='result__snippet'>Short</a></div>",
          "text/html");
    });
    // The answer holds a title and no address. The merged entry in the tests shows this title and
    // snippet, together with the address that has the trailing slash, as the DuckDuckGo page
    // writes it.
    s.Get("/w/api.php", [this](const httplib::Request&, httplib::Response& res) {
      count("wiki");
      res.set_content(
          R"({"query":{"search":[{"title":"Rust lang","pageid":7,"snippet":"The <b>Rust</b> language"}]}})",
          "application/json");
    });
    // The hit is counted before the gate is waited on, so a test can see that the request has
    // arrived while its answer is still held back.
    s.Get("/search", [this](const httplib::Request&, httplib::Response& res) {
      count("brave");
      if (slow_brave_) gate_.wait();
      res.set_content(
          "<div class='snippet' data-type='web'><a href='https://brave-only.org/'>"
          "<div class='search-snippet-title'>Brave only</div></a></div>",
          "text/html");
    });
    // A page without a single result item, which the tool has to report as a parse failure and not
    // as an empty result list.
    s.Get("/web", [this](const httplib::Request&, httplib::Response& res) {
      count("sogou");
      res.set_content("<html><body><form id='captcha'>Please verify</form></body></html>",
                      "text/html");
    });
    // This result has no snippet, so its text form shows an indented but otherwise blank line
    // where the description would stand.
    s.Get("/s", [this](const httplib::Request&, httplib::Response& res) {
      count("360");
      res.set_content("<li class='res-list'><h3><a href='https://so.cn/'>So</a></h3></li>",
                      "text/html");
    });
    server_.start();
    const std::string origin = server_.url("");
    // The five origins are the same server; the request path alone decides which engine is being
    // played.
    tool_ = std::make_unique<WebSearchTool>(
        search::engines::EngineOrigins{origin, origin, origin, origin, origin});
    ctx_ = ToolContext::make(dir_.path());
    ctx_.allow_private_addresses = true;  // the engines are served from 127.0.0.1
  }
  // Lets a Brave handler that is still held at the gate return before the server member is
  // destroyed. Without it, a test that ends early could leave a server thread waiting.
  void TearDown() override { gate_.open(); }

  static std::string encoded(const std::string& url) {
    std::string out;
    for (char c : url) {
      if (c == ':') {
        out += "%3A";
      } else if (c == '/') {
        out += "%2F";
      } else {
        out += c;
      }
    }
    return out;
  }
  // Handlers run on the server's threads, several at once.
  void count(const std::string& engine, std::optional<std::string> query = std::nullopt) {
    std::lock_guard lock(mu_);
    ++hits_[engine];
    // Keeps the latest query only. The DuckDuckGo handler is the one that passes it, so query()
    // stays empty in a test that never asks that engine.
    if (query) query_ = std::move(*query);
  }
  // Indexing the map adds a zero for an engine that was never asked, so the answer is 0 and not an
  // exception.
  int hits(const std::string& engine) {
    std::lock_guard lock(mu_);
    return hits_[engine];
  }
  std::string query() {
    std::lock_guard lock(mu_);
    return query_;
  }

  // Runs the fixture's tool and checks what holds for each call made through it: a result value
  // even when the arguments are refused, and no metadata. A refusal therefore shows in the
  // output's success flag.
  ToolOutput run(const std::string& args) {
    auto out =
        tool_->execute(nlohmann::json::parse(args), ctx_, platform::CancellationToken::none());
    EXPECT_TRUE(out.ok());
    EXPECT_FALSE(out.ok() && out->metadata.has_value());
    return out.ok() ? *out : ToolOutput::error("<error value>");
  }

  // The text output with the elapsed milliseconds of its header taken out.
  static std::string without_time(const std::string& text) {
    // Works backwards from the end of the header: in "(2 results, 12ms):" the last ", " before
    // "ms" marks where the number starts, giving "(2 results, <t>ms):". A comma inside the query
    // is earlier in the text and does no harm. Text without such a header comes back unchanged.
    const size_t ms = text.find("ms):\n\n");
    const size_t open = text.rfind(", ", ms);
    if (ms == std::string::npos || open == std::string::npos) return text;
    return text.substr(0, open + 2) + "<t>" + text.substr(ms);
  }

  testing::TempDir dir_;
  testing::HandlerGate gate_;
  // Atomic because the test thread sets it while a server thread may read it.
  std::atomic<bool> slow_brave_{false};
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::string query_;
  // Declared after the gate, the mutex and the counters on purpose: members are destroyed in
  // reverse order, so the server goes first, while everything its handlers touch still exists.
  testing::LocalHttpServer server_;
  std::unique_ptr<WebSearchTool> tool_;
  ToolContext ctx_;
};

TEST_F(WebSearchTest, WritesMergedRankedResultsAsText) {
  ToolOutput out = run(R"({"query": "rust lang"})");  // ddg,wiki by default
  ASSERT_TRUE(out.success) << out.content;
  // The space has survived the trip through the URL's encoding.
  EXPECT_EQ(query(), "rust lang");
  // The Rust article, found by both (DuckDuckGo 2nd, Wikipedia 1st): 1.0 x 1.2 x 2 x (1/2 + 1).
  EXPECT_EQ(without_time(out.content),
            "Search results for \"rust lang\" (2 results, <t>ms):\n\n"
            "1. Rust lang\n   URL: " +
                server_.url("/wiki/Rust_lang/") +
                "\n   The Rust language\n   (via DuckDuckGo, Wikipedia)\n\n"
                "2. A site\n   URL: https://a.org/\n   About A\n   (via DuckDuckGo)\n\n");
}

// Compares the whole text, so key order, indentation and number format all count. The score is the
// double product 2.4 x 1.5, which comes out as 3.5999999999999996 and not 3.6. A limit of 500,
// above the maximum of 50, is accepted and not refused.
TEST_F(WebSearchTest, WritesJsonWithSortedKeysAndFloatScores) {
  ToolOutput out = run(R"({"query": "rust lang", "format": "json", "limit": 500})");
  ASSERT_TRUE(out.success) << out.content;
  EXPECT_EQ(out.content, R"([
  {
    "content": "The Rust language",
    "engines": [
      "DuckDuckGo",
      "Wikipedia"
    ],
    "score": 3.5999999999999996,
    "title": "Rust lang",
    "url": ")" + server_.url("/wiki/Rust_lang/") +
                             R"("
  },
  {
    "content": "About A",
    "engines": [
      "DuckDuckGo"
    ],
    "score": 1.0,
    "title": "A site",
    "url": "https://a.org/"
  }
])");
  // One engine asked twice: every result has one engine name and two positions.
  out = run(R"({"query": "q", "engines": "ddg,ddg", "format": "json", "limit": 1})");
  auto list = nlohmann::json::parse(out.content);
  ASSERT_EQ(list.size(), 1u);
  // The first result stands at position 1 in both lists: 1/1 + 1/1 = 2, with no bonus for a second
  // engine since the name is the same. The Rust article gets 1/2 + 1/2 = 1 and is cut off by the
  // limit.
  EXPECT_EQ(list[0]["score"], 2.0);
  EXPECT_EQ(list[0]["engines"], nlohmann::json::array({"DuckDuckGo"}));
}

TEST_F(WebSearchTest, LimitsAndFormats) {
  const std::string none = "No results found for query: \"rust lang\"";
  // Zero is taken at its word and not replaced by the default. The answer is the plain sentence
  // even when JSON was asked for, so a reader of the JSON form must expect it.
  EXPECT_EQ(run(R"({"query": "rust lang", "limit": 0})").content, none);
  EXPECT_EQ(run(R"({"query": "rust lang", "limit": 0, "format": "json"})").content, none);
  // An unknown format falls back to text. The header has no singular form, hence "1 results".
  ToolOutput one = run(R"({"query": "rust lang", "limit": 1, "format": "xml"})");
  EXPECT_TRUE(one.content.starts_with("Search results for \"rust lang\" (1 results, "))
      << one.content;
  EXPECT_EQ(one.content.find("2. "), std::string::npos);
  ToolOutput by_string = run(R"({"query": "rust lang", "limit": "1"})");  // counts as absent
  // With the string ignored, the default limit of 10 applies and the second result appears again.
  EXPECT_NE(by_string.content.find("2. A site"), std::string::npos);
}

TEST_F(WebSearchTest, ReportsFailingAndSlowEnginesAfterTheResults) {
  slow_brave_ = true;
  // The engines' time-outs run on a clock the test moves: Brave's 5 seconds pass once the other
  // two have answered, while Brave's call is still under way.
  const auto clock = std::make_shared<platform::ManualClock>();
  const std::string origin = server_.url("");
  // A second tool is needed because the fixture's own runs on the steady clock.
  WebSearchTool tool(search::engines::EngineOrigins{origin, origin, origin, origin, origin}, clock);
  platform::LogCapture logs;
  // Written by the search thread and read only after join(), so it needs no lock.
  std::optional<platform::Result<ToolOutput>> result;
  std::thread call([&] {
    result = tool.execute(nlohmann::json::parse(R"({"query": "x", "engines": "sogou,360,brave"})"),
                          ctx_, platform::CancellationToken::none());
  });
  auto logged = [&](std::string_view text) {
    for (const auto& r : logs.records()) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // This bound runs in real time, unlike the engines' time-outs, and ends the wait if an engine
  // never answers.
  const auto deadline = platform::deadline_after(20s);
  // All three conditions must hold before the clock moves. Advancing earlier could time out Sogou
  // or 360 as well, or pass the 5 seconds before Brave's request has reached the server.
  while (!(logged("Engine Sogou failed") && logged("Engine 360 Search returned 1 results") &&
           hits("brave") == 1)) {
    ASSERT_FALSE(platform::deadline_passed(deadline)) << "the engines never answered";
    std::this_thread::sleep_for(1ms);
  }
  // No time has passed on the manual clock yet, so however long the loop above took, Brave cannot
  // have timed out.
  EXPECT_FALSE(logged("Engine Brave timed out"));
  clock->advance(5s);
  call.join();
  ASSERT_TRUE(result && result->ok());
  const ToolOutput& out = **result;
  ASSERT_TRUE(out.success) << out.content;
  EXPECT_TRUE(logged("Engine Brave timed out"));
  // The time the header gives is the search's time on its clock: Brave's time-out.
  EXPECT_TRUE(out.content.starts_with("Search results for \"x\" (1 results, 5000ms):\n\n"))
      << out.content;
  // The errors follow the results and keep the order in which the engines were named: Sogou before
  // Brave, with 360 left out because it answered.
  EXPECT_TRUE(out.content.ends_with(
      "1. So\n   URL: https://so.cn/\n   \n   (via 360 Search)\n\n"
      "\nEngine errors:\n"
      "  - Sogou: Failed to parse response: no result items in the page (not a result page of "
      "this engine)\n"
      "  - Brave: timed out\n"))
      << out.content;
}

TEST_F(WebSearchTest, UnreachableEnginesAreEachReported) {
  std::string origin;
  {
    // Starting a server and letting it go out of scope yields an origin with a real port on which
    // nothing listens any more.
    testing::LocalHttpServer gone;
    gone.start();
    origin = gone.url("");
  }
  WebSearchTool offline(search::engines::EngineOrigins{origin, origin, origin, origin, origin});
  const auto start = platform::Clock::now();
  auto out = offline.execute(
      nlohmann::json::parse(R"({"query": "x", "engines": "ddg,brave,sogou,360,wiki"})"), ctx_,
      platform::CancellationToken::none());
  // Stays below the default time-out of 10 seconds, so the failures must come from refused
  // connections and not from waiting.
  EXPECT_LT(platform::Clock::now() - start, 8s);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->success);
  EXPECT_TRUE(out->content.starts_with("No results found for query: \"x\"\nEngine errors:\n"))
      << out->content;
  // Each search starts after the line found before it, which makes the loop check the order of the
  // errors as well as their presence. If a line is missing, the position stays put and the
  // remaining names are still checked.
  size_t at = 0;
  for (const char* name : {"DuckDuckGo", "Brave", "Sogou", "360 Search", "Wikipedia"}) {
    const std::string line = std::string("  - ") + name + ": HTTP request failed: ";
    size_t found = out->content.find(line, at);
    EXPECT_NE(found, std::string::npos) << name << "\n" << out->content;
    if (found != std::string::npos) at = found + line.size();
  }
}

// The engines' pages are fetched only from public addresses unless the context allows private
// ones, as web_fetch's are: a configured origin on 127.0.0.1 is refused without a request.
TEST_F(WebSearchTest, EnginesOnPrivateAddressesAreRefusedUnlessAllowed) {
  // A fresh context leaves the permission at its default, while the tool and its origins are those
  // of the other tests. Only the context can therefore cause the refusal. run() is not used, as it
  // would pass the permissive one.
  ToolContext strict = ToolContext::make(dir_.path());
  auto out = tool_->execute(nlohmann::json::parse(R"({"query": "x", "engines": "ddg,wiki"})"),
                            strict, platform::CancellationToken::none());
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->content.starts_with("No results found for query: \"x\"\nEngine errors:\n"))
      << out->content;
  for (const char* name : {"DuckDuckGo", "Wikipedia"}) {
    const std::string line = std::string("  - ") + name +
                             ": HTTP request failed: Refused to connect to 127.0.0.1 (127.0.0.1): "
                             "it is a loopback address; " +
                             builtin::kPrivateAddressHint;
    EXPECT_NE(out->content.find(line), std::string::npos) << name << "\n" << out->content;
  }
  // The address is refused before any request goes out, not after the page was fetched.
  EXPECT_EQ(hits("ddg") + hits("wiki"), 0);
}

TEST_F(WebSearchTest, RefusesBadArgumentsAndUnknownEngines) {
  platform::LogCapture logs;
  struct Case {
    const char* args;
    const char* message;
  };
  // A query of the wrong type is treated as missing, while a blank one has a message of its own.
  // Engine names are case-sensitive: "DDG" is unknown although "ddg" exists, and the message
  // repeats the argument as given.
  const Case cases[] = {
      {"{}", "query parameter is required"},
      {R"({"query": 5})", "query parameter is required"},
      {R"({"query": "  "})", "query must not be empty"},
      {R"({"query": "x", "engines": "DDG"})", "No valid engines found in: DDG"},
      {R"({"query": "x", "engines": ""})", "No valid engines found in: "},
  };
  for (const Case& c : cases) {
    ToolOutput out = run(c.args);
    EXPECT_FALSE(out.success) << c.args;
    EXPECT_EQ(out.content, c.message) << c.args;
  }
  EXPECT_EQ(logs.records_with_message("Unknown or unavailable search engine: DDG").size(), 1u);

  // Pieces are trimmed; the empty one is only worth a warning.
  logs.clear();
  ToolOutput out = run(R"({"query": "x", "engines": "ddg, wiki ,,brave"})");
  EXPECT_TRUE(out.success) << out.content;
  // Exactly one hit also shows that the refused calls above never reached an engine.
  EXPECT_EQ(hits("ddg"), 1);
  EXPECT_EQ(hits("wiki"), 1);
  EXPECT_EQ(hits("brave"), 1);
  EXPECT_EQ(logs.records_with_message("Unknown or unavailable search engine: ").size(), 1u);
}

TEST_F(WebSearchTest, TheSearchSettingsGiveDefaultsAndSwitchEnginesOff) {
  platform::LogCapture logs;
  auto config = std::make_shared<config::SearchConfig>();
  // One engine switched off and one entry left at its defaults, which count as enabled.
  config->engine["ddg"].enabled = false;
  config->engine["wiki"] = {};
  ctx_.search_config = config;
  ToolOutput out = run(R"({"query": "x", "engines": "ddg,wiki"})");
  EXPECT_TRUE(out.success);
  // Naming a disabled engine in the arguments does not switch it back on; it is skipped with a log
  // line and the rest of the list still runs.
  EXPECT_EQ(hits("ddg"), 0);
  EXPECT_EQ(hits("wiki"), 1);
  EXPECT_EQ(logs.records_with_message("Skipping disabled engine: ddg").size(), 1u);
  // Without an engines argument the configured names are the list.
  run(R"({"query": "x"})");
  EXPECT_EQ(hits("ddg"), 0);
  EXPECT_EQ(hits("wiki"), 2);

  // Settings that are present but name no engine do not fall back to the built-in "ddg,wiki"; the
  // search is refused with an empty list.
  ctx_.search_config = std::make_shared<config::SearchConfig>();
  EXPECT_EQ(run(R"({"query": "x"})").content, "No valid engines found in: ");
}

TEST_F(WebSearchTest, AProxyIsAcceptedButNotUsed) {
  platform::LogCapture logs;
  const std::string warning = "Proxy configuration is temporarily disabled due to API changes";
  struct Case {
    const char* proxy;
    size_t warnings;
  };
  // The warning appears only for a proxy that passes the check: blanks around it are trimmed, the
  // scheme may be absent and a '+' before the port is accepted. A missing or empty port, a port
  // above 65535 and a blank string are ignored silently.
  const Case cases[] = {{"socks5://proxy.local:1080", 1},
                        {" http://127.0.0.1:+8080 ", 1},
                        {"proxy.local:8080", 1},
                        {"socks5://proxy.local", 0},
                        {"http://h:65536", 0},
                        {"http://h:", 0},
                        {"   ", 0}};
  for (const Case& c : cases) {
    logs.clear();
    ToolOutput out =
        run(std::string(R"({"query": "x", "engines": "360", "proxy": ")") + c.proxy + "\"}");
    EXPECT_TRUE(out.success) << c.proxy;
    EXPECT_EQ(logs.records_with_message(warning).size(), c.warnings) << c.proxy;
  }
  // One request per case, so neither a valid nor an invalid proxy kept the search from reaching
  // the engine directly.
  EXPECT_EQ(hits("360"), 7);
}

TEST(WebSearch, SchemaAndDescriptionAreExact) {
  // Built on the public services, but the three methods called here only describe the tool and
  // start no search.
  WebSearchTool tool;
  EXPECT_EQ(tool.name(), "web_search");
  EXPECT_EQ(tool.description(),
            "Search the web using multiple search engines. Aggregates results from multiple "
            "engines (DuckDuckGo, Wikipedia, Brave, Sogou, 360, etc.). Supports proxy "
            "configuration for anti-crawler protection. Returns deduplicated and ranked results.");
  // Compared as one string with sorted keys. The defaults and maxima are written out in the
  // descriptions, so a change to kDefaultLimit, kMaxLimit, kDefaultEngines or the time-out
  // constants has to be matched in this text.
  EXPECT_EQ(
      platform::json::dump(tool.parameters()),
      R"({"additionalProperties":false,"examples":[{"query":"rust async traits"},{"engines":"ddg,wiki","format":"json","limit":5,"query":"KELVRA Code GitHub"}],"properties":{"engines":{"description":"Optional. Comma-separated list of engines to use. Default: ddg,wiki. Available: ddg, brave, wiki, sogou, 360.","type":"string"},"format":{"description":"Optional. Output format. Default: text.","enum":["text","json"],"type":"string"},"limit":{"description":"Optional. Maximum number of results to return. Default: 10. Maximum: 50.","type":"integer"},"proxy":{"description":"Optional. Proxy URL, for example http://127.0.0.1:8080 or socks5://127.0.0.1:1080.","type":"string"},"query":{"description":"Required. The search query. Always provide this exact field name: 'query'.","type":"string"},"timeout":{"description":"Optional. Search timeout in seconds. Default: 10. Maximum: 60.","type":"integer"}},"required":["query"],"type":"object"})");
}

}  // namespace
}  // namespace kelvra::core::tools::web
