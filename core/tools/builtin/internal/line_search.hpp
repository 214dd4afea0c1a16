// Finding the lines of a text in which a regular expression matches, fast.
//
// A line is what the file tools call one: "\n" ends it, a "\r" before that "\n" is not part of
// it, and text after the last "\n" is a last line. A line matches when the expression matches
// anywhere in it (RE2 syntax, unanchored, UTF-8).
//
// Testing every line on its own costs a regex call per line. Instead the whole text is scanned
// at once with the expression in multi-line mode, which finds every line a per-line test would
// find (and possibly more, for expressions that can span a newline); each candidate line is then
// confirmed on its own. Texts with "\r" and expressions whose meaning depends on where the text
// begins or ends (\A, \z, a switched-off multi-line flag) are tested line by line instead.
//
// Before any of that, a text that lacks every literal a match must contain is passed over
// without running the automaton at all (see literal_prefilter.hpp).
//
// A LineSearcher is immutable and may be used from several threads at once; each thread does
// better with its own copy (RE2 shares its automaton cache between users of one object).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/args.hpp"
#include "core/tools/builtin/internal/literal_prefilter.hpp"
#include "platform/result.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace kelvra::core::tools::builtin::internal {

// The lines of a text (split_lines of args.hpp): views into the searched text.
using Lines = std::vector<std::string_view>;

// True when `expression` (RE2 syntax) names the line feed as a character it must match: an
// escape for it outside a class (\n, \x0A, \x{a}, \012), or a class that holds nothing else
// ([\n]). Lines are searched one at a time, so such an expression could only match across a
// line; a class that may match other characters too ([^\n], [\na], \s) still matches within
// one.
bool needs_line_feed(std::string_view expression);

class LineSearcher {
 public:
  // The longest expression compiled; no search a person writes comes near it.
  static constexpr std::size_t kMaxExpressionBytes = std::size_t{128} << 10;

  // Compiles `expression`. The error is the engine's own message, or, for an expression longer
  // than kMaxExpressionBytes, "the pattern is {n} bytes, over the limit of {max} bytes".
  static platform::Result<LineSearcher> make(const std::string& expression);

  LineSearcher(const LineSearcher& other);
  LineSearcher& operator=(const LineSearcher&) = delete;
  LineSearcher(LineSearcher&&) noexcept;
  ~LineSearcher();

  // True when some line of `text` may match: never false for a text with a matching line.
  // Cheap (one scan); lets a caller skip a text without splitting it.
  bool may_match(std::string_view text) const;

  // The 0-based indexes of the lines of `lines` (the split of `text`) that match, in order.
  std::vector<std::size_t> matching_lines(std::string_view text, const Lines& lines) const;

  // True when `line` (one line, no newline in it) matches.
  bool line_matches(std::string_view line) const;

 private:
  LineSearcher() = default;
  bool per_line_only(std::string_view text) const;

  std::string expression_;
  std::unique_ptr<re2::RE2> line_re_;   // the expression as given
  std::unique_ptr<re2::RE2> whole_re_;  // the same in multi-line mode, for whole texts
  bool anchored_to_text_ = false;       // the expression needs per-line testing
  std::optional<LiteralPrefilter> prefilter_;
};

}  // namespace kelvra::core::tools::builtin::internal
