/*
 * Turns the short names callers use into new engines, each given its origin from EngineOrigins and
 * a page fetcher.
 */
#include "search/engines/catalogue.hpp"

#include "search/engines/brave.hpp"
#include "search/engines/duckduckgo.hpp"
#include "search/engines/so360.hpp"
#include "search/engines/sogou.hpp"
#include "search/engines/wikipedia.hpp"

namespace kelvra::search::engines {

EngineOrigins EngineOrigins::public_services() {
  // The values are matched to the fields of EngineOrigins by position. The fields are all strings,
  // so a changed order would still compile and send one engine's queries to another's host.
  return {DuckDuckGoParser::kDefaultOrigin, BraveParser::kDefaultOrigin,
          SogouParser::kDefaultOrigin, So360Parser::kDefaultOrigin, Wikipedia::kDefaultOrigin};
}

std::shared_ptr<Engine> make_engine(std::string_view name, const EngineOrigins& origins,
                                    std::shared_ptr<HttpFetcher> fetcher) {
  if (!fetcher) fetcher = std::make_shared<HttpFetcher>();
  if (name == "ddg") return std::make_shared<DuckDuckGo>(origins.duckduckgo, fetcher);
  if (name == "brave") return std::make_shared<Brave>(origins.brave, fetcher);
  if (name == "sogou") return std::make_shared<Sogou>(origins.sogou, fetcher);
  // Both names give the same kind of engine, whose configured shortcut is "360".
  if (name == "360" || name == "so360") return std::make_shared<So360>(origins.so360, fetcher);
  if (name == "wiki") return std::make_shared<Wikipedia>(origins.wikipedia, fetcher);
  return nullptr;
}

}  // namespace kelvra::search::engines
