/*
 * Ties the settings records to their JSON form through member pointers, one field list per record
 * serving both writing and reading. The order of a list is the order of the written keys, and the
 * record's name is what a wrong-length error quotes.
 */
#include "core/security/config.hpp"

#include "platform/json/record.hpp"

namespace kelvra::core::security {

namespace json = platform::json;

// An array is read by position, so [true,true,false,false] turns on the first two toggles. All
// four are bool, so swapped entries would still compile.
KELVRA_JSON_DEFINE(FeatureToggles,
                   json::record<FeatureToggles>(
                       "FeatureToggles",
                       json::field("output_sanitizer", &FeatureToggles::output_sanitizer),
                       json::field("taint_tracking", &FeatureToggles::taint_tracking),
                       json::field("tool_interceptor", &FeatureToggles::tool_interceptor),
                       json::field("injection_defense", &FeatureToggles::injection_defense)))

KELVRA_JSON_DEFINE(SecurityConfig,
                   json::record<SecurityConfig>(
                       "SecurityConfig", json::field("enabled", &SecurityConfig::enabled),
                       json::field("classification_rules", &SecurityConfig::classification_rules),
                       json::field("redaction_strategy", &SecurityConfig::redaction_strategy),
                       json::field("network_whitelist", &SecurityConfig::network_whitelist),
                       json::field("dangerous_commands", &SecurityConfig::dangerous_commands),
                       json::field("features", &SecurityConfig::features)))

}  // namespace kelvra::core::security
