/*
 * Turns the text of an ignore file into rules that can be looked up quickly, and works out which
 * global excludes file git would use. Both loaders go through open_rules and read_rules to parse,
 * which normalizes each line and hands it to add. There a rule goes either into a hash index or
 * into a list of glob patterns, and its position in rules_ serves as its rank. match asks the
 * indexes first, then the globs, and lets the highest position decide. The search for the global
 * file is separate: it only yields a path and does not load it.
 */
#include "platform/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"

namespace kelvra::platform {
namespace {

// The backslash counts too: the indexes compare plain bytes, so a name with an escape in it has to
// go through the glob matcher.
bool has_wildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A carriage return is dropped only at the end, where getline leaves it for a file with CRLF
  // line ends.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here sets it
  // A variable set to nothing is treated as unset.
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
      // For "[core]" the bracket is at 5, so 4 characters are taken. A header with a subsection,
      // such as [core "x"], yields a different name and so does not count as core.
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
    // The size check keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // No early return: a later setting in the same file replaces an earlier one.
    found = std::string(value);
  }
  return found;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text, bool* cut) {
  IgnoreRules out;
  if (cut != nullptr) *cut = false;
  if (text.size() > kMaxIgnoreFileBytes) {
    // Cut at the last whole line within the bound.
    const size_t nl = text.rfind('\n', kMaxIgnoreFileBytes - 1);
    // The search starts at the bound minus one, so the kept text, newline included, never exceeds
    // the bound. If the first line alone is longer than that, nothing is kept.
    text = text.substr(0, nl == std::string_view::npos ? 0 : nl + 1);
    if (cut != nullptr) *cut = true;
  }
  // Room for every line's rule at once: a long file is read without growing the tables.
  const auto line_count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (line_count > 64) {
    // One more than the newlines, as the last line may lack one.
    const size_t room = std::min(line_count + 1, kMaxIgnoreFileLines);
    out.rules_.reserve(room);
    out.unanchored_.names.reserve(room / 2);
    out.unanchored_.endings.reserve(room / 2);
    out.by_folder_.names.reserve(room / 2);
    out.by_folder_.endings.reserve(room / 2);
  }
  std::vector<std::string_view> parts;
  size_t pos = 0;
  size_t lines = 0;
  while (pos < text.size()) {
    // Blank and comment lines count as well. A text of exactly the maximum number of lines ends
    // the loop by its condition and is not reported as cut.
    if (lines++ == kMaxIgnoreFileLines) {
      if (cut != nullptr) *cut = true;
      break;
    }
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
      // Dropping the backslash leaves a plain name: "\#x" becomes "#x", which can be indexed
      // instead of needing a glob.
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/' &&
        !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      rule.dir_only = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // Tested after the trailing slashes are gone and before the leading one is: "build/" stays
    // unanchored, while "/build" is anchored.
    bool anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    // A run of "**" components matches what one does; a leading "**/" before a single component
    // matches that component at any depth, as a pattern without a "/" does.
    parts.clear();
    // Empty components are skipped, so "a//b" gives the same parts as "a/b".
    for (size_t from = 0; from <= line.size();) {
      size_t slash = line.find('/', from);
      if (slash == std::string_view::npos) slash = line.size();
      const std::string_view part = line.substr(from, slash - from);
      from = slash + 1;
      if (part.empty() || (part == "**" && !parts.empty() && parts.back() == "**")) continue;
      parts.push_back(part);
    }
    if (parts.empty()) continue;
    std::span<const std::string_view> kept(parts);
    if (parts.size() == 2 && parts.front() == "**" && parts.back() != "**") {
      kept = kept.subspan(1);
      anchored = false;
    }
    out.add(rule, kept, anchored);
  }
  return out;
}

// Rules arrive in rising order of position, so overwriting the slot leaves the last rule for that
// key. Directory-only rules have their own slot, so that they don't hide an earlier rule that also
// applies to files.
void IgnoreRules::KeyIndex::note(std::unordered_map<std::string, Last>& map, std::string key,
                                 const Rule& rule, uint32_t at) {
  Last& last = map.try_emplace(std::move(key)).first->second;
  (rule.dir_only ? last.dir : last.any) = at;
}

