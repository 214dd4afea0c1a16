#include "platform/ignore.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/files.hpp"

namespace kelvra::platform {
namespace {

bool has_wildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here sets it
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The value of core.excludesFile in one git config file, if it sets one.
std::optional<std::string> excludes_file_in(const std::filesystem::path& config) {
  auto text = read_file(config);
  if (!text.ok()) return std::nullopt;
  std::optional<std::string> found;
  std::istringstream in(*text);
  std::string line;
  bool in_core = false;
  while (std::getline(in, line)) {
    std::string_view l = trim_ascii(line);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      size_t close = l.find(']');
      std::string name = lower(trim_ascii(
          l.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
      in_core = name == "core";
      continue;
    }
    if (!in_core) continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trim_ascii(l.substr(0, eq))) != "excludesfile") continue;
    std::string_view value = trim_ascii(l.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    found = std::string(value);
  }
  return found;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing spaces go, unless the last one is escaped.
    while (!line.empty() && line.back() == ' ') {
      if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    Rule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/' &&
        !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      rule.dir_only = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    if (line.empty()) continue;
    rule.anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    if (!rule.anchored && !has_wildcard(line)) {
      rule.fast = Rule::Fast::kLiteral;
      rule.fast_text = std::string(line);
    } else if (!rule.anchored && line.size() > 1 && line.front() == '*' &&
               !has_wildcard(line.substr(1))) {
      rule.fast = Rule::Fast::kSuffix;
      rule.fast_text = std::string(line.substr(1));
    } else {
      auto glob = GlobPattern::compile(line, {GlobDialect::kGitignore, false});
      if (!glob.ok()) continue;
      rule.glob = std::move(*glob);
    }
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

IgnoreRules IgnoreRules::load(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text.ok()) return {};
  return parse(*text);
}

IgnoreMatch IgnoreRules::match(std::span<const std::string_view> relative, bool is_dir) const {
  if (relative.empty()) return IgnoreMatch::kNone;
  std::string_view name = relative.back();
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& r = *it;
    if (r.dir_only && !is_dir) continue;
    bool hit = false;
    switch (r.fast) {
      case Rule::Fast::kLiteral:
        hit = name == r.fast_text;
        break;
      case Rule::Fast::kSuffix:
        hit = name.size() >= r.fast_text.size() &&
              name.substr(name.size() - r.fast_text.size()) == r.fast_text;
        break;
      case Rule::Fast::kNone:
        hit = r.anchored ? r.glob->matches_components(relative)
                         : r.glob->matches_components(std::span<const std::string_view>(&name, 1));
        break;
    }
    if (hit) return r.negated ? IgnoreMatch::kWhitelist : IgnoreMatch::kIgnore;
  }
  return IgnoreMatch::kNone;
}

std::optional<std::filesystem::path> global_git_excludes_file() {
  return global_git_excludes_file(env("HOME"), env("XDG_CONFIG_HOME"));
}

std::optional<std::filesystem::path> global_git_excludes_file(
    const std::optional<std::string>& home_value, const std::optional<std::string>& xdg_value) {
  auto set = [](const std::optional<std::string>& v) {
    return v && !v->empty() ? v : std::optional<std::string>();
  };
  std::optional<std::string> home = set(home_value);
  std::optional<std::string> xdg = set(xdg_value);
  std::optional<std::filesystem::path> config_dir;
  if (xdg) {
    config_dir = std::filesystem::path(*xdg);
  } else if (home) {
    config_dir = std::filesystem::path(*home) / ".config";
  }
  std::optional<std::string> value;
  if (config_dir) {
    if (auto v = excludes_file_in(*config_dir / "git" / "config")) value = v;
  }
  if (home) {
    if (auto v = excludes_file_in(std::filesystem::path(*home) / ".gitconfig")) value = v;
  }
  if (value) {
    if (value->rfind("~/", 0) == 0) {
      if (!home) return std::nullopt;
      return std::filesystem::path(*home) / value->substr(2);
    }
    return std::filesystem::path(*value);
  }
  if (config_dir) return *config_dir / "git" / "ignore";
  return std::nullopt;
}

}  // namespace kelvra::platform
