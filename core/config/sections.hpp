// The configuration sections of the tools that search and read beyond the plain file tools: web
// search ("search"), the agentic search and parse tools ("agenticSearch", "agenticParse") and the
// default document parser ("defaultParser", its OCR settings in "core/config/records.hpp").
//
// Read with camelCase keys only (no second spelling), every key optional, unknown keys skipped;
// each record may also be an array of its values in field order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/config/records.hpp"
#include "platform/json/declare.hpp"

namespace kelvra::core::config {

// When an engine is suspended after failing.
struct SearchHealthConfig {
  uint32_t max_failures = 3;
  uint64_t suspend_seconds = 60;

  friend bool operator==(const SearchHealthConfig&, const SearchHealthConfig&) = default;
};

// One engine's settings; in the array form the time-out position must be there (it may be null).
struct SearchEngineConfig {
  bool enabled = true;
  double weight = 1.0;              // ranking weight of the engine's results
  std::optional<uint64_t> timeout;  // seconds; the engine's own

  friend bool operator==(const SearchEngineConfig&, const SearchEngineConfig&) = default;
};

struct SearchConfig {
  uint64_t timeout = 10;  // seconds per web search
  std::optional<SearchHealthConfig> health;
  std::map<std::string, SearchEngineConfig> engine;  // by engine name as written

  friend bool operator==(const SearchConfig&, const SearchConfig&) = default;
};

struct AgenticSearchConfig {
  bool enabled = true;                // whether the agentic_search tool is offered
  std::string default_mode = "fast";  // not checked here: the tool decides what it means
  uint64_t max_results = 10;
  uint64_t context_lines = 2;

  friend bool operator==(const AgenticSearchConfig&, const AgenticSearchConfig&) = default;
};

struct AgenticParseConfig {
  bool enabled = true;                    // whether the agentic_parse tool is offered
  std::string default_strategy = "auto";  // not checked here
  uint64_t max_chars = 8000;

  friend bool operator==(const AgenticParseConfig&, const AgenticParseConfig&) = default;
};

struct DefaultParserConfig {
  bool enabled = true;                        // whether the default document parser is registered
  uint64_t max_file_size_mb = 50;             // in units of 1048576 bytes
  std::optional<DefaultParserOcrConfig> ocr;  // absent: no OCR

  friend bool operator==(const DefaultParserConfig&, const DefaultParserConfig&) = default;
};

// The "llmTimeouts" section: the limits of every model request, in milliseconds.
struct LlmTimeoutsConfig {
  uint64_t connect_ms = 30'000;   // to set up the connection
  uint64_t idle_ms = 600'000;     // without a byte, and on a stream without a complete event
  uint64_t total_ms = 1'800'000;  // for the whole request, streamed or not

  friend bool operator==(const LlmTimeoutsConfig&, const LlmTimeoutsConfig&) = default;
};

// The web_fetch tool's settings, and the search engines' page fetcher's.
struct WebFetchConfig {
  // Off: a fetch to a loopback, private, link-local, unique-local, carrier-grade NAT, multicast
  // or unspecified address is refused, so that a page or file the model reads cannot make it
  // read a local service or a cloud metadata endpoint.
  bool allow_private_addresses = false;

  friend bool operator==(const WebFetchConfig&, const WebFetchConfig&) = default;
};

KELVRA_JSON_DECLARE(SearchHealthConfig);   // "maxFailures", "suspendSeconds"
KELVRA_JSON_DECLARE(LlmTimeoutsConfig);    // "connectMs", "idleMs", "totalMs"
KELVRA_JSON_DECLARE(SearchEngineConfig);   // "enabled", "weight", "timeout"
KELVRA_JSON_DECLARE(SearchConfig);         // "timeout", "health", "engine"
KELVRA_JSON_DECLARE(AgenticSearchConfig);  // "enabled", "defaultMode", "maxResults", "contextLines"
KELVRA_JSON_DECLARE(AgenticParseConfig);   // "enabled", "defaultStrategy", "maxChars"
KELVRA_JSON_DECLARE(WebFetchConfig);       // "allowPrivateAddresses" ("allow_private_addresses")
KELVRA_JSON_DECLARE(DefaultParserConfig);  // "enabled", "maxFileSizeMb", "ocr"

}  // namespace kelvra::core::config