// Gives the highest position of an indexed rule that fits, or -1. The caller's key buffer is
// reused to spare an allocation on each lookup; its former content is discarded.
int64_t IgnoreRules::KeyIndex::last(std::string_view folder, std::string_view name, bool is_dir,
                                    std::string& key) const {
  int64_t best = -1;
  if (names.empty() && endings.empty()) return best;
  key.assign(folder);
  key += '\0';
  const size_t base = key.size();
  if (!names.empty()) {
    key += name;
    if (auto it = names.find(key); it != names.end())
      best = std::max(best, it->second.best(is_dir));
  }
  // One lookup per distinct ending length, not per rule. With sizes 3 and 7, "a.tar.gz" is looked
  // up as ".gz" and ".tar.gz".
  for (std::size_t size : ending_sizes) {
    if (name.size() < size) continue;
    // Cuts back to the folder and its NUL before the next ending is appended.
    key.resize(base);
    key += name.substr(name.size() - size);
    if (auto it = endings.find(key); it != endings.end()) {
      best = std::max(best, it->second.best(is_dir));
    }
  }
  return best;
}

void IgnoreRules::add(Rule rule, std::span<const std::string_view> all, bool anchored) {
  const auto at = static_cast<uint32_t>(rules_.size());
  const std::string_view last = all.back();
  const std::span<const std::string_view> parts = all.first(all.size() - 1);
  const bool leading_names = std::none_of(parts.begin(), parts.end(), has_wildcard);
  if (leading_names && last != "**") {
    KeyIndex& index = anchored ? by_folder_ : unanchored_;
    std::string key;
    for (std::string_view part : parts) {
      if (!key.empty()) key += '/';
      key += part;
    }
    key += '\0';
    if (!has_wildcard(last)) {
      index.note(index.names, key.append(last), rule, at);
      rules_.push_back(rule);
      return;
    }
    if (last.size() > 1 && last.front() == '*' && !has_wildcard(last.substr(1))) {
      const std::string_view ending = last.substr(1);
      index.note(index.endings, key.append(ending), rule, at);
      auto& sizes = index.ending_sizes;
      if (std::find(sizes.begin(), sizes.end(), ending.size()) == sizes.end()) {
        sizes.push_back(ending.size());
      }
      rules_.push_back(rule);
      return;
    }
  }
  // Tried as a pattern: the last component alone when unanchored, else the whole path.
  std::string text;
  for (std::string_view part : parts) text.append(part).append("/");
  text.append(last);
  auto glob = GlobPattern::compile(text, {GlobDialect::kGitignore, false});
  if (!glob.ok()) return;  // never matches, as with git
  // Set only once the pattern has compiled. A failed one returns before touching any table, so the
  // position it would have had goes to the next rule.
  rule.glob = static_cast<int32_t>(globs_.size());
  globs_.push_back(std::move(*glob));
  (anchored ? path_patterns_ : name_patterns_).push_back(at);
  rules_.push_back(rule);
}

namespace {

// How a rule file is opened: its own handle, never through a link, a regular file only.
constexpr const char* kLogTarget = "kelvra_code_platform::ignore";

IgnoreRules read_rules(int fd, const std::filesystem::path& shown) {
  // Examines the open descriptor rather than the path, so the file checked is the one that is
  // read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    KLOG_WARN(kLogTarget) << "Ignore file " << echo_excerpt(shown.string())
                          << " is not a regular file; it was left out";
    return {};
  }
  // One byte past the bound tells a file cut from one that fills it.
  std::string text(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kMaxIgnoreFileBytes + 1),
                   '\0');
  size_t have = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the buffer is full or
  // the file ends.
  while (have < text.size()) {
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  // Drops the unfilled zero bytes if the file turned out shorter than its reported size.
  text.resize(have);
  bool cut = false;
  IgnoreRules rules = IgnoreRules::parse(text, &cut);
  if (cut) {
    KLOG_WARN(kLogTarget) << "Ignore file " << echo_excerpt(shown.string())
                          << " is past the limit of " << kMaxIgnoreFileLines << " lines or "
                          << kMaxIgnoreFileBytes << " bytes; the lines after it were left out";
  }
  return rules;
}

