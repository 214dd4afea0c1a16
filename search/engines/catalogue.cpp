#include "search/engines/catalogue.hpp"

#include "search/engines/brave.hpp"
#include "search/engines/duckduckgo.hpp"
#include "search/engines/so360.hpp"
#include "search/engines/sogou.hpp"
#include "search/engines/wikipedia.hpp"

namespace kelvra::search::engines {

EngineOrigins EngineOrigins::public_services() {
  return {DuckDuckGoParser::kDefaultOrigin, BraveParser::kDefaultOrigin,
          SogouParser::kDefaultOrigin, So360Parser::kDefaultOrigin, Wikipedia::kDefaultOrigin};
}

std::shared_ptr<Engine> make_engine(std::string_view name, const EngineOrigins& origins) {
  if (name == "ddg") return std::make_shared<DuckDuckGo>(origins.duckduckgo);
  if (name == "brave") return std::make_shared<Brave>(origins.brave);
  if (name == "sogou") return std::make_shared<Sogou>(origins.sogou);
  if (name == "360" || name == "so360") return std::make_shared<So360>(origins.so360);
  if (name == "wiki") return std::make_shared<Wikipedia>(origins.wikipedia);
  return nullptr;
}

}  // namespace kelvra::search::engines
