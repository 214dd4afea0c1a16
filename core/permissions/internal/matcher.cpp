#include "core/permissions/internal/matcher.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "core/permissions/internal/lexical_path.hpp"
#include "core/permissions/shell_command.hpp"

namespace kelvra::core::permissions::internal {

namespace {

// The text between an anchored expression's "^" and "$".
std::string body_of(std::string_view pattern) {
  const std::string re = glob_to_regex(pattern);
  return re.substr(1, re.size() - 2);
}

}  // namespace

std::string glob_to_regex(std::string_view pattern) {
  std::string re = "^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        re += ".*";
        ++i;
        if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;
      } else {
        re += "[^/\\\\]*";
      }
    } else if (c == '?') {
      re += "[^/\\\\]";
    } else if (std::string_view("$()+.[\\]^{|}").find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  re += '$';
  return re;
}

std::string normalise_path_pattern(std::string_view pattern) {
  if (pattern.size() >= 2 && pattern.ends_with(":*")) {
    const std::string_view prefix = pattern.substr(0, pattern.size() - 2);
    std::string out = lexical_path(prefix);
    if (out == ".") out.clear();
    if (!out.empty() && out.back() != '/' && (prefix.ends_with('/') || prefix.ends_with('\\'))) {
      out += '/';
    }
    return out + ":*";
  }
  return lexical_path(pattern);
}

Regex::Regex(const std::string& expression) {
  RE2::Options options;  // UTF-8, case-sensitive, "." stops at a line feed, classes do not
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(expression, options);
  if (re->ok()) re_ = std::move(re);
}

Regex::~Regex() = default;

bool Regex::full_match(std::string_view value) const {
  return re_ != nullptr && RE2::FullMatch(value, *re_);
}

bool Regex::partial_match(std::string_view value) const {
  return re_ != nullptr && RE2::PartialMatch(value, *re_);
}

namespace {

// The runs of text and wildcards of a glob, read as glob_to_regex reads it; nothing for a glob
// with a "?" (one character of the expression is not one byte of the value) or with several
// wildcard runs of which one stops at "/" (those need the expression's search).
std::optional<std::vector<std::string>> text_runs(std::string_view pattern, bool& spans_slash) {
  std::vector<std::string> texts(1);
  std::vector<bool> spans;  // per wildcard run
  bool in_wildcard = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '?') return std::nullopt;
    if (c != '*') {
      if (in_wildcard) texts.emplace_back();
      in_wildcard = false;
      texts.back().push_back(c);
      continue;
    }
    bool spanning = false;
    if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
      spanning = true;
      ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;  // "**/" may match nothing
    }
    if (!in_wildcard) spans.push_back(spanning);
    spans.back() = spans.back() || spanning;
    in_wildcard = true;
  }
  if (in_wildcard) texts.emplace_back();
  spans_slash = true;
  for (bool s : spans) spans_slash = spans_slash && s;
  if (!spans_slash && spans.size() > 1) return std::nullopt;
  return texts;
}

// Whether the expression's "." and classes read `value` one byte at a time as the runs do: only
// ASCII, and no line feed (which "." does not match).
bool plain_ascii(std::string_view value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') return false;
  }
  return true;
}

}  // namespace

