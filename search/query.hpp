// The query every engine of a search is handed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::search {

enum class Category : uint8_t { kGeneral = 0 };

enum class SafeSearch : uint8_t { kOff = 0, kModerate = 1, kStrict = 2 };

enum class TimeRange : uint8_t { kDay, kWeek, kMonth, kYear };

struct SearchQuery {
  std::string query;  // exactly as the caller gave it, untrimmed
  // Select the engines when `engines` is empty.
  std::vector<Category> categories;
  // Shortcuts of the engines to use; when not empty, only these are asked.
  std::vector<std::string> engines;
  std::optional<std::string> language;  // carried, read by no engine
  uint32_t page = 1;                    // counted from 1
  SafeSearch safesearch = SafeSearch::kOff;
  std::optional<TimeRange> time_range;  // absent: no time restriction

  // `text` for the general category, page 1, safe search off, no time range, no engine list.
  static SearchQuery make(std::string text);
};

}  // namespace kelvra::search
