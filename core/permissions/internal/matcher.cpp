#include "core/permissions/internal/matcher.hpp"

#include <re2/re2.h>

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

Glob::Glob(std::string_view pattern) : pattern_(pattern) {
  prefix_ = pattern.size() >= 2 && pattern.ends_with(":*");
  if (!prefix_) re_.emplace(glob_to_regex(pattern));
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

}  // namespace kelvra::core::permissions::internal
