// The engines callers may name, and where each one's pages are fetched from.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "search/engine.hpp"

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
// its own page fetcher; null for any other name.
std::shared_ptr<Engine> make_engine(std::string_view name, const EngineOrigins& origins);

}  // namespace kelvra::search::engines
