#include "core/tools/builtin/internal/line_search.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

namespace kelvra::core::tools::builtin::internal {

namespace {

re2::RE2::Options options() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  // Room for the automaton of long alternations, so they stay on the fast path.
  o.set_max_mem(int64_t{64} << 20);
  return o;
}

// Whether the expression's meaning changes when a line is searched inside a whole text: \A and
// \z look at the ends of the searched text, and a flag group can turn multi-line mode off.
// Conservative: a backslash-escaped backslash before "A" also counts.
bool depends_on_text_ends(std::string_view e) {
  if (e.find("\\A") != std::string_view::npos || e.find("\\z") != std::string_view::npos) {
    return true;
  }
  for (std::size_t at = e.find("(?"); at != std::string_view::npos; at = e.find("(?", at + 2)) {
    bool negated = false;
    for (std::size_t i = at + 2; i < e.size() && e[i] != ')' && e[i] != ':'; ++i) {
      if (e[i] == '-') negated = true;
      if (negated && e[i] == 'm') return true;
    }
  }
  return false;
}

}  // namespace

platform::Result<LineSearcher> LineSearcher::make(const std::string& expression) {
  LineSearcher s;
  s.expression_ = expression;
  s.line_re_ = std::make_unique<re2::RE2>(expression, options());
  if (!s.line_re_->ok()) return platform::Error(s.line_re_->error());
  s.anchored_to_text_ = depends_on_text_ends(expression);
  s.prefilter_ = LiteralPrefilter::make(expression);
  if (!s.anchored_to_text_) {
    s.whole_re_ = std::make_unique<re2::RE2>("(?m)" + expression, options());
    if (!s.whole_re_->ok()) s.anchored_to_text_ = true;
  }
  return s;
}

LineSearcher::LineSearcher(const LineSearcher& other)
    : expression_(other.expression_),
      line_re_(std::make_unique<re2::RE2>(other.expression_, options())),
      anchored_to_text_(other.anchored_to_text_),
      prefilter_(other.prefilter_) {
  if (other.whole_re_) whole_re_ = std::make_unique<re2::RE2>("(?m)" + expression_, options());
}

LineSearcher::LineSearcher(LineSearcher&&) noexcept = default;
LineSearcher::~LineSearcher() = default;

bool LineSearcher::per_line_only(std::string_view text) const {
  return anchored_to_text_ || std::memchr(text.data(), '\r', text.size()) != nullptr;
}

bool LineSearcher::line_matches(std::string_view line) const {
  return re2::RE2::PartialMatch(line, *line_re_);
}

bool LineSearcher::may_match(std::string_view text) const {
  if (text.empty()) return false;  // no lines at all
  // The literals decide alone: a text that holds one is searched line by line anyway.
  if (prefilter_) return prefilter_->may_match(text);
  if (per_line_only(text)) {
    // The per-line expression on the whole text finds every match that lies inside a line, but
    // not one that ends before a "\r\n" ("x$"); only the line-by-line test is exact here.
    for (std::string_view line : split_lines(text)) {
      if (line_matches(line)) return true;
    }
    return false;
  }
  return whole_re_->Match(text, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::vector<std::size_t> LineSearcher::matching_lines(std::string_view text,
                                                      const Lines& lines) const {
  std::vector<std::size_t> found;
  if (lines.empty()) return found;
  if (per_line_only(text)) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (line_matches(lines[i])) found.push_back(i);
    }
    return found;
  }
  auto offset = [&](std::string_view v) {
    return static_cast<std::size_t>(v.data() - text.data());
  };
  std::size_t k = 0;  // the first line not yet decided
  while (k < lines.size()) {
    re2::StringPiece m;
    if (!whole_re_->Match(text, offset(lines[k]), text.size(), re2::RE2::UNANCHORED, &m, 1)) {
      break;
    }
    const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
    // The line the match starts in: the last one beginning at or before it. A match right after
    // the final "\n" lies in no line.
    auto next =
        std::upper_bound(lines.begin() + static_cast<std::ptrdiff_t>(k), lines.end(), at,
                         [&](std::size_t pos, std::string_view l) { return pos < offset(l); });
    const std::size_t line = static_cast<std::size_t>(next - lines.begin()) - 1;
    const std::string_view l = lines[line];
    if (line == lines.size() - 1 && at > offset(l) + l.size()) break;
    // A match that stays inside its line is a match of that line; one that runs over the end
    // may not be.
    if (at + m.size() <= offset(l) + l.size() || line_matches(l)) found.push_back(line);
    k = line + 1;
  }
  return found;
}

}  // namespace kelvra::core::tools::builtin::internal
