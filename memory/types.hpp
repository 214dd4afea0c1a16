// The records of an agent's memory: remembered items, the index rows a store ranks them by, and
// the settings and counts that travel with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "memory/config.hpp"
#include "platform/json/declare.hpp"

namespace kelvra::memory {

using TimePoint = std::chrono::system_clock::time_point;

// What kind of memory a record is. Successes are procedural, failures and plain records episodic.
enum class MemoryType { kEpisodic, kSemantic, kProcedural, kWorking };
KELVRA_JSON_DECLARE(MemoryType);

// One remembered piece of text.
struct MemoryItem {
  std::string id;
  std::string content;
  TimePoint timestamp{};
  float importance = 0.5f;
  std::vector<std::string> tags;
  MemoryType memory_type = MemoryType::kEpisodic;
  std::map<std::string, std::string> metadata;
  std::uint32_t access_count = 0;
  std::optional<TimePoint> last_accessed;
  // `content` lower-cased. Held in memory only: a record read from JSON has it empty until the
  // reader rebuilds it.
  std::string content_lower;

  // A fresh record: new UUID, the current time, importance 0.5, episodic, nothing else set.
  static MemoryItem make(std::string content);

  // Importance clamped to [0, 1]; a NaN is kept as it is.
  MemoryItem with_importance(float value) &&;
  MemoryItem with_tag(std::string tag) &&;
  MemoryItem with_metadata(std::string key, std::string value) &&;

  // Relevance now, under the default relevance settings.
  float relevance_score() const;
};
KELVRA_JSON_DECLARE(MemoryItem);

// The row a store keeps per record so it can search and rank without reading the record.
struct IndexEntry {
  std::string id;
  std::string content_lower;
  std::vector<std::string> tags;
  float importance = 0.0f;
  TimePoint timestamp{};
  MemoryType memory_type = MemoryType::kEpisodic;

  // The row of `item`, its lower-cased content computed from `content` afresh.
  static IndexEntry from(const MemoryItem& item);
};
KELVRA_JSON_DECLARE(IndexEntry);

// Counts of one agent memory.
struct MemoryStats {
  std::uint64_t long_term_count = 0;
  std::uint64_t short_term_count = 0;
  std::uint64_t working_count = 0;
};
KELVRA_JSON_DECLARE(MemoryStats);

// Relevance of a record of `importance` made at `timestamp`, at `now`: the age decays
// exponentially with `decay_days` as time constant and is weighed against the importance. All in
// 32-bit floating point so that rankings are the same everywhere.
float relevance(float importance, TimePoint timestamp, TimePoint now,
                const RelevanceConfig& config = {});

}  // namespace kelvra::memory
