/*
 * Defines how the three memory settings records map to JSON, tying each key to a field and to the
 * value used when the key is absent. The nested records are defined before MemoryConfig, which
 * holds them.
 */
#include "memory/config.hpp"

#include "platform/json/record.hpp"

namespace kelvra::memory {

namespace json = platform::json;

// The defaults repeat the member initialisers in the header and must change together with them.
// The order of the entries matters as well, since a record may be written as an array: [10] sets
// decay_days and leaves the weights at 0.7 and 0.3.
KELVRA_JSON_DEFINE(
    RelevanceConfig,
    json::record<RelevanceConfig>(
        "RelevanceConfig", json::defaulted("decayDays", &RelevanceConfig::decay_days, 30.0f),
        json::defaulted("importanceWeight", &RelevanceConfig::importance_weight, 0.7f),
        json::defaulted("recencyWeight", &RelevanceConfig::recency_weight, 0.3f)))

KELVRA_JSON_DEFINE(PrunePolicy, json::record<PrunePolicy>(
                                    "PrunePolicy",
                                    json::defaulted("maxAgeDays", &PrunePolicy::max_age_days, 90u),
                                    json::defaulted("minImportanceToKeep",
                                                    &PrunePolicy::min_importance_to_keep, 0.5f),
                                    json::defaulted("maxItems", &PrunePolicy::max_items)))

KELVRA_JSON_DEFINE(
    MemoryConfig,
    json::record<MemoryConfig>(
        "MemoryConfig", json::defaulted("relevance", &MemoryConfig::relevance),
        json::defaulted("maxShortTerm", &MemoryConfig::max_short_term, uint64_t{100}),
        json::defaulted("maxWorking", &MemoryConfig::max_working, uint64_t{10}),
        json::defaulted("prunePolicy", &MemoryConfig::prune_policy),
        json::defaulted("pruneIntervalSecs", &MemoryConfig::prune_interval_secs, uint64_t{3600})))

}  // namespace kelvra::memory
