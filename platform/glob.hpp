// Shell-style wildcard patterns over "/"-separated paths.
//
// One matcher serves three dialects:
//   - kGlob: file-finding patterns ("src/**/*.ts"). "**" must stand as a whole path component and
//     matches zero or more components; "***", "a**" and "**b" are syntax errors.
//   - kGitignore: the pattern language of ignore files. "**" between slashes, leading "**/" and
//     trailing "/**" are recursive; any other run of stars is a plain "*". A trailing "/**" needs
//     at least one component below ("a/**" matches "a/b" but not "a"). "[^...]" negates like
//     "[!...]", and a backslash makes the next character literal.
//   - Braces, in either dialect when `braces` is set: "*.{ts,tsx}" is "*.ts" or "*.tsx".
//
// In every dialect "*" matches any run of characters within one component, "?" one character
// and "[...]" one character of a set or range ("[!...]" one outside it). Characters are UTF-8
// code points. Wildcards match names beginning with "." like any other. Matching is
// case-sensitive and never touches the file system.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kelvra::platform {

enum class GlobDialect { kGlob, kGitignore };

struct GlobOptions {
  GlobDialect dialect = GlobDialect::kGlob;
  bool braces = false;
  // Added to the positions that syntax errors report, for a pattern that is part of a longer
  // text the user wrote.
  size_t error_position_base = 0;
};

class GlobPattern {
 public:
  // A syntax error reads "Pattern syntax error near position {}: {}" with the byte position in
  // `pattern` and one of "recursive wildcards must form a single path component", "wildcards are
  // either regular `*` or recursive `**`", "invalid range pattern" (an unclosed "[") or, with
  // braces, "unbalanced braces" / "too many brace alternatives".
  static Result<GlobPattern> compile(std::string_view pattern, GlobOptions options = {});

  // True when the whole of `path` matches. Components are separated by "/"; empty components
  // ("a//b", a leading or trailing "/") are ignored on both sides.
  bool matches(std::string_view path) const;
  // The same for a path already split into components.
  bool matches_components(std::span<const std::string_view> components) const;

  // Whether some path that starts with `components` (a directory's relative path) could still
  // match: false only when no path below that directory can. Used to prune walks.
  bool may_match_below(std::span<const std::string_view> components) const;

  // The leading components of the pattern that hold no wildcard, unescaped (the same for every
  // brace alternative, else empty). A walk can start there instead of at the base.
  const std::vector<std::string>& literal_prefix() const { return literal_prefix_; }

  const std::string& text() const { return text_; }

  // One piece of a component pattern. Public only so that the matcher's helpers can name it.
  struct Token {
    enum class Kind { kLiteral, kStar, kAny, kClass };
    Kind kind = Kind::kLiteral;
    std::string literal;                                // kLiteral
    std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass: inclusive ranges
    bool negated = false;                               // kClass
  };
  // One path component of the pattern: "**" or a sequence of tokens.
  struct Segment {
    bool recursive = false;
    std::vector<Token> tokens;
  };

 private:
  std::string text_;
  std::vector<std::vector<Segment>> alternatives_;
  std::vector<std::string> literal_prefix_;
};

// Splits on "/" and drops empty components.
std::vector<std::string_view> split_path_components(std::string_view path);

}  // namespace kelvra::platform
