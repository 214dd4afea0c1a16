/*
 * Picks the tools worth offering for a query by comparing its words with each entry's keywords and
 * name. narrow_tools asks the index to search; the search turns the query into lower-cased words,
 * scores the entries against them, sorts and cuts, and the surviving names filter the caller's
 * definitions. Text is walked by code point rather than byte, and pieces stay views into the
 * caller's text until lowercase_word makes strings of them.
 */
#include "core/tools/tool_search.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>
#include <utility>

namespace kelvra::core::tools {

namespace {

// The code point at `pos` and the offset after it; an invalid byte reads as -1 (neither space
// nor letter) and advances by one.
std::pair<UChar32, size_t> next_code_point(std::string_view text, size_t pos) {
  // ICU's macro works on int32_t offsets, so the position and the text's size must both fit in
  // one.
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's own macro
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return {c, static_cast<size_t>(i)};
}

bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_alphanumeric(UChar32 c, bool underscore) {
  if (c < 0) return false;
  if (underscore && c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  // Covers numbers that are not alphabetic, such as decimal digits or "½".
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

// Only the ends are trimmed: "(read)," gives first = 1, last = 4 and end = 5, hence "read", while
// the hyphen in "read-only" stays. The result is a view into `piece`.
std::string_view strip_word(std::string_view piece, bool keep_underscore) {
  // Offsets of every code point, so that the end can be trimmed as well as the start.
  std::vector<std::pair<size_t, bool>> points;  // start offset, alphanumeric
  for (size_t pos = 0; pos < piece.size();) {
    auto [c, next] = next_code_point(piece, pos);
    points.emplace_back(pos, is_alphanumeric(c, keep_underscore));
    pos = next;
  }
  size_t first = 0;
  while (first < points.size() && !points[first].second) ++first;
  // Past this return at least one point is alphanumeric, which is what stops the backward loop
  // below.
  if (first == points.size()) return {};
  size_t last = points.size() - 1;
  while (!points[last].second) --last;
  // The last kept character may take several bytes, so the end is where the next point starts, or
  // the end of the piece.
  size_t end = last + 1 < points.size() ? points[last + 1].first : piece.size();
  return piece.substr(points[first].first, end - points[first].first);
}

std::string lowercase_word(std::string_view word) {
  std::string out;
  // Bytes that are not valid UTF-8 come out as U+FFFD rather than failing.
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  auto take = [&](std::string_view piece) {
    if (!piece.empty()) pieces.push_back(piece);
  };
  size_t start = 0;
  for (size_t pos = 0; pos < text.size();) {
    auto [c, next] = next_code_point(text, pos);
    if (is_white_space(c)) {
      take(text.substr(start, pos - start));
      // With two spaces in a row the next piece is empty and `take` drops it.
      start = next;
    }
    pos = next;
  }
  // The last piece has no white space after it to trigger the loop's `take`.
  take(text.substr(start));
  return pieces;
}

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  for (std::string_view piece : split_at_white_space(query)) {
    std::string word = lowercase_word(strip_word(piece, false));
    // The size is in bytes: "a" is dropped but "é", two bytes in UTF-8, is kept. Repeated words
    // are kept too and weigh once per occurrence.
    if (word.size() >= 2) words.push_back(std::move(word));
  }
  return words;
}

float compute_relevance(const std::vector<std::string>& words, const ToolEntry& entry) {
  // Avoids dividing by zero words, and gives an entry without keywords 0 even if its name would
  // match.
  if (words.empty() || entry.keywords.empty()) return 0.0f;
  uint64_t exact = 0;
  uint64_t partial = 0;
  for (const std::string& word : words) {
    bool is_exact = std::any_of(entry.keywords.begin(), entry.keywords.end(),
                                [&](const std::string& k) { return k == word; });
    if (is_exact) {
      exact += 2;
      // A word counts once, as exact or as partial.
      continue;
    }
    bool is_partial =
        std::any_of(entry.keywords.begin(), entry.keywords.end(), [&](const std::string& k) {
          return k.find(word) != std::string::npos || word.find(k) != std::string::npos;
        });
    if (is_partial || lowercase_word(entry.name).find(word) != std::string::npos) ++partial;
  }
  // Example: "read the config file" against the keywords read and file of a tool named Read gives
  // exact = 4, partial = 0 and 4 / 8 = 0.5. One partial match among three words gives 0.5 / 6,
  // about 0.08, below the default threshold of 0.1.
  float score = (static_cast<float>(exact) + 0.5f * static_cast<float>(partial)) /
                (2.0f * static_cast<float>(words.size()));
  return std::min(score, 1.0f);
}

void ToolIndex::add(ToolEntry entry) {
  // Copied first, since the entry itself is moved into the map.
  std::string name = entry.name;
  entries.insert_or_assign(std::move(name), std::move(entry));
}

std::vector<ToolMatch> ToolIndex::search(std::string_view query, size_t limit) const {
  std::vector<ToolMatch> matches;
  // Neither this result nor the one for a query without usable words is cut to max_results or
  // `limit`.
  if (!enabled) {
    for (const auto& [name, entry] : entries) matches.push_back({entry.name, 1.0f, entry.pinned});
    return matches;
  }
  std::vector<std::string> words = query_words(query);
  if (words.empty()) {
    for (const auto& [name, entry] : entries) {
      if (entry.pinned) matches.push_back({entry.name, 1.0f, true});
    }
    return matches;
  }
  for (const auto& [name, entry] : entries) {
    float score = compute_relevance(words, entry);
    // Keeping a pinned entry spares it the threshold, not the cut below: with a low score it sorts
    // late and can still be dropped.
    if ((entry.pinned && keep_pinned) || score >= threshold) {
      matches.push_back({entry.name, score, entry.pinned});
    }
  }
  // Stable, so entries of equal score stay in name order.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const ToolMatch& a, const ToolMatch& b) { return a.score > b.score; });
  uint64_t keep = std::min<uint64_t>(max_results, limit);
  if (matches.size() > keep) matches.resize(static_cast<size_t>(keep));
  return matches;
}

std::vector<llm::ToolDefinition> narrow_tools(const ToolIndex* index,
                                              const std::vector<llm::ToolDefinition>& tools,
                                              std::string_view query) {
  if (index == nullptr) return tools;
  std::set<std::string, std::less<>> chosen;
  // The limit is the number of entries, so only max_results can shorten a scored search.
  for (ToolMatch& m : index->search(query, index->entries.size())) chosen.insert(std::move(m.name));
  std::vector<llm::ToolDefinition> offered;
  for (const auto& tool : tools) {
    // A tool the index has no entry for is left out, even when the index is disabled.
    if (chosen.count(tool.name)) offered.push_back(tool);
  }
  return offered;
}

}  // namespace kelvra::core::tools