IgnoreRules open_rules(int dir, const char* name, const std::filesystem::path& shown,
                       bool follow_link) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; read_rules then rejects it
  // by its type. O_NOFOLLOW makes a link as the last component fail with ELOOP, which is tested
  // below.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(dir, name, flags));
  if (!fd) {
    if (errno == ELOOP) {
      KLOG_WARN(kLogTarget) << "Ignore file " << echo_excerpt(shown.string())
                            << " is a symbolic link; it was left out";
    }
    return {};
  }
  return read_rules(fd.get(), shown);
}

}  // namespace

IgnoreRules IgnoreRules::load(const std::filesystem::path& file, bool follow_link) {
  return open_rules(AT_FDCWD, file.c_str(), file, follow_link);
}

IgnoreRules IgnoreRules::load_at(int dir, const char* name, const std::filesystem::path& shown) {
  return open_rules(dir, name, shown, false);
}

// Judges only the entry itself, not its parents: the rule "build/" matches the directory "build"
// but not "build/x".
IgnoreMatch IgnoreRules::match(std::span<const std::string_view> relative, bool is_dir) const {
  if (relative.empty()) return IgnoreMatch::kNone;
  const std::string_view name = relative.back();
  thread_local std::string key;
  int64_t best = unanchored_.last({}, name, is_dir, key);
  if (!by_folder_.names.empty() || !by_folder_.endings.empty()) {
    std::string folder;
    // Joins all components but the last, as add does: {"src", "gen", "a.log"} gives "src/gen".
    for (size_t k = 0; k + 1 < relative.size(); ++k) {
      if (k > 0) folder += '/';
      folder += relative[k];
    }
    best = std::max(best, by_folder_.last(folder, name, is_dir, key));
  }
  // The rules tried as patterns, from the last down to the best found so far.
  auto last_pattern = [&](const std::vector<uint32_t>& rules,
                          std::span<const std::string_view> matched) {
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      // Positions rise along each list, so from here on no rule could outrank the best one.
      if (static_cast<int64_t>(*it) <= best) return;
      const Rule& rule = rules_[*it];
      if (rule.dir_only && !is_dir) continue;
      if (globs_[static_cast<size_t>(rule.glob)].matches_components(matched)) {
        best = *it;
        return;
      }
    }
  };
  last_pattern(name_patterns_, std::span<const std::string_view>(&name, 1));
  last_pattern(path_patterns_, relative);
  if (best < 0) return IgnoreMatch::kNone;
  // The winner alone decides: with "*.log" followed by "!keep.log", "keep.log" matches both, and
  // position 1 beats 0.
  return rules_[static_cast<size_t>(best)].negated ? IgnoreMatch::kWhitelist : IgnoreMatch::kIgnore;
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
  // The file under the home folder is read second, and replaces this value only if it sets one
  // itself.
  if (config_dir) {
    if (auto v = excludes_file_in(*config_dir / "git" / "config")) value = v;
  }
  if (home) {
    if (auto v = excludes_file_in(std::filesystem::path(*home) / ".gitconfig")) value = v;
  }
  if (value) {
    if (value->rfind("~/", 0) == 0) {
      // Without a home the "~/" cannot be resolved, and the default location is not tried instead.
      if (!home) return std::nullopt;
      // Skipping both characters keeps the rest relative; appending a path that starts with "/"
      // would discard the home folder.
      return std::filesystem::path(*home) / value->substr(2);
    }
    return std::filesystem::path(*value);
  }
  // The default is returned without checking that it exists; loading a missing file simply gives
  // no rules.
  if (config_dir) return *config_dir / "git" / "ignore";
  return std::nullopt;
}

}  // namespace kelvra::platform
