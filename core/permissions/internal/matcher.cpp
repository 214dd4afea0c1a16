#include "core/permissions/internal/matcher.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>

#include "core/permissions/internal/lexical_path.hpp"
#include "core/permissions/shell_command.hpp"

namespace kelvra::core::permissions::internal {

namespace {

// The text between an anchored expression's "^" and "$".
std::string body_of(std::string_view pattern, Separators stops = Separators::kBoth) {
  const std::string re = glob_to_regex(pattern, stops);
  return re.substr(1, re.size() - 2);
}

// A character of more than one byte in UTF-8 (its lead byte and its continuation bytes), for a
// Latin-1 expression.
constexpr std::string_view kUtf8Character =
    "|[\\xc2-\\xdf][\\x80-\\xbf]|[\\xe0-\\xef][\\x80-\\xbf]{2}|[\\xf0-\\xf4][\\x80-\\xbf]{3}";

// Whether a "*" or "?" of the pattern stops at a separator: then its two forms differ.
bool has_single_wildcard(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '?') return true;
    if (pattern[i] != '*') continue;
    if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
      ++i;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string glob_to_regex(std::string_view pattern, Separators stops) {
  const std::string_view one = stops == Separators::kBoth ? "[^/\\\\]" : "[^/]";
  std::string re = "^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        re += ".*";
        ++i;
        if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;
      } else {
        re.append(one).push_back('*');
      }
    } else if (c == '?') {
      // One byte, or one character written in UTF-8 (as "?" has always read a name's text).
      re.append("(?:").append(one).append(kUtf8Character).push_back(')');
    } else if (std::string_view("$()+.[\\]^{|}").find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      // A control byte or one outside ASCII, written out so that the expression's text is plain.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      re += hex;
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
  RE2::Options options;                                // case-sensitive; classes match a line feed
  options.set_encoding(RE2::Options::EncodingLatin1);  // one byte, one character
  options.set_dot_nl(true);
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

// Whether the absolute path `path` is `folder` or lies below it, by their lexical forms.
bool lies_at_or_below(std::string_view path, std::string_view folder) {
  const std::string p = lexical_path(path);
  const std::string f = lexical_path(folder);
  if (!p.starts_with('/') || !f.starts_with('/') || !p.starts_with(f)) return false;
  return p.size() == f.size() || f == "/" || p[f.size()] == '/';
}

// The runs of text and wildcards of a glob, read as glob_to_regex reads it; nothing for a glob
// with a "?" or with several wildcard runs of which one stops at "/" (those need the expression's
// search).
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
  // The runs answer for both forms; only a glob the expression matches needs its own.
  if (!runs_ && has_single_wildcard(pattern))
    posix_re_.emplace(glob_to_regex(pattern, Separators::kSlash));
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
  return shared_match(value);
}

bool Glob::matches_as_posix(std::string_view value) const {
  if (prefix_) return value.starts_with(std::string_view(pattern_).substr(0, pattern_.size() - 2));
  if (posix_re_) return posix_re_->full_match(value);
  return shared_match(value);
}

// What both forms share: a value without backslashes (or with backslashes that are to stay
// bytes, where only "/" stops the wildcards the runs and re_ may hold).
bool Glob::shared_match(std::string_view value) const {
  if (!re_->ok()) return value.starts_with(pattern_);
  if (runs_) return runs_->matches(value);
  return re_->full_match(value);
}

PathPattern::PathPattern(std::string_view pattern)
    : text_(normalise_path_pattern(pattern)), glob_(text_) {
  if (text_.size() >= 2 && text_.ends_with(":*")) return;
  const bool absolute = text_.starts_with('/');
  auto tail = [&](Separators stops) {
    std::string out(absolute ? "(?:" : "(?:^|/)(?:");
    return out.append(body_of(text_, stops)).append(")$");
  };
  tail_.emplace(tail(Separators::kBoth));
  if (has_single_wildcard(text_)) posix_tail_.emplace(tail(Separators::kSlash));
}

bool PathPattern::covers_a_tail(std::string_view tails, Separators separators) const {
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
  const Regex& tail = separators == Separators::kSlash && posix_tail_ ? *posix_tail_ : *tail_;
  return tail.partial_match(absolute ? std::string_view(rooted) : tails);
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
    const std::string written = arg_pattern_.value_or(std::string());
    std::string pat = normalise_path_pattern(written);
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
    // A backslash read as "/" makes one name of the pattern's text cover a name with a backslash
    // as well ("a\b/**" covers "a\b/k" as "a/b/k"), which lies beside the folder the text
    // names, not below it: such a pattern starts at its root.
    if (written.find('\\') != std::string::npos) {
      literal = pat.starts_with('/') ? std::string(1, '/') : std::string();
    }
    written_base_.rest = whole.substr(std::min(literal.size(), whole.size()));
    written_base_.base = std::move(literal);
  });
  PatternBase out = written_base_;
  std::string& literal = out.base;
  if (literal.starts_with('/')) {
    const PlacedPath placed = place_path(literal, workspace);
    if (placed.inside) {
      literal = *placed.inside;
    } else if (lies_at_or_below(workspace, literal)) {
      // The fixed part lies above the workspace: whatever the pattern covers of it may be
      // anywhere in it (and is matched by its absolute path).
      out.rest = literal + out.rest;
      literal.clear();
    } else {
      return std::nullopt;
    }
  }
  if (literal.empty()) literal = std::string(1, '.');
  if (literal == ".." || literal.starts_with("../")) return std::nullopt;
  return out;
}

std::optional<std::string> RuleMatcher::outside_base(std::string_view workspace) const {
  if (base(workspace)) return std::nullopt;
  const std::string& literal = written_base_.base;
  if (!literal.starts_with('/') || workspace.empty()) return std::nullopt;
  const std::string lexical = lexical_path(literal);
  if (lexical.size() <= 1) return std::nullopt;
  return lexical.substr(1);
}

}  // namespace kelvra::core::permissions::internal
