// Narrows the tools offered to the model for one request by keyword overlap with the user's
// words.
//
//   ToolIndex index;
//   index.add({.name = "Read", .description = "...", .keywords = {"read", "file"}, .pinned =
//   true}); std::vector<ToolMatch> best = index.search("read the config file",
//   index.entries.size()); auto offered = narrow_tools(&index, all_definitions, query);
//
// The index is a plain value, read-only while searched: any number of searches may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/types.hpp"

namespace kelvra::core::tools {

struct ToolEntry {
  std::string name;                   // as the tool definitions carry it
  std::string description;            // not read by the search
  std::vector<std::string> keywords;  // compared exactly as stored: expected in lower case
  bool pinned = false;  // offered when the query has no usable word (and kept if keep_pinned)

  friend bool operator==(const ToolEntry&, const ToolEntry&) = default;
};

struct ToolMatch {
  std::string name;
  float score = 0;  // 0 to 1; 1.0 for results that were not scored
  bool pinned = false;

  friend bool operator==(const ToolMatch&, const ToolMatch&) = default;
};

class ToolIndex {
 public:
  // Keyed by tool name; searches yield entries in ascending name order.
  std::map<std::string, ToolEntry> entries;
  uint64_t max_results = 10;  // most matches a scored search returns
  float threshold = 0.1f;     // lowest score a scored match may have
  bool keep_pinned = true;    // in a scored search, keep pinned entries whatever their score
  bool enabled = true;        // when clear, a search returns every entry

  // Adds or replaces the entry of `entry.name`.
  void add(ToolEntry entry);

  // The names worth offering for `query`, best first. Disabled: every entry, score 1.0. No
  // usable word in the query: the pinned entries, score 1.0. Otherwise the entries scoring at
  // least `threshold` (and pinned ones if keep_pinned), cut to min(max_results, limit).
  std::vector<ToolMatch> search(std::string_view query, size_t limit) const;
};

// The query's words: split at Unicode white space, stripped of leading and trailing characters
// that are neither letters nor numbers, lower-cased (full Unicode), kept when at least 2 bytes.
std::vector<std::string> query_words(std::string_view query);

// The pieces of `text` between runs of Unicode white space, empty ones left out.
std::vector<std::string_view> split_at_white_space(std::string_view text);
// `piece` without its leading and trailing characters that are neither letters nor numbers (nor
// "_" when `keep_underscore`); empty when nothing else is left.
std::string_view strip_word(std::string_view piece, bool keep_underscore);
// Full Unicode lower-casing, the same in every locale.
std::string lowercase_word(std::string_view word);

// (2 per word equal to a keyword + 0.5 per word partly matching a keyword or the lower-cased
// name) / (2 × words), at most 1. 0 without words or without keywords.
float compute_relevance(const std::vector<std::string>& words, const ToolEntry& entry);

// The definitions to offer: all of them without an index; otherwise those named in the search
// result for `query`, in their original order.
std::vector<llm::ToolDefinition> narrow_tools(const ToolIndex* index,
                                              const std::vector<llm::ToolDefinition>& tools,
                                              std::string_view query);

}  // namespace kelvra::core::tools
