// The engines callers may name, and where each one's pages are fetched from.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "search/engine.hpp"
#include "search/fetcher_http.hpp"

namespace kelvra::search::engines {

// Scheme and host of each engine's service. The defaults are the public services; tests point
// them at local servers.
struct EngineOrigins {
  std::string duckduckgo;
  std::string brave;
  std::string sogou;
  std::string so360;
  std::string wikipedia;

  static EngineOrigins public_services();
};

// A new engine for `name` ("ddg", "brave", "sogou", "360" or "so360", "wiki"; exact case), with
// `fetcher` as its page fetcher, or one of its own when null; null for any other name.
std::shared_ptr<Engine> make_engine(std::string_view name, const EngineOrigins& origins,
                                    std::shared_ptr<HttpFetcher> fetcher = nullptr);

}  // namespace kelvra::search::engines
