/*
 * Compiles wildcard patterns and matches them against paths, one component at a time. Compiling
 * expands braces into plain alternatives, splits each at "/" and parses every component into a
 * segment of tokens. Matching runs each alternative as a small automaton whose states count the
 * segments matched so far, and a component matcher with star backtracking decides each step. A
 * full match reads the last state, while the pruning query reads the earlier ones. Matching does
 * not change the compiled pattern.
 */
#include "platform/glob.hpp"

#include <fmt/format.h>

#include <utility>

namespace kelvra::platform {
namespace {

using Token = GlobPattern::Token;
using Segment = GlobPattern::Segment;

// Each two-way group doubles the count, so ten of them reach 1024 and still compile, while an
// eleventh is refused.
constexpr size_t kMaxBraceAlternatives = 1024;

Error syntax_error(size_t position, std::string_view reason) {
  return Error(fmt::format("Pattern syntax error near position {}: {}", position, reason));
}

// Decodes the code point at `s[i]`; sets `len` to its byte length (1 for a byte that does not
// start a valid sequence, so that malformed names still match byte by byte).
char32_t decode(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the sequence length; 0 marks a byte that cannot start
  // one. For the bytes C3 A9, n is 2, the lead contributes 3, and (3 << 6) | 0x29 gives 0xE9.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text counts as a single byte. The length is at least 1 on
  // every path, so callers always move forward.
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return b;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      len = 1;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

// Matches greedily and remembers only the latest star. When a later token fails, that star takes
// one more code point and matching resumes after it. For "*ab" on "aab", the literal fails at 0,
// the star takes the first "a", and "ab" then matches at 1.
bool match_component(const std::vector<Token>& tokens, std::string_view s) {
  size_t ti = 0, si = 0;
  size_t star_ti = SIZE_MAX, star_si = 0;
  const size_t n = tokens.size();
  while (si < s.size()) {
    if (ti < n) {
      const Token& tok = tokens[ti];
      switch (tok.kind) {
        case Token::Kind::kStar:
          // The star first tries to match nothing; the saved positions are where a retry starts.
          star_ti = ti++;
          star_si = si;
          continue;
        case Token::Kind::kLiteral:
          if (s.compare(si, tok.literal.size(), tok.literal) == 0) {
            si += tok.literal.size();
            ++ti;
            continue;
          }
          break;
        case Token::Kind::kAny: {
          size_t len = 0;
          decode(s, si, len);
          si += len;
          ++ti;
          continue;
        }
        case Token::Kind::kClass: {
          size_t len = 0;
          char32_t cp = decode(s, si, len);
          bool in = false;
          for (const auto& [lo, hi] : tok.ranges) {
            if (cp >= lo && cp <= hi) {
              in = true;
              break;
            }
          }
          // A code point is consumed if it is in the set of a plain class or outside the set of a
          // negated one.
          if (in != tok.negated) {
            si += len;
            ++ti;
            continue;
          }
          break;
        }
      }
    }
    // Reached when a token fails or when the tokens run out with text left. Without a star to
    // widen, no other way to match remains.
    if (star_ti == SIZE_MAX) return false;
    size_t len = 0;
    decode(s, star_si, len);
    // Stepping by whole code points keeps "?" and classes from starting in the middle of a valid
    // UTF-8 sequence.
    star_si += len;
    si = star_si;
    ti = star_ti + 1;
  }
  while (ti < n && tokens[ti].kind == Token::Kind::kStar) ++ti;
  // The text is used up, so only stars, which can match nothing, may be left over.
  return ti == n;
}

// The states of the segment automaton after the recursive segments at the front of `states` may
// have matched nothing.
void close_over_recursive(const std::vector<Segment>& segs, std::vector<char>& states) {
  for (size_t s = 0; s < segs.size(); ++s) {
    if (states[s] && segs[s].recursive) states[s + 1] = 1;
  }
}

// Runs the automaton over `components`; the result has one flag per state (segs.size() + 1).
std::vector<char> run(const std::vector<Segment>& segs,
                      std::span<const std::string_view> components) {
  std::vector<char> states(segs.size() + 1, 0), next(segs.size() + 1, 0);
  states[0] = 1;
  close_over_recursive(segs, states);
  for (std::string_view comp : components) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t s = 0; s < segs.size(); ++s) {
      if (!states[s]) continue;
      if (segs[s].recursive) {
        // A recursive segment takes the component and stays where it is, ready for more.
        next[s] = 1;
        any = true;
      } else if (match_component(segs[s].tokens, comp)) {
        next[s + 1] = 1;
        any = true;
      }
    }
    states.swap(next);
    // The swap comes first, so a run that dies returns all-zero flags and not those of the
    // previous component.
    if (!any) break;
    close_over_recursive(segs, states);
  }
  return states;
}

void push_literal(std::vector<Token>& tokens, std::string_view text) {
  // Merging keeps a plain component such as "src" as one token although it is parsed byte by byte.
  // The literal prefix built in compile depends on this.
  if (!tokens.empty() && tokens.back().kind == Token::Kind::kLiteral) {
    tokens.back().literal.append(text);
  } else {
    Token t;
    t.kind = Token::Kind::kLiteral;
    t.literal = std::string(text);
    tokens.push_back(std::move(t));
  }
}

// Parses "[...]" starting at `text[i]` (the "["); on success `i` is just past the "]".
Result<Token> parse_class(std::string_view text, size_t& i, size_t base, GlobDialect dialect) {
  const size_t open = i;
  Token tok;
  tok.kind = Token::Kind::kClass;
  size_t j = i + 1;
  // In the kGlob dialect "^" is an ordinary member of the set.
  if (j < text.size() &&
      (text[j] == '!' || (dialect == GlobDialect::kGitignore && text[j] == '^'))) {
    tok.negated = true;
    ++j;
  }
  bool first = true;
  while (true) {
    if (j >= text.size()) return syntax_error(base + open, "invalid range pattern");
    // A "]" in first place is a member, not the end: "[]a]" matches "]" or "a".
    if (text[j] == ']' && !first) break;
    first = false;
    size_t len = 0;
    if (dialect == GlobDialect::kGitignore && text[j] == '\\' && j + 1 < text.size()) ++j;
    char32_t lo = decode(text, j, len);
    j += len;
    char32_t hi = lo;
    // A "-" just before the closing bracket is literal, so "[a-]" holds "a" and "-".
    if (j + 1 < text.size() && text[j] == '-' && text[j + 1] != ']') {
      ++j;
      if (dialect == GlobDialect::kGitignore && text[j] == '\\' && j + 1 < text.size()) ++j;
      hi = decode(text, j, len);
      j += len;
      if (hi < lo) {
        if (dialect == GlobDialect::kGlob)
          return syntax_error(base + open, "invalid range pattern");
        continue;  // an empty range matches nothing, as git reads it
      }
    }
    tok.ranges.emplace_back(lo, hi);
  }
  i = j + 1;
  return tok;
}

// Parses one component (no "/") of an alternative; `base` is its byte position in the pattern.
Result<Segment> parse_segment(std::string_view text, size_t base, GlobDialect dialect) {
  Segment seg;
  if (text == "**") {
    seg.recursive = true;
    return seg;
  }
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '*') {
      size_t run = 1;
      while (i + run < text.size() && text[i + run] == '*') ++run;
      if (dialect == GlobDialect::kGlob && run >= 3) {
        // The offset of 2 points at the third star of the run, the first one that is too many.
        return syntax_error(base + i + 2, "wildcards are either regular `*` or recursive `**`");
      }
      if (dialect == GlobDialect::kGlob && run == 2) {
        // A component that is exactly "**" returned earlier, so this pair shares its component
        // with other text.
        return syntax_error(base + i, "recursive wildcards must form a single path component");
      }
      if (seg.tokens.empty() || seg.tokens.back().kind != Token::Kind::kStar) {
        Token t;
        t.kind = Token::Kind::kStar;
        seg.tokens.push_back(std::move(t));
      }
      i += run;
    } else if (c == '?') {
      Token t;
      t.kind = Token::Kind::kAny;
      seg.tokens.push_back(std::move(t));
      ++i;
    } else if (c == '[') {
      KELVRA_ASSIGN_OR_RETURN(Token t, parse_class(text, i, base, dialect));
      seg.tokens.push_back(std::move(t));
    } else if (c == '\\' && dialect == GlobDialect::kGitignore && i + 1 < text.size()) {
      // Only one byte is taken after the backslash. The remaining bytes of a multi-byte character
      // follow as literals and join it in the same token.
      push_literal(seg.tokens, text.substr(i + 1, 1));
      i += 2;
    } else {
      push_literal(seg.tokens, text.substr(i, 1));
      ++i;
    }
  }
  return seg;
}