bool Glob::Runs::matches(std::string_view value) const {
  if (texts.size() == 1) return value == texts[0];
  const std::string& first = texts.front();
  const std::string& last = texts.back();
  if (value.size() < first.size() + last.size() || !value.starts_with(first) ||
      !value.ends_with(last)) {
    return false;
  }
  std::string_view middle = value.substr(first.size(), value.size() - first.size() - last.size());
  if (!spans_slash) return middle.find('/') == std::string_view::npos;  // one run stopping at "/"
  // Each run of text found at its first place after the one before: the wildcards between them
  // take whatever lies around.
  for (size_t i = 1; i + 1 < texts.size(); ++i) {
    const size_t at = middle.find(texts[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + texts[i].size());
  }
  return true;
}

Glob::Glob(std::string_view pattern) : pattern_(pattern) {
  prefix_ = pattern.size() >= 2 && pattern.ends_with(":*");
  if (prefix_) return;
  re_.emplace(glob_to_regex(pattern));
  bool spans_slash = true;
  if (re_->ok()) {
    if (auto texts = text_runs(pattern, spans_slash)) runs_ = Runs{std::move(*texts), spans_slash};
  }
}

bool Glob::matches(std::string_view value) const {
  if (prefix_) return value.starts_with(std::string_view(pattern_).substr(0, pattern_.size() - 2));
  // Backslashes count as "/"; most values have none and are matched as they are.
  std::string normalised;
  if (value.find('\\') != std::string_view::npos) {
    normalised.assign(value);
    for (char& c : normalised) {
      if (c == '\\') c = '/';
    }
    value = normalised;
  }
  if (!re_->ok()) return value.starts_with(pattern_);
  if (runs_ && plain_ascii(value)) return runs_->matches(value);
  return re_->full_match(value);
}

PathPattern::PathPattern(std::string_view pattern)
    : text_(normalise_path_pattern(pattern)), glob_(text_) {
  if (text_.size() >= 2 && text_.ends_with(":*")) return;
  const bool absolute = text_.starts_with('/');
  std::string tail(absolute ? "(?:" : "(?:^|/)(?:");
  tail.append(body_of(text_)).append(")$");
  tail_.emplace(tail);
}

bool PathPattern::covers_a_tail(std::string_view tails) const {
  const bool absolute = text_.starts_with('/');
  std::string rooted(1, '/');
  rooted.append(tails);
  auto slashed = [](std::string_view s) {
    std::string out(1, '/');
    out.append(s);
    return out;
  };
  if (!tail_) {
    const std::string prefix = text_.substr(0, text_.size() - 2);
    if (absolute) return rooted.find(prefix) != std::string::npos;
    return tails.starts_with(prefix) || rooted.find(slashed(prefix)) != std::string::npos;
  }
  if (!tail_->ok()) {
    return absolute ? rooted.find(text_) != std::string::npos
                    : tails.starts_with(text_) || rooted.find(slashed(text_)) != std::string::npos;
  }
  return tail_->partial_match(absolute ? std::string_view(rooted) : tails);
}

CommandPattern::CommandPattern(std::string_view pattern)
    : text(pattern), glob(pattern), loose("(?:^|[ /])(?:" + body_of(pattern) + ")$") {
  if (pattern.size() < 2 || !pattern.ends_with(":*")) return;
  prefix = true;
  prefix_text = std::string(pattern.substr(0, pattern.size() - 2));
  loose_prefix = shell::loose_words(prefix_text);
  const shell::CommandLine line = shell::parse_command_line(prefix_text);
  if (!line.confident || line.compound || line.commands.size() > 1) return;
  words.emplace();
  if (!line.commands.empty()) {
    for (const auto& w : line.commands[0].words) words->push_back(w.text);
  }
}

RuleMatcher::RuleMatcher(std::string tool_name, std::optional<std::string> arg_pattern)
    : tool_name_(std::move(tool_name)), arg_pattern_(std::move(arg_pattern)) {}

const Glob& RuleMatcher::tool_glob() const {
  std::call_once(tool_once_, [this] { tool_glob_.emplace(tool_name_); });
  return *tool_glob_;
}

const Glob& RuleMatcher::arg_glob() const {
  std::call_once(arg_once_, [this] { arg_glob_.emplace(arg_pattern_.value_or(std::string())); });
  return *arg_glob_;
}

const PathPattern& RuleMatcher::path() const {
  std::call_once(path_once_, [this] { path_.emplace(arg_pattern_.value_or(std::string())); });
  return *path_;
}

const CommandPattern& RuleMatcher::command() const {
  std::call_once(command_once_, [this] { command_.emplace(arg_pattern_.value_or(std::string())); });
  return *command_;
}

std::optional<PatternBase> RuleMatcher::base(std::string_view workspace) const {
  std::call_once(base_once_, [this] {
    std::string pat = normalise_path_pattern(arg_pattern_.value_or(std::string()));
    const std::string whole = pat;
    size_t literal_end = std::string::npos;
    if (pat.size() >= 2 && pat.ends_with(":*")) {
      pat.resize(pat.size() - 2);
      literal_end = pat.size();
    } else {
      literal_end = pat.find_first_of("*?");
    }
    std::string literal = pat;
    if (literal_end != std::string::npos) {
      const size_t slash = pat.rfind('/', literal_end == 0 ? 0 : literal_end - 1);
      literal =
          slash == std::string::npos || literal_end == 0 ? std::string() : pat.substr(0, slash);
      if (pat.starts_with('/') && literal.empty() && literal_end > 0) literal = std::string(1, '/');
    }
    written_base_.rest = whole.substr(std::min(literal.size(), whole.size()));
    written_base_.base = std::move(literal);
  });
  PatternBase out = written_base_;
  std::string& literal = out.base;
  if (literal.starts_with('/')) {
    const PlacedPath placed = place_path(literal, workspace);
    if (!placed.inside) return std::nullopt;
    literal = *placed.inside;
  }
  if (literal.empty()) literal = std::string(1, '.');
  if (literal == ".." || literal.starts_with("../")) return std::nullopt;
  return out;
}

}  // namespace kelvra::core::permissions::internal
