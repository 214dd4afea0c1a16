/*
 * Ties each configuration struct to its JSON form: a record lists the keys in order, the member
 * each one fills and the value taken when the key is absent. A null is not an absent key: for a
 * defaulted number or string it is an error, while health, timeout and ocr are optional members
 * that stay empty when left out. The defaults repeat the initializers in the header, and the two
 * must change together, or a struct read from {} would differ from a default-constructed one.
 * Entry order is also the order of the array form, so moving an entry changes what existing arrays
 * mean.
 */
#include "core/config/sections.hpp"

#include "platform/json/record.hpp"

namespace kelvra::core::config {

namespace json = platform::json;

// In larger units these are 30 seconds to connect, 10 minutes idle and 30 minutes in total. Each
// key falls back by itself, so {"idleMs":5000} gives 30000, 5000 and 1800000. No entry compares
// one limit with another.
KELVRA_JSON_DEFINE(
    LlmTimeoutsConfig,
    json::record<LlmTimeoutsConfig>(
        "LlmTimeoutsConfig",
        json::defaulted("connectMs", &LlmTimeoutsConfig::connect_ms, uint64_t{30'000}),
        json::defaulted("idleMs", &LlmTimeoutsConfig::idle_ms, uint64_t{600'000}),
        json::defaulted("totalMs", &LlmTimeoutsConfig::total_ms, uint64_t{1'800'000})))

KELVRA_JSON_DEFINE(
    SearchHealthConfig,
    json::record<SearchHealthConfig>(
        "SearchHealthConfig", json::defaulted("maxFailures", &SearchHealthConfig::max_failures, 3u),
        json::defaulted("suspendSeconds", &SearchHealthConfig::suspend_seconds, uint64_t{60})))

KELVRA_JSON_DEFINE(
    SearchEngineConfig,
    json::record<SearchEngineConfig>("SearchEngineConfig",
                                     json::defaulted("enabled", &SearchEngineConfig::enabled, true),
                                     json::defaulted("weight", &SearchEngineConfig::weight, 1.0),
                                     json::optional("timeout", &SearchEngineConfig::timeout)))

KELVRA_JSON_DEFINE(SearchConfig,
                   json::record<SearchConfig>("SearchConfig",
                                              json::defaulted("timeout", &SearchConfig::timeout,
                                                              uint64_t{10}),
                                              json::defaulted("health", &SearchConfig::health),
                                              json::defaulted("engine", &SearchConfig::engine)))

KELVRA_JSON_DEFINE(
    AgenticSearchConfig,
    json::record<AgenticSearchConfig>(
        "AgenticSearchConfig", json::defaulted("enabled", &AgenticSearchConfig::enabled, true),
        json::defaulted("defaultMode", &AgenticSearchConfig::default_mode, std::string("fast")),
        json::defaulted("maxResults", &AgenticSearchConfig::max_results, uint64_t{10}),
        json::defaulted("contextLines", &AgenticSearchConfig::context_lines, uint64_t{2})))

KELVRA_JSON_DEFINE(
    WebFetchConfig,
    json::record<WebFetchConfig>("WebFetchConfig",
                                 json::defaulted("allowPrivateAddresses",
                                                 &WebFetchConfig::allow_private_addresses, false)
                                     .also_read_as("allow_private_addresses")))

KELVRA_JSON_DEFINE(AgenticParseConfig,
                   json::record<AgenticParseConfig>(
                       "AgenticParseConfig",
                       json::defaulted("enabled", &AgenticParseConfig::enabled, true),
                       json::defaulted("defaultStrategy", &AgenticParseConfig::default_strategy,
                                       std::string("auto")),
                       json::defaulted("maxChars", &AgenticParseConfig::max_chars, uint64_t{8000})))

KELVRA_JSON_DEFINE(
    DefaultParserConfig,
    json::record<DefaultParserConfig>(
        "DefaultParserConfig", json::defaulted("enabled", &DefaultParserConfig::enabled, true),
        json::defaulted("maxFileSizeMb", &DefaultParserConfig::max_file_size_mb, uint64_t{50}),
        json::defaulted("ocr", &DefaultParserConfig::ocr)))

}  // namespace kelvra::core::config
