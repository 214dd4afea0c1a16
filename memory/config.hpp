// The settings of an agent memory, as the configuration document gives them under "memory".
//
// Every key is optional (camelCase, unknown keys skipped, a key given twice failing); each record
// may also be written as an array of its values in field order, trailing values left off taking
// their defaults.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/json/declare.hpp"

namespace kelvra::memory {

// How relevance weighs age against importance.
struct RelevanceConfig {
  float decay_days = 30.0f;  // time constant of the age decay
  float importance_weight = 0.7f;
  float recency_weight = 0.3f;

  friend bool operator==(const RelevanceConfig&, const RelevanceConfig&) = default;
};

// The rule of one prune run over a memory store.
struct PrunePolicy {
  uint32_t max_age_days = 90;  // beyond this age an unimportant item goes
  float min_importance_to_keep = 0.5f;
  uint64_t max_items = 0;  // cap after age pruning; 0 is no cap

  friend bool operator==(const PrunePolicy&, const PrunePolicy&) = default;
};

struct MemoryConfig {
  RelevanceConfig relevance;
  uint64_t max_short_term = 100;
  uint64_t max_working = 10;
  std::optional<PrunePolicy> prune_policy;  // present: the store is pruned periodically
  uint64_t prune_interval_secs = 3600;

  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

KELVRA_JSON_DECLARE(RelevanceConfig);  // "decayDays", "importanceWeight", "recencyWeight"
KELVRA_JSON_DECLARE(PrunePolicy);      // "maxAgeDays", "minImportanceToKeep", "maxItems"
KELVRA_JSON_DECLARE(MemoryConfig);  // "relevance", "maxShortTerm", "maxWorking", "prunePolicy", ...

}  // namespace kelvra::memory
