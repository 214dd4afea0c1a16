/*
 * Builds memory items, derives the index rows searched in their place, maps these records to JSON
 * and scores them by age and importance. An item starts in `make`, passes by move through the
 * `with_` builders, and is condensed by `IndexEntry::from`. `relevance_score` hands the item's own
 * fields to `relevance`, which gets the age from `whole_seconds_between`. Nothing is shared
 * between calls.
 */
#include "memory/types.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/encoding.hpp"
#include "platform/json/json.hpp"
#include "platform/json/time.hpp"
#include "platform/unicode_case.hpp"

namespace kelvra::memory {

namespace json = platform::json;

// The strings are the stored spellings, matched with case. In the records below, `json::field`
// marks a key that must be present when read, while `json::optional` lets it be absent.
KELVRA_JSON_DEFINE(MemoryType,
                   json::string_enum<MemoryType>("MemoryType",
                                                 {{"episodic", MemoryType::kEpisodic},
                                                  {"semantic", MemoryType::kSemantic},
                                                  {"procedural", MemoryType::kProcedural},
                                                  {"working", MemoryType::kWorking}}))

KELVRA_JSON_DEFINE(MemoryItem,
                   json::record<MemoryItem>("MemoryItem", json::field("id", &MemoryItem::id),
                                            json::field("content", &MemoryItem::content),
                                            json::field("timestamp", &MemoryItem::timestamp),
                                            json::field("importance", &MemoryItem::importance),
                                            json::field("tags", &MemoryItem::tags),
                                            json::field("memory_type", &MemoryItem::memory_type),
                                            json::field("metadata", &MemoryItem::metadata),
                                            json::field("access_count", &MemoryItem::access_count),
                                            json::optional("last_accessed",
                                                           &MemoryItem::last_accessed)))

KELVRA_JSON_DEFINE(IndexEntry,
                   json::record<IndexEntry>("IndexEntry", json::field("id", &IndexEntry::id),
                                            json::field("content_lower",
                                                        &IndexEntry::content_lower),
                                            json::field("tags", &IndexEntry::tags),
                                            json::field("importance", &IndexEntry::importance),
                                            json::field("timestamp", &IndexEntry::timestamp),
                                            json::field("memory_type", &IndexEntry::memory_type)))

KELVRA_JSON_DEFINE(MemoryStats,
                   json::record<MemoryStats>(
                       "MemoryStats", json::field("long_term_count", &MemoryStats::long_term_count),
                       json::field("short_term_count", &MemoryStats::short_term_count),
                       json::field("working_count", &MemoryStats::working_count)))

MemoryItem MemoryItem::make(std::string content) {
  MemoryItem item;
  item.id = platform::uuid_v4();
  // Lower-cased before the move on the next line, which leaves `content` unspecified.
  item.content_lower = platform::utf8_to_lower(content);
  item.content = std::move(content);
  item.timestamp = std::chrono::system_clock::now();
  return item;
}

// Callable on an rvalue only, like the other builders, so a chain moves one item along instead of
// copying its strings at each step.
MemoryItem MemoryItem::with_importance(float value) && {
  // NaN fails both comparisons and is kept as given.
  if (value < 0.0f) {
    importance = 0.0f;
  } else if (value > 1.0f) {
    importance = 1.0f;
  } else {
    importance = value;
  }
  return std::move(*this);
}

MemoryItem MemoryItem::with_tag(std::string tag) && {
  tags.push_back(std::move(tag));
  return std::move(*this);
}

MemoryItem MemoryItem::with_metadata(std::string key, std::string value) && {
  // Assignment through `operator[]` lets a later value replace an earlier one under the same key,
  // whereas `with_tag` keeps duplicates.
  metadata[std::move(key)] = std::move(value);
  return std::move(*this);
}

float MemoryItem::relevance_score() const {
  return relevance(importance, timestamp, std::chrono::system_clock::now());
}

IndexEntry IndexEntry::from(const MemoryItem& item) {
  // Does not reuse `item.content_lower`, which is empty on an item read from JSON. The
  // initialisers are positional and must follow the field order of `IndexEntry`.
  return IndexEntry{item.id,        platform::utf8_to_lower(item.content),
                    item.tags,      item.importance,
                    item.timestamp, item.memory_type};
}

namespace {

// Whole seconds from `from` to `to`, truncated toward zero; saturates rather than overflowing for
// times further apart than the clock's range.
std::int64_t whole_seconds_between(TimePoint from, TimePoint to) {
  const auto a = to.time_since_epoch().count();
  const auto b = from.time_since_epoch().count();
  decltype(a - b) diff = 0;
  // The builtin reports overflow instead of running into undefined signed arithmetic; the
  // subtraction can overflow only upwards when a > b and only downwards otherwise, which picks the
  // limit.
  if (__builtin_sub_overflow(a, b, &diff)) {
    return a > b ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration(diff)).count();
}

}  // namespace

float relevance(float importance, TimePoint timestamp, TimePoint now,
                const RelevanceConfig& config) {
  const auto age = static_cast<float>(whole_seconds_between(timestamp, now));
  // With decay_days 30, an age of 2592000 s gives -30 days and exponent -1, so decay is about
  // 0.368. A timestamp in the future has a negative age and so a decay above 1.
  const float exponent = (age / -86400.0f) / config.decay_days;
  const float decay = std::exp(exponent);
  return decay * config.recency_weight + importance * config.importance_weight;
}

}  // namespace kelvra::memory
