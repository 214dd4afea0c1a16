/*
 * Runs one web search for a tool call and renders the merged results as text or JSON. Arguments
 * win over the configured defaults, which in turn replace the built-in ones. The engine list is
 * then split, each usable name becomes an engine with its own fetcher, and the search runs under
 * the caller's cancellation token. Bad arguments, an unusable engine list and a failed search all
 * come back as error outputs inside a successful Result, so the caller receives them as tool text.
 */
#include "core/tools/web/web_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config/sections.hpp"
#include "core/tools/args.hpp"
#include "core/tools/builtin/web_fetch.hpp"
#include "platform/address_ranges.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "search/fetcher_http.hpp"
#include "search/proxy.hpp"
#include "search/search.hpp"

namespace kelvra::core::tools::web {

// The argument and schema conventions of the built-in tools, which web_search is one of.

namespace {

constexpr const char* kTarget = "kelvra_code_core::tools::web_search";

// "socks5://host:1080" and the like; nullopt without a valid port (then nothing is logged).
std::optional<search::ProxyConfig> parse_proxy(std::string_view text) {
  search::ProxyConfig proxy;
  if (text.starts_with("socks5://")) {
    proxy.protocol = search::ProxyProtocol::kSocks5;
    text.remove_prefix(9);
  } else if (text.starts_with("https://")) {
    proxy.protocol = search::ProxyProtocol::kHttps;
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  }
  // The last colon separates the port, so a host may contain colons: "[::1]:1080" gives host
  // "[::1]" and port 1080.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = text.substr(colon + 1);
  // std::from_chars accepts no plus sign, so a single one is dropped: "+80" reads as 80, while
  // "++80" fails the digit check below. That check also refuses a trailing slash, as in
  // "host:80/".
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // The value is wider than a port so that 70000 parses and is then refused by the range check,
  // not wrapped. Numbers too large even for 32 bits are caught through ec.
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  proxy.host = std::string(text.substr(0, colon));
  proxy.port = static_cast<uint16_t>(value);
  return proxy;
}

std::string error_block(const search::SearchResults& results) {
  // With no errors the block is empty, so callers can append it without a test of their own.
  if (results.errors.empty()) return {};
  std::string block = "\nEngine errors:\n";
  for (const auto& [engine, error] : results.errors)
    block += fmt::format("  - {}: {}\n", engine, error);
  return block;
}

std::string join(const std::set<std::string>& names, std::string_view separator) {
  std::string out;
  // A set iterates in sorted order without duplicates, so the same engines always read the same
  // way.
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

}  // namespace

std::string WebSearchTool::name() const { return "web_search"; }

std::string WebSearchTool::description() const {
  return "Search the web using multiple search engines. Aggregates results from multiple engines "
         "(DuckDuckGo, Wikipedia, Brave, Sogou, 360, etc.). Supports proxy configuration for "
         "anti-crawler protection. Returns deduplicated and ranked results.";
}

platform::json::Value WebSearchTool::parameters() const {
  // Defaults and maximums are spelled out in these texts, separately from the constants execute
  // uses, so a change to one needs the same change in the other.
  return args::make_schema(
      {{"query", "string",
        "Required. The search query. Always provide this exact field name: 'query'."},
       {"engines", "string",
        "Optional. Comma-separated list of engines to use. Default: ddg,wiki. Available: ddg, "
        "brave, wiki, sogou, 360."},
       {"limit", "integer",
        "Optional. Maximum number of results to return. Default: 10. Maximum: 50."},
       {"timeout", "integer", "Optional. Search timeout in seconds. Default: 10. Maximum: 60."},
       {"proxy", "string",
        "Optional. Proxy URL, for example http://127.0.0.1:8080 or socks5://127.0.0.1:1080."},
       {"format", "string", "Optional. Output format. Default: text.",
        nlohmann::json::object({{"enum", nlohmann::json::array({"text", "json"})}})}},
      {"query"},
      {R"({"query": "rust async traits"})",
       R"({"query": "KELVRA Code GitHub", "engines": "ddg,wiki", "limit": 5, "format": "json"})"});
}

platform::Result<ToolOutput> WebSearchTool::execute(const platform::json::Value& arguments,
                                                    const ToolContext& ctx,
                                                    const platform::CancellationToken& cancel) {
  const std::optional<std::string> query = args::string_arg(arguments, "query");
  if (!query) return ToolOutput::error(args::required_message("query"));
  // Trimming serves only this test. The search receives the query with its surrounding whitespace
  // intact.
  if (platform::trim_unicode(*query).empty()) return ToolOutput::error("query must not be empty");

  const config::SearchConfig* config = ctx.search_config.get();
  std::string default_engines = kDefaultEngines;
  uint64_t default_timeout = kDefaultTimeoutSecs;
  if (config != nullptr) {
    // A configuration replaces the built-in list entirely. Disabled engines are listed here too
    // and are dropped in the loop below.
    default_engines.clear();
    for (const auto& [engine_name, settings] : config->engine) {
      if (!default_engines.empty()) default_engines += ',';
      default_engines += engine_name;
    }
    default_timeout = config->timeout;
  }
  const std::string engines = args::string_arg(arguments, "engines").value_or(default_engines);
  // Values above the maximum are lowered silently. A limit of 0 passes through and leads to the
  // "No results found" reply, whatever the search returned.
  const uint64_t limit = std::min(args::integer_arg(arguments, "limit", kDefaultLimit), kMaxLimit);
  const uint64_t timeout =
      std::min(args::integer_arg(arguments, "timeout", default_timeout), kMaxTimeoutSecs);
  const std::string format = args::string_arg(arguments, "format").value_or("text");
  const std::optional<std::string> proxy = args::string_arg(arguments, "proxy");

  search::Search search(search::HealthMonitor(), clock_);
  search.timeout = std::chrono::seconds(timeout);
  bool added = false;
  size_t from = 0;
  // The <= lets the piece after the last comma be handled, even an empty one. For "ddg,wiki"
  // (length 8) the first pass takes "ddg" and sets from to 4, the second takes "wiki" and sets it
  // to 9, and the loop ends.
  while (from <= engines.size()) {
    size_t comma = engines.find(',', from);
    if (comma == std::string::npos) comma = engines.size();
    const std::string piece(
        platform::trim_unicode(std::string_view(engines).substr(from, comma - from)));
    // Advancing comes before the continue below, otherwise a disabled engine would be read again
    // forever.
    from = comma + 1;
    if (config != nullptr && !config->engine.empty()) {
      auto found = config->engine.find(piece);
      // Only an entry that exists and is disabled is skipped; a name the configuration does not
      // mention is still tried. Naming a disabled engine in the arguments does not switch it on.
      if (found != config->engine.end() && !found->second.enabled) {
        KLOG_DEBUG(kTarget) << "Skipping disabled engine: " << piece;
        continue;
      }
    }
    // Like web_fetch, no page of an engine is fetched from a private address unless allowed.
    std::shared_ptr<search::HttpFetcher> fetcher =
        ctx.allow_private_addresses
            ? std::make_shared<search::HttpFetcher>()
            : std::make_shared<search::HttpFetcher>(platform::non_public_address_range,
                                                    builtin::kPrivateAddressHint);
    // The fetcher is moved away here, which is why each pass makes a new one. An unknown name is
    // only logged, and the search goes on with the others.
    if (auto engine = search::engines::make_engine(piece, origins_, std::move(fetcher))) {
      search.add_engine(std::move(engine));
      added = true;
    } else {
      KLOG_WARN(kTarget) << "Unknown or unavailable search engine: "
                         << platform::echo_excerpt(piece);
    }
  }
  // This is also reached when every named engine was disabled.
  if (!added) return ToolOutput::error("No valid engines found in: " + engines);

  if (proxy && !platform::trim_unicode(*proxy).empty()) {
    if (auto parsed = parse_proxy(platform::trim_unicode(*proxy))) {
      // Proxies are accepted but not handed to the engines yet.
      search::ProxyPool pool = search::ProxyPool::with_proxies({std::move(*parsed)});
      KLOG_WARN(kTarget) << "Proxy configuration is temporarily disabled due to API changes";
    }
  }

  auto outcome = search.search(search::SearchQuery::make(*query), cancel);
  if (!outcome.ok()) return ToolOutput::error("Search failed: " + outcome.error().display());
  const search::SearchResults& results = *outcome;
  const size_t shown = std::min<size_t>(results.results.size(), limit);
  const std::string errors = error_block(results);
  // Finding nothing counts as success, and the engine errors are attached because they may explain
  // the empty result.
  if (shown == 0) {
    return ToolOutput::ok(fmt::format("No results found for query: \"{}\"{}",
                                      platform::echo_excerpt(*query), errors));
  }

  // Any format other than "json" falls through to text. The JSON list carries results alone,
  // without the engine errors.
  if (format == "json") {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < shown; ++i) {
      const search::SearchResult& r = results.results[i];
      nlohmann::json entry = nlohmann::json::object();
      entry["content"] = r.content;
      entry["engines"] =
          nlohmann::json(std::vector<std::string>(r.engines.begin(), r.engines.end()));
      entry["score"] = r.score;
      entry["title"] = r.title;
      entry["url"] = r.url;
      list.push_back(std::move(entry));
    }
    // Engine text may hold invalid UTF-8, on which dump would throw by default. The replace
    // handler substitutes U+FFFD instead, and the false leaves non-ASCII characters unescaped.
    return ToolOutput::ok(list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  // The count is what is listed, not what was found: 30 results with a limit of 10 read as "10
  // results".
  std::string text = fmt::format("Search results for \"{}\" ({} results, {}ms):\n\n", *query, shown,
                                 results.search_time_ms);
  for (size_t i = 0; i < shown; ++i) {
    const search::SearchResult& r = results.results[i];
    text += fmt::format("{}. {}\n   URL: {}\n   {}\n   (via {})\n\n", i + 1, r.title, r.url,
                        r.content, join(r.engines, ", "));
  }
  return ToolOutput::ok(text + errors);
}

void register_web_search(ToolRegistry& registry) {
  // One instance is registered, and execute keeps the state of a call in local variables, building
  // a new Search each time.
  registry.register_builtin(std::make_shared<WebSearchTool>());
}

}  // namespace kelvra::core::tools::web
