// A quick test that a text cannot match a regular expression, from literal text that every
// match must contain.
//
// For an expression such as "ERR_TIMEOUT", "foo_handler|bar_manager" or "(?i)fn\s+main" each
// top-level alternative yields the longest run of plain characters it must contain ("fn" or
// "main" for the last); a text holding none of them cannot match. Searching for a few literals
// is several times faster than running the automaton over every byte, and most files of a tree
// hold no match at all.
//
// The expression is read conservatively: anything the reader does not fully understand (groups
// other than leading flags, classes, most escapes, flags turned off) gives no prefilter, and the
// caller runs the full search. Under case folding only ASCII letters are compared without case,
// and the letters "k" and "s" (which also fold to non-ASCII characters) end a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::core::tools::builtin::internal {

class LiteralPrefilter {
 public:
  // The prefilter of `expression` (RE2 syntax), or nullopt when none can be derived.
  static std::optional<LiteralPrefilter> make(std::string_view expression);

  // False only when no match of the expression can occur in `text`.
  bool may_match(std::string_view text) const;

  const std::vector<std::string>& literals() const { return literals_; }
  bool fold_case() const { return fold_; }

 private:
  std::vector<std::string> literals_;  // lower-cased when folding
  bool fold_ = false;
};

// Whether `needle` (not empty; lower case when `fold`) occurs in `hay`; with `fold`, ASCII
// letters compare without case.
bool contains_literal(std::string_view hay, std::string_view needle, bool fold);

}  // namespace kelvra::core::tools::builtin::internal