// Expands "{a,b}" groups (nested ones too) into the list of plain alternatives.
Status expand_braces(std::string_view text, GlobDialect dialect, size_t base,
                     std::vector<std::string>& out) {
  // Find the first top-level "{" outside a class and its matching "}".
  size_t open = std::string_view::npos;
  // Braces inside a class are ordinary members, so the search for a group skips over classes.
  bool in_class = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && dialect == GlobDialect::kGitignore) {
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      if (i + 1 < text.size() && (text[i + 1] == '!' || text[i + 1] == '^')) ++i;
      // A "]" in first place does not close the class, in line with parse_class.
      if (i + 1 < text.size() && text[i + 1] == ']') ++i;
      continue;
    }
    if (c == '}') return syntax_error(base + i, "unbalanced braces");
    if (c == '{') {
      open = i;
      break;
    }
  }
  // Without a group left, the text is a finished alternative; this is where the recursion ends and
  // the limit is counted.
  if (open == std::string_view::npos) {
    if (out.size() >= kMaxBraceAlternatives) {
      return syntax_error(base, "too many brace alternatives");
    }
    out.emplace_back(text);
    return {};
  }
  int depth = 0;
  std::vector<size_t> commas;
  size_t close = std::string_view::npos;
  for (size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && dialect == GlobDialect::kGitignore) {
      ++i;
      continue;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) {
        close = i;
        break;
      }
    } else if (c == ',' && depth == 1) {
      // Commas of nested groups stay in the text for the recursive call: "{a,{b,c}}" splits into
      // "a" and "{b,c}" first.
      commas.push_back(i);
    }
  }
  if (close == std::string_view::npos) return syntax_error(base + open, "unbalanced braces");
  std::string_view head = text.substr(0, open);
  std::string_view tail = text.substr(close + 1);
  size_t start = open + 1;
  // The closing brace serves as the last separator, so the loop also covers the final option and a
  // group without commas.
  commas.push_back(close);
  for (size_t comma : commas) {
    // One option replaces the whole group: "*.{ts,tsx}" yields "*.ts", then "*.tsx". Groups in the
    // tail are expanded by the recursive call.
    std::string joined(head);
    joined.append(text.substr(start, comma - start));
    joined.append(tail);
    KELVRA_RETURN_IF_ERROR(expand_braces(joined, dialect, base, out));
    start = comma + 1;
  }
  return {};
}

}  // namespace

