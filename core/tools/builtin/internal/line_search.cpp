#include "core/tools/builtin/internal/line_search.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/utf8.hpp"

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
  // Refused before it is compiled: compiling costs time in the length of the expression.
  if (expression.size() > kMaxExpressionBytes) {
    return platform::Error(platform::ErrorKind::kInvalidArgument,
                           fmt::format("the pattern is {} bytes, over the limit of {} bytes",
                                       expression.size(), kMaxExpressionBytes));
  }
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

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Escape {
  std::size_t length;  // the backslash included
  bool line_feed;      // it stands for U+000A
};

// The escape that starts at `s[at]`, a backslash.
Escape escape_at(std::string_view s, std::size_t at) {
  const std::size_t n = s.size();
  if (at + 1 >= n) return {1, false};
  const char c = s[at + 1];
  if (c == 'n') return {2, true};
  if (c == 'x') {
    if (at + 2 < n && s[at + 2] == '{') {
      const std::size_t close = s.find('}', at + 3);
      if (close == std::string_view::npos) return {2, false};
      std::uint32_t value = 0;
      bool hex = close > at + 3;
      for (std::size_t i = at + 3; i < close && hex; ++i) {
        const int d = hex_digit(s[i]);
        hex = d >= 0 && value <= 0x10FFFF;
        value = value * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
      }
      return {close - at + 1, hex && value == 0x0A};
    }
    if (at + 3 < n && hex_digit(s[at + 2]) >= 0 && hex_digit(s[at + 3]) >= 0) {
      return {4, hex_digit(s[at + 2]) * 16 + hex_digit(s[at + 3]) == 0x0A};
    }
    return {2, false};
  }
  if (c >= '0' && c <= '7') {  // up to three octal digits
    std::size_t end = at + 1;
    int value = 0;
    while (end < n && end < at + 4 && s[end] >= '0' && s[end] <= '7') {
      value = value * 8 + (s[end] - '0');
      ++end;
    }
    return {end - at, value == 0x0A};
  }
  if ((c == 'p' || c == 'P') && at + 2 < n && s[at + 2] == '{') {
    const std::size_t close = s.find('}', at + 3);
    return {close == std::string_view::npos ? n - at : close - at + 1, false};
  }
  return {1 + platform::utf8_char_length(s, at + 1), false};
}

}  // namespace

bool needs_line_feed(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] == '\\' && i + 1 < n && s[i + 1] == 'Q') {
      // Literal text up to \E: a line feed in it is one as written, refused before this.
      const std::size_t end = s.find("\\E", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (s[i] == '\\') {
      const Escape escape = escape_at(s, i);
      if (escape.line_feed) return true;
      i += escape.length;
    } else if (s[i] == '[') {
      std::size_t j = i + 1;
      const bool negated = j < n && s[j] == '^';
      if (negated) ++j;
      bool line_feed = false;
      bool other = false;
      if (j < n && s[j] == ']') {  // a "]" first is a member
        other = true;
        ++j;
      }
      while (j < n && s[j] != ']') {
        if (s[j] == '[' && j + 1 < n && s[j + 1] == ':') {
          if (const std::size_t close = s.find(":]", j + 2); close != std::string_view::npos) {
            other = true;
            j = close + 2;
            continue;
          }
        }
        if (s[j] == '\\') {
          const Escape escape = escape_at(s, j);
          (escape.line_feed ? line_feed : other) = true;
          j += escape.length;
          continue;
        }
        other = true;
        j += platform::utf8_char_length(s, j);
      }
      if (!negated && line_feed && !other) return true;
      i = j + 1;
    } else {
      i += platform::utf8_char_length(s, i);
    }
  }
  return false;
}

}  // namespace kelvra::core::tools::builtin::internal
