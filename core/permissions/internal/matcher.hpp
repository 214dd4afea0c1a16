// What a rule is matched with, made once: the permission globs of its tool part and of its pattern
// turned into regular expressions, its pattern read as a path pattern and as a shell command
// pattern. A rule made by parse() carries one, shared by its copies, so that no question builds an
// expression: a grep under a path rule asks about every file it holds.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/internal/lexical_path.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace kelvra::core::permissions::internal {

// The regular expression of a permission glob, anchored at both ends, read byte by byte (Regex):
// "**" spans anything, "*" any bytes but a separator ("/" and "\", or "/" alone), a line feed, a
// control byte and a byte that is not UTF-8 included, "?" one such byte or one character written
// in UTF-8. Every other byte stands for itself.
std::string glob_to_regex(std::string_view pattern, Separators stops = Separators::kBoth);

// A path pattern taken the way paths are: "./secrets/**" is "secrets/**", "src/:*" keeps its "/".
std::string normalise_path_pattern(std::string_view pattern);

// A regular expression compiled once; one that does not compile matches nothing and says so. It
// reads the value as bytes (Latin-1, "." matching a line feed): a name is any run of bytes.
class Regex {
 public:
  explicit Regex(const std::string& expression);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool ok() const { return re_ != nullptr; }
  bool full_match(std::string_view value) const;
  bool partial_match(std::string_view value) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// The permission glob (PermissionRule::glob_match) of one pattern.
class Glob {
 public:
  explicit Glob(std::string_view pattern);

  // The value with its backslashes read as "/".
  bool matches(std::string_view value) const;
  // The value as it stands, its backslashes ordinary bytes that "*" and "?" span.
  bool matches_as_posix(std::string_view value) const;

 private:
  // The shape most path rules have ("**/.env", "secret/**", "*.pem", a plain name): runs of
  // text between wildcards, where every wildcard run spans "/" (holds a "**") or there is one
  // run only. Such a glob is matched by comparing its runs with the value, which asks a path
  // about every file a tool holds far faster than the expression does, and says the same of
  // every value (with its backslashes turned first, as the expression of the both-separator
  // form; as it stands, as the "/"-only form).
  struct Runs {
    std::vector<std::string> texts;  // the runs of text, in order (empty ones kept at the ends)
    bool spans_slash = true;         // the wildcard runs match "/" as well
    bool matches(std::string_view value) const;
  };

  bool shared_match(std::string_view value) const;

  std::string pattern_;
  bool prefix_ = false;  // "<prefix>:*": a plain prefix test
  std::optional<Regex> re_;
  // The "/"-only form, when the pattern has a "*" or "?" that it tells from re_.
  std::optional<Regex> posix_re_;
  std::optional<Runs> runs_;
};

// A path pattern (normalised as above) and the expression that tries it at the trailing runs of
// a path's components.
class PathPattern {
 public:
  explicit PathPattern(std::string_view pattern);

  const std::string& text() const { return text_; }
  // The value placed with both separators, or (kSlash) placed as a name stands here.
  bool matches(std::string_view value, Separators separators = Separators::kBoth) const {
    return separators == Separators::kBoth ? glob_.matches(value) : glob_.matches_as_posix(value);
  }
  // Whether the pattern covers some trailing run of the components of `tails` ("a/b/c": "a/b/c",
  // "b/c" or "c"; "/b/c" and so on for an absolute pattern), in one linear pass.
  bool covers_a_tail(std::string_view tails, Separators separators = Separators::kBoth) const;

 private:
  std::string text_;
  Glob glob_;
  std::optional<Regex> tail_;        // absent for a prefix pattern
  std::optional<Regex> posix_tail_;  // the "/"-only form, when it differs
};

// A pattern as tested against shell commands: a prefix of words ("git push:*") or a glob over a
// command's words joined by one space.
struct CommandPattern {
  explicit CommandPattern(std::string_view pattern);

  std::string text;
  Glob glob;
  bool prefix = false;
  std::string prefix_text;
  // The prefix's words as the shell reads them; absent when the prefix is not one plain command
  // (then it is tested as text against the raw line).
  std::optional<std::vector<std::string>> words;
  // The prefix's loose words, for a line that does not parse with confidence.
  std::vector<std::string> loose_prefix;
  // The glob, started at a word or after a "/" of one, reaching the end of a run of words.
  Regex loose;
};

// The fixed leading part of a path pattern and what follows it.
struct PatternBase {
  // The folder (or file), relative to the workspace, at or below which lies every file of the
  // workspace that the pattern covers: its components before the first wildcard ("secret/**"
  // gives "secret", "**/.env" the workspace itself ".", ".env" the file itself).
  std::string base;
  // The normalised pattern after that part ("/**", "", "/:*"); with `base` in place of the
  // leading part, the same pattern.
  std::string rest;
};

// The parts of one rule, each made on first use and kept. Shared between threads.
class RuleMatcher {
 public:
  RuleMatcher(std::string tool_name, std::optional<std::string> arg_pattern);
  RuleMatcher(const RuleMatcher&) = delete;
  RuleMatcher& operator=(const RuleMatcher&) = delete;

  const Glob& tool_glob() const;
  // The pattern's parts; only for a rule with a pattern.
  const Glob& arg_glob() const;
  const PathPattern& path() const;
  const CommandPattern& command() const;
  // The fixed leading part of the pattern in `workspace`: the workspace itself for an absolute
  // pattern whose fixed part lies above it ("/**/.env", "/home/*/proj/secret/**"), nothing for
  // one outside it, or one that climbs out of it.
  std::optional<PatternBase> base(std::string_view workspace) const;
  // The fixed leading part of an absolute pattern whose folder lies outside `workspace` and not
  // above it, relative to the file system's root ("/etc/ssl/**" gives "etc/ssl"): the files it
  // covers there can have second names inside the workspace. Nothing for any other pattern.
  std::optional<std::string> outside_base(std::string_view workspace) const;

 private:
  const std::string tool_name_;
  const std::optional<std::string> arg_pattern_;
  mutable std::once_flag tool_once_, arg_once_, path_once_, command_once_, base_once_;
  // The leading part as the pattern writes it (absolute or relative), and the rest.
  mutable PatternBase written_base_;
  mutable std::optional<Glob> tool_glob_;
  mutable std::optional<Glob> arg_glob_;
  mutable std::optional<PathPattern> path_;
  mutable std::optional<CommandPattern> command_;
};

}  // namespace kelvra::core::permissions::internal
