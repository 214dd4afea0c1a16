// The web search settings: SearchConfig, SearchEngineConfig and SearchHealthConfig.
#pragma once

#include "core/config/sections.hpp"
#include "python/src/common.hpp"

namespace kelvra::py {

struct PySearchConfig : Borrowable {
  core::config::SearchConfig config;
};

struct PySearchEngineConfig : Borrowable {
  core::config::SearchEngineConfig config;
};

struct PySearchHealthConfig : Borrowable {
  core::config::SearchHealthConfig config;
};

}  // namespace kelvra::py