// The returned views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Result<GlobPattern> GlobPattern::compile(std::string_view pattern, GlobOptions options) {
  GlobPattern out;
  out.text_ = std::string(pattern);
  std::vector<std::string> texts;
  if (options.braces) {
    KELVRA_RETURN_IF_ERROR(
        expand_braces(pattern, options.dialect, options.error_position_base, texts));
  } else {
    texts.emplace_back(pattern);
  }
  for (const std::string& alt : texts) {
    std::vector<Segment> segs;
    size_t i = 0;
    while (i <= alt.size()) {
      size_t j = alt.find('/', i);
      if (j == std::string::npos) j = alt.size();
      if (j > i) {
        KELVRA_ASSIGN_OR_RETURN(Segment seg,
                                parse_segment(std::string_view(alt).substr(i, j - i),
                                              options.error_position_base + i, options.dialect));
        segs.push_back(std::move(seg));
      }
      i = j + 1;
    }
    if (options.dialect == GlobDialect::kGitignore && segs.size() > 1 && segs.back().recursive) {
      // "dir/**" is everything inside dir, not dir itself: one component, then any more.
      Segment one;
      Token star;
      star.kind = Token::Kind::kStar;
      one.tokens.push_back(std::move(star));
      segs.insert(segs.end() - 1, std::move(one));
    }
    out.alternatives_.push_back(std::move(segs));
  }
  if (out.alternatives_.size() == 1) {
    for (const Segment& seg : out.alternatives_.front()) {
      if (seg.recursive || seg.tokens.size() != 1 ||
          seg.tokens.front().kind != Token::Kind::kLiteral) {
        break;
      }
      out.literal_prefix_.push_back(seg.tokens.front().literal);
    }
  }
  return out;
}

bool GlobPattern::matches(std::string_view path) const {
  return matches_components(split_path_components(path));
}

bool GlobPattern::matches_components(std::span<const std::string_view> components) const {
  for (const auto& segs : alternatives_) {
    // The last flag is set only when every segment has been matched and no component is left over.
    if (run(segs, components).back()) return true;
  }
  return false;
}

bool GlobPattern::may_match_below(std::span<const std::string_view> components) const {
  for (const auto& segs : alternatives_) {
    std::vector<char> states = run(segs, components);
    for (size_t s = 0; s < segs.size(); ++s) {
      if (states[s]) return true;
    }
  }
  return false;
}

}  // namespace kelvra::platform
