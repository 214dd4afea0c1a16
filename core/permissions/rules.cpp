// Matching of permission rules against tool calls, and the policy's decision.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/permissions/internal/lexical_path.hpp"
#include "core/permissions/internal/matcher.hpp"
#include "core/permissions/internal/on_disk.hpp"
#include "core/permissions/policy.hpp"
#include "core/permissions/shell_command.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"

namespace kelvra::core::permissions {

namespace internal {

// What a policy keeps between calls: the surveys of the files its deny rules cover, and whether
// it has said that it judges paths without a workspace.
struct PolicyMemo {
  explicit PolicyMemo(std::shared_ptr<const platform::Clock> clock)
      : covered(clock), clock_(std::move(clock)) {}

  CoveredFiles covered;
  std::atomic<bool> warned_without_workspace{false};

  // What the re-checks of the workspace and of the surveys go by.
  const std::shared_ptr<const platform::Clock>& clock() const { return clock_; }

  // The workspace, opened once and shared by every question asked while it is open (again
  // only when the policy's workspace is changed). A question holds it while it runs; between
  // questions only a few recently opened workspaces of the whole process stay open, so that a
  // host's thousands of idle sessions hold no descriptor.
  // A workspace removed and made again (or moved away) is opened anew: the folder judged is the
  // one its path names. Asked once per call; a tool's questions about what it holds go through
  // the call's own handle instead.
  std::shared_ptr<const WorkspaceOnDisk> disk(const std::string& workspace) {
    return opened(workspace, current_);
  }
  // The file system's root, held the same way: where the files an absolute rule names outside
  // the workspace are surveyed.
  std::shared_ptr<const WorkspaceOnDisk> file_system() { return opened("/", file_system_); }

  // A rule in its form on disk, made once for each place its base leads to: what it is
  // matched with is compiled once too.
  std::shared_ptr<const PermissionRule> moved(const PermissionRule& rule, std::string pattern) {
    std::string key = rule.rule();
    key.push_back('\0');
    key.append(rule.tool_name()).push_back('\0');
    key.append(pattern);
    std::lock_guard<std::mutex> lock(mu);
    auto it = moved_.find(key);
    if (it != moved_.end()) return it->second;
    // Bases that lead elsewhere are few; a link pointed at place after place is not kept for.
    if (moved_.size() >= kMaxMoved) moved_.clear();
    auto made =
        std::make_shared<const PermissionRule>(rule.rule(), rule.tool_name(), std::move(pattern));
    moved_.emplace(std::move(key), made);
    return made;
  }

 private:
  static constexpr size_t kMaxMoved = 256;
  const std::shared_ptr<const platform::Clock> clock_;
  std::mutex mu;
  std::weak_ptr<const WorkspaceOnDisk> current_;      // under mu
  std::weak_ptr<const WorkspaceOnDisk> file_system_;  // under mu

  std::shared_ptr<const WorkspaceOnDisk> opened(const std::string& folder,
                                                std::weak_ptr<const WorkspaceOnDisk>& slot) {
    std::lock_guard<std::mutex> lock(mu);
    std::shared_ptr<const WorkspaceOnDisk> current = slot.lock();
    if (current != nullptr && current->workspace() == folder && current->still_there()) {
      return current;
    }
    auto made = std::make_shared<const WorkspaceOnDisk>(folder, clock_);
    slot = made;
    keep_open(made);
    return made;
  }

  // The workspaces opened last in this process, kept open between questions: a busy session
  // finds its own here; an idle one's is closed once others were opened after it.
  static void keep_open(std::shared_ptr<const WorkspaceOnDisk> disk) {
    static constexpr size_t kKeptOpen = 16;
    // Leaked: a question on a pool thread may open a workspace while the exit handlers run.
    static std::mutex& kept_mu = *new std::mutex;
    static auto& kept = *new std::deque<std::shared_ptr<const WorkspaceOnDisk>>;
    std::shared_ptr<const WorkspaceOnDisk> closing;  // released outside the lock
    std::lock_guard<std::mutex> lock(kept_mu);
    kept.push_back(std::move(disk));
    if (kept.size() > kKeptOpen) {
      closing = std::move(kept.front());
      kept.pop_front();
    }
  }
  std::map<std::string, std::shared_ptr<const PermissionRule>> moved_;
};

// The matcher a rule was made with.
class MatcherOf {
 public:
  explicit MatcherOf(const PermissionRule& rule) : matcher_(rule.matcher_.get()) {}
  const RuleMatcher& operator*() const { return *matcher_; }
  const RuleMatcher* operator->() const { return matcher_; }

 private:
  const RuleMatcher* matcher_;
};

}  // namespace internal

namespace {

using internal::PolicyMemo;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A string argument, or the empty text when it is missing or not a string.
std::string string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool tool_part_matches(const internal::RuleMatcher& matcher, std::string_view part,
                       std::string_view tool_name) {
  if (part.find_first_of("*?") != std::string_view::npos) {
    return matcher.tool_glob().matches(tool_name);
  }
  constexpr std::string_view kMcp = "mcp__";
  if (part.starts_with(kMcp) && tool_name.starts_with(kMcp) && tool_name.starts_with(part)) {
    // "mcp__git" covers its own tools "mcp__git__..." but not those of "mcp__github".
    const std::string_view rest = tool_name.substr(part.size());
    if (rest.empty() || part.ends_with("__") || rest.starts_with("__")) return true;
  }
  return equals_ignoring_ascii_case(part, tool_name);
}

// ---- Bash commands -------------------------------------------------------------------------

bool is_word_boundary(char c) {
  return std::string_view(" \t\n;&|()<>").find(c) != std::string_view::npos;
}

using internal::CommandPattern;

// The words of a command from `from` on, the first of them read as `first`.
bool covers_words(const CommandPattern& p, const std::vector<shell::Word>& words, size_t from,
                  std::string_view first) {
  if (p.prefix) {
    const auto& want = *p.words;
    if (want.size() > words.size() - from) return false;
    for (size_t j = 0; j < want.size(); ++j) {
      const std::string_view have = j == 0 ? first : std::string_view(words[from + j].text);
      if (have != want[j]) return false;
    }
    return true;
  }
  std::string text(first);
  for (size_t j = from + 1; j < words.size(); ++j) {
    text += ' ';
    text += words[j].text;
  }
  return p.glob.matches(text);
}

bool covers_empty_command(const CommandPattern& p) {
  return p.prefix ? p.words->empty() : p.glob.matches("");
}

// The old textual reading of a prefix that is not one plain command ("ls; rm:*"), bounded at a
// word.
bool raw_prefix_covers(const CommandPattern& p, std::string_view command) {
  if (!command.starts_with(p.prefix_text)) return false;
  return command.size() == p.prefix_text.size() || p.prefix_text.empty() ||
         is_word_boundary(command[p.prefix_text.size()]) || is_word_boundary(p.prefix_text.back());
}

// Every word of a line that does not parse with confidence, as one run: the pattern is tried
// at each of them (and at the last path component of each).
bool loose_covers(const CommandPattern& p, std::string_view command,
                  const shell::CommandLine& line) {
  std::vector<std::string> tokens = shell::loose_words(command);
  for (const auto& cmd : line.commands) {
    for (const auto& w : cmd.words) {
      for (auto& t : shell::loose_words(w.text)) tokens.push_back(std::move(t));
    }
  }
  if (p.prefix) {
    const std::vector<std::string>& want = p.loose_prefix;
    if (want.empty()) return true;
    for (size_t i = 0; i + want.size() <= tokens.size(); ++i) {
      if (tokens[i] != want[0] && shell::last_path_component(tokens[i]) != want[0]) continue;
      bool all = true;
      for (size_t j = 1; all && j < want.size(); ++j) all = tokens[i + j] == want[j];
      if (all) return true;
    }
    return false;
  }
  std::string joined;
  for (const auto& t : tokens) {
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  for (char& c : joined) {
    if (c == '\\') c = '/';
  }
  // The glob, started at a word or after a "/" of one, must reach the end of the run.
  if (!p.loose.ok()) return joined.find(p.text) != std::string::npos;
  return p.loose.partial_match(joined);
}

bool bash_restricts(const CommandPattern& p, std::string_view command) {
  const shell::CommandLine line = shell::parse_command_line(command);
  if (p.prefix && !p.words) {
    if (raw_prefix_covers(p, command)) return true;
    return !line.confident && loose_covers(p, command, line);
  }
  if (!line.confident) return loose_covers(p, command, line);
  if (line.commands.empty()) return covers_empty_command(p);
  for (const auto& cmd : line.commands) {
    if (covers_words(p, cmd.words, 0, cmd.words[0].text)) return true;
    if (cmd.program >= cmd.words.size()) continue;
    const std::string& program = cmd.words[cmd.program].text;
    if (covers_words(p, cmd.words, cmd.program, program) ||
        covers_words(p, cmd.words, cmd.program, shell::last_path_component(program))) {
      return true;
    }
  }
  return false;
}

// The one plain command of a line parsed with confidence, or nullopt; an empty line gives an
// empty command.
std::optional<shell::SimpleCommand> plain_command(std::string_view command) {
  if (is_compound_shell_command(command)) return std::nullopt;
  shell::CommandLine line = shell::parse_command_line(command);
  if (!line.confident || line.compound || line.commands.size() > 1) return std::nullopt;
  if (line.commands.empty()) return shell::SimpleCommand{};
  return std::move(line.commands[0]);
}

bool bash_grants(const CommandPattern& p, std::string_view command) {
  const auto cmd = plain_command(command);
  if (!cmd) return false;
  if (p.prefix && !p.words) return false;
  if (cmd->words.empty()) return covers_empty_command(p);
  return covers_words(p, cmd->words, 0, cmd->words[0].text);
}

// ---- Paths -------------------------------------------------------------------------------------

using internal::PatternBase;
using internal::Separators;

// `before`: grep's pattern and a space, put before the path (grep's rule pattern is taken as
// written and tried at the path's whole forms only). The path is placed with `separators`.
bool path_matches_placed(const internal::RuleMatcher& matcher, std::string_view path, RuleUse use,
                         std::string_view workspace, std::optional<std::string_view> before,
                         Separators separators) {
  const bool absolute_pattern = !before && matcher.path().text().starts_with('/');
  auto try_value = [&](std::string_view value) {
    if (!before) return matcher.path().matches(value, separators);
    const std::string text = std::string(*before) + std::string(value);
    return separators == Separators::kBoth ? matcher.arg_glob().matches(text)
                                           : matcher.arg_glob().matches_as_posix(text);
  };
  auto absolute_of = [&] {
    std::string absolute(workspace);
    if (absolute.size() > 1) absolute.push_back('/');
    absolute.append(path);
    return absolute;
  };
  if (internal::plainly_inside(path, workspace, separators)) {
    // As below, for the place a plain relative path has (no copies of it made).
    if (use == RuleUse::kGrant && !absolute_pattern) return try_value(path);
    if (use == RuleUse::kRestrict && try_value(path)) return true;
    return try_value(absolute_of());
  }
  const internal::PlacedPath placed = internal::place_path(path, workspace, separators);
  if (use == RuleUse::kGrant) {
    if (!placed.inside) return false;
    if (absolute_pattern) return placed.absolute && try_value(*placed.absolute);
    return try_value(*placed.inside);
  }
  if (try_value(placed.given)) return true;
  if (placed.inside && *placed.inside != placed.given && try_value(*placed.inside)) return true;
  if (placed.absolute && try_value(*placed.absolute)) return true;
  return !before && !placed.tails.empty() && matcher.path().covers_a_tail(placed.tails, separators);
}

// Whether the rule's path pattern covers `path`. A backslash is read as "/" (as rules have always
// read it), and for a rule that denies or asks also as what it is here, a byte of a name: such a
// rule covers the name as it stands, its "*" and "?" stopping at "/" alone ("secret/*" covers
// "secret/a\b.txt"). A rule that allows keeps the first reading only, so that it allows nothing
// more than it did.
bool path_matches(const internal::RuleMatcher& matcher, std::string_view path, RuleUse use,
                  std::string_view workspace, std::optional<std::string_view> before) {
  if (path_matches_placed(matcher, path, use, workspace, before, Separators::kBoth)) return true;
  auto has_backslash = [](std::string_view s) { return s.find('\\') != std::string_view::npos; };
  if (use != RuleUse::kRestrict) return false;
  if (!has_backslash(path) && !has_backslash(workspace) && !(before && has_backslash(*before))) {
    return false;  // both readings are one
  }
  return path_matches_placed(matcher, path, use, workspace, before, Separators::kSlash);
}

// Whether a rule is one on reading (kRead) or on writing (kWrite) paths.
bool names_access(const PermissionRule& r, PathAccess access) {
  if (!r.arg_pattern()) return false;
  if (access == PathAccess::kRead) return equals_ignoring_ascii_case(r.tool_name(), "read");
  return equals_ignoring_ascii_case(r.tool_name(), "write") ||
         equals_ignoring_ascii_case(r.tool_name(), "edit");
}

bool any_path_rule(const std::vector<PermissionRule>& rules) {
  for (const auto& r : rules) {
    if (names_access(r, PathAccess::kRead) || names_access(r, PathAccess::kWrite)) return true;
  }
  return false;
}

// A path rule as it stands on disk: when its fixed leading part leads somewhere else (a link, or
// a folder on the way that is one), the same rule with that place in its stead, so that the
// file the rule names is covered under its own name too ("Read(secret/**)" with secret -> vault
// covers "vault/**" as well).
std::optional<std::string> pattern_on_disk(const PermissionRule& rule,
                                           const std::optional<PatternBase>& base,
                                           const internal::WorkspaceOnDisk& disk) {
  if (!rule.arg_pattern() || *rule.arg_pattern() == "*") return std::nullopt;
  if (!base || base->base == ".") return std::nullopt;
  const std::optional<internal::FileOnDisk> found = disk.locate(base->base);
  if (!found || !found->exists || found->relative == base->base) return std::nullopt;
  std::string pattern = found->relative == "." ? std::string() : found->relative;
  std::string_view rest = base->rest;
  if (pattern.empty() && rest.starts_with('/')) rest.remove_prefix(1);
  pattern.append(rest);
  if (pattern.empty()) pattern = ".";
  return pattern;
}

// The deny and ask rules of a policy as they apply to one call: each with its form on disk, and
// the files with several names each deny rule covers.
class RulesOnDisk {
 public:
  RulesOnDisk(const PermissionPolicy& policy, PolicyMemo& memo, bool look,
              const internal::WorkspaceOnDisk* given = nullptr)
      : policy_(policy), memo_(memo), look_(look && !policy.workspace.empty()), given_(given) {}

  // The workspace: the one given, else the policy's, opened once per policy; null when nothing
  // is to be looked up.
  const internal::WorkspaceOnDisk* disk() {
    if (!look_) return nullptr;
    if (given_ != nullptr) return given_;
    if (disk_ == nullptr) disk_ = memo_.disk(policy_.workspace);
    return disk_.get();
  }

  // Whether `rule` covers `path` as written, or through its form on disk.
  bool covers(const PermissionRule& rule, const CallPath& path) {
    return rule.covers_path(path, policy_.workspace) || covers_on_disk(rule, path);
  }
  // Whether `rule` covers `path` through its form on disk alone: the file the rule names reached
  // under the name its base's link leads to.
  bool covers_on_disk(const PermissionRule& rule, const CallPath& path) {
    const PermissionRule* moved = on_disk(rule);
    return moved != nullptr && moved->covers_path(path, policy_.workspace);
  }

  // Whether `rule` covers another name of the regular file `file`, accessed so.
  bool covers_other_name(const PermissionRule& rule, PathAccess access,
                         const platform::FileIdentity& file) {
    if (!look_ || !rule.arg_pattern() || *rule.arg_pattern() == "*") return false;
    if (!names_access(rule, access)) return false;
    const PermissionRule* moved = on_disk(rule);
    const std::optional<PatternBase>& base = seen_.back().second.base;
    if (!base) return covers_name_outside(rule, access, file);
    // Kept per form on disk: where the rule's base leads decides what it covers.
    std::string key(access == PathAccess::kRead ? "r\n" : "w\n");
    key.append(rule.rule());
    if (moved != nullptr) key.append(1, '\0').append(*moved->arg_pattern());
    return memo_.covered.holds(*disk(), key, base->base, file, [&] {
      auto moved_rule = on_disk_form(rule);
      return [rule, moved_rule, access, workspace = policy_.workspace](std::string_view relative) {
        const CallPath p{access, std::string(relative)};
        return rule.covers_path(p, workspace) ||
               (moved_rule != nullptr && moved_rule->covers_path(p, workspace));
      };
    });
  }

 private:
  // Whether an absolute rule whose folder lies outside the workspace covers another name of
  // `file` there: a hard link inside the workspace of a file it names is a second name of it.
  bool covers_name_outside(const PermissionRule& rule, PathAccess access,
                           const platform::FileIdentity& file) {
    const std::optional<std::string> base =
        internal::MatcherOf(rule)->outside_base(policy_.workspace);
    if (!base) return false;
    if (file_system_ == nullptr) file_system_ = memo_.file_system();
    std::string key(access == PathAccess::kRead ? "r/\n" : "w/\n");
    key.append(rule.rule());
    return memo_.covered.holds(*file_system_, key, *base, file, [&] {
      return [rule, access, workspace = policy_.workspace](std::string_view relative) {
        std::string absolute(1, '/');
        if (relative != ".") absolute.append(relative);
        return rule.covers_path({access, std::move(absolute)}, workspace);
      };
    });
  }

  // What one rule is on disk: its fixed part and its form there (null when the same). Looked up
  // once per question; the last one looked up is last in `seen_`.
  struct OnDisk {
    std::optional<PatternBase> base;
    std::shared_ptr<const PermissionRule> moved;
  };

  const PermissionRule* on_disk(const PermissionRule& rule) {
    if (!look_) return nullptr;
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (it->first != &rule) continue;
      // Kept last, where covers_other_name finds it.
      if (std::next(it) != seen_.end()) std::iter_swap(it, std::prev(seen_.end()));
      return seen_.back().second.moved.get();
    }
    OnDisk found;
    if (rule.arg_pattern()) found.base = internal::MatcherOf(rule)->base(policy_.workspace);
    // Only a rule whose fixed part is more than the workspace itself can lead elsewhere.
    if (found.base && found.base->base != ".") {
      if (auto pattern = pattern_on_disk(rule, found.base, *disk())) {
        found.moved = memo_.moved(rule, std::move(*pattern));
      }
    }
    seen_.emplace_back(&rule, std::move(found));
    return seen_.back().second.moved.get();
  }
  std::shared_ptr<const PermissionRule> on_disk_form(const PermissionRule& rule) {
    on_disk(rule);
    return seen_.back().second.moved;
  }

  const PermissionPolicy& policy_;
  PolicyMemo& memo_;
  const bool look_;
  const internal::WorkspaceOnDisk* given_;
  std::shared_ptr<const internal::WorkspaceOnDisk> disk_;
  std::shared_ptr<const internal::WorkspaceOnDisk> file_system_;
  std::vector<std::pair<const PermissionRule*, OnDisk>> seen_;
};

// The paths a call touches, as written and as found on disk, and the files among them that have
// more than one name.
class TouchedPaths {
 public:
  // `seen`, when given, gets each path's place on disk as it was found here. A path `looked`
  // holds is read from its lookup there (made below the disk's own handle), not looked up again.
  TouchedPaths(const std::vector<CallPath>& paths, const internal::WorkspaceOnDisk* disk,
               std::vector<HeldPath>* seen = nullptr, const CallPaths* looked = nullptr) {
    for (const CallPath& p : paths) {
      std::optional<internal::FileOnDisk> found;
      if (disk != nullptr) {
        const common::tools::PathLookup* lookup =
            looked != nullptr ? looked->find(p.path) : nullptr;
        found = lookup != nullptr ? disk->place(lookup->resolution) : disk->locate(p.path);
      }
      // A read made only of a file already there: none when nothing is there. Where that cannot
      // be told, the read is presumed.
      if (p.if_exists && found && !found->exists) continue;
      forms_.push_back(p);
      given_.push_back(true);
      if (!found) continue;
      if (seen != nullptr) {
        seen->push_back({p.access, p.path, found->relative, found->regular, found->identity});
      }
      const std::string lexical = internal::lexical_path(p.path);
      if (found->relative != lexical) {
        forms_.push_back({p.access, found->relative});
        given_.push_back(false);
        // A link or ".." on the way: each link passed is a name the call reaches too.
        for (std::string& link : disk->links_on_the_way(p.path)) {
          if (link == lexical || link == found->relative) continue;
          forms_.push_back({p.access, std::move(link)});
          given_.push_back(false);
        }
      }
      if (found->regular && found->identity.links > 1) {
        linked_.emplace_back(p.access, found->identity);
      }
    }
  }

  const std::vector<CallPath>& forms() const { return forms_; }

  // Whether `rule` covers a name the call reaches but does not give: the place a link or ".."
  // leads to, the file a rule's own base leads to, or another name of a file it touches.
  bool covered_elsewhere(const PermissionRule& rule, RulesOnDisk& rules) const {
    for (size_t i = 0; i < forms_.size(); ++i) {
      if (given_[i] ? rules.covers_on_disk(rule, forms_[i]) : rules.covers(rule, forms_[i])) {
        return true;
      }
    }
    return second_name_covered(rule, rules);
  }

  // Whether `rule` covers another name of a file the call touches.
  bool second_name_covered(const PermissionRule& rule, RulesOnDisk& rules) const {
    for (const auto& [access, file] : linked_) {
      if (rules.covers_other_name(rule, access, file)) return true;
    }
    return false;
  }

 private:
  std::vector<CallPath> forms_;
  std::vector<bool> given_;  // per form: the path as the call gives it
  std::vector<std::pair<PathAccess, platform::FileIdentity>> linked_;
};

// The argument a path tool names its path with; nullptr for other tools.
const char* path_key(std::string_view lower_tool) {
  if (lower_tool == "read" || lower_tool == "edit" || lower_tool == "write") return "file_path";
  if (lower_tool == "ls" || lower_tool == "grep") return "path";
  if (lower_tool == "glob") return "pattern";
  return nullptr;
}

}  // namespace

bool is_compound_shell_command(std::string_view command) {
  return command.find_first_of(";&|\n`<>") != std::string_view::npos ||
         command.find("$(") != std::string_view::npos;
}

bool PermissionRule::glob_match(std::string_view pattern, std::string_view value) {
  return internal::Glob(pattern).matches(value);
}

PermissionRule::PermissionRule() : PermissionRule(std::string(), std::string(), std::nullopt) {}

PermissionRule::PermissionRule(std::string rule_text, std::string tool,
                               std::optional<std::string> pattern)
    : rule_(std::move(rule_text)),
      tool_name_(std::move(tool)),
      arg_pattern_(std::move(pattern)),
      matcher_(std::make_shared<const internal::RuleMatcher>(tool_name_, arg_pattern_)) {}

bool PermissionRule::matches(std::string_view call_tool, const platform::json::Value& args,
                             RuleUse use, std::string_view workspace) const {
  const internal::MatcherOf m(*this);
  if (!tool_part_matches(*m, tool_name_, call_tool)) return false;
  const std::string tool = to_lower(call_tool);
  const nlohmann::json& a = *args;
  const bool any_args = !arg_pattern_ || *arg_pattern_ == "*";
  if (tool == "bash") {
    const std::string command = string_arg(a, "command");
    if (use == RuleUse::kGrant) {
      if (any_args) return plain_command(command).has_value();
      return bash_grants(m->command(), command);
    }
    return any_args || bash_restricts(m->command(), command);
  }
  if (const char* key = path_key(tool)) {
    const std::string path = string_arg(a, key);
    if (any_args) {
      // No rule grants a call on a path known to lie outside the workspace.
      return use == RuleUse::kRestrict || !internal::place_path(path, workspace).outside;
    }
    if (tool == "grep") {
      const std::string before = string_arg(a, "pattern") + " ";
      return path_matches(*m, path, use, workspace, before);
    }
    return path_matches(*m, path, use, workspace, std::nullopt);
  }
  if (any_args) return true;
  return m->arg_glob().matches(platform::json::dump(args));
}

bool PermissionRule::covers_path(const CallPath& path, std::string_view workspace) const {
  if (!names_access(*this, path.access)) return false;
  if (*arg_pattern_ == "*") return true;
  const internal::MatcherOf m(*this);
  return path_matches(*m, path.path, RuleUse::kRestrict, workspace, std::nullopt);
}

bool operator==(const PermissionRule& a, const PermissionRule& b) {
  return a.rule_ == b.rule_ && a.tool_name_ == b.tool_name_ && a.arg_pattern_ == b.arg_pattern_;
}

PermissionDecision PermissionPolicy::check(std::string_view tool_name,
                                           const platform::json::Value& args) const {
  return check_touching(tool_name, args, {});
}

std::optional<PermissionDecision> PermissionPolicy::restriction(
    std::string_view tool_name, const platform::json::Value& args) const {
  if (!enabled) return std::nullopt;
  for (const auto& r : deny) {
    if (r.matches(tool_name, args, RuleUse::kRestrict, workspace)) return PermissionDecision::Deny;
  }
  for (const auto& r : allow) {
    if (r.matches(tool_name, args, RuleUse::kGrant, workspace)) return std::nullopt;
  }
  for (const auto& r : ask) {
    if (r.matches(tool_name, args, RuleUse::kRestrict, workspace)) return PermissionDecision::Ask;
  }
  return std::nullopt;
}

std::shared_ptr<PolicyMemo> PermissionPolicy::make_memo(
    std::shared_ptr<const platform::Clock> clock) {
  return std::make_shared<PolicyMemo>(std::move(clock));
}

void PermissionPolicy::use_clock(std::shared_ptr<const platform::Clock> clock) {
  memo_ = make_memo(clock ? std::move(clock) : platform::Clock::steady());
}

void PermissionPolicy::note_paths_without_workspace() const {
  if (!workspace.empty() || memo_->warned_without_workspace.exchange(true)) return;
  KLOG_WARN("kelvra_code_core::permissions")
      << "A permission policy with path rules has no workspace: paths are judged by their "
         "text alone, so a link or another name of a denied file is not seen";
}

PermissionDecision PermissionPolicy::check_touching(std::string_view tool_name,
                                                    const platform::json::Value& args,
                                                    const std::vector<CallPath>& paths) const {
  return judge(tool_name, args, paths, nullptr, nullptr);
}

PermissionDecision PermissionPolicy::decide(std::string_view tool_name,
                                            const platform::json::Value& args,
                                            const CallPaths* looked,
                                            std::vector<HeldPath>* seen) const {
  if (seen != nullptr) seen->clear();
  std::vector<CallPath> paths;
  if (looked != nullptr) {
    paths.reserve(looked->paths().size());
    for (const common::tools::PathLookup& p : looked->paths()) {
      paths.push_back({p.named.access, p.named.given, p.named.if_exists});
    }
  }
  return judge(tool_name, args, paths, seen, looked);
}

struct PermissionPolicy::Reason {
  const PermissionRule* rule = nullptr;  // the deny or ask rule; null: the default answer
  std::optional<CallPath> path;          // the path (or its form on disk) the rule covered
  bool other_name = false;               // the rule covered another name of a file touched
};

PermissionDecision PermissionPolicy::judge(std::string_view tool_name,
                                           const platform::json::Value& args,
                                           const std::vector<CallPath>& paths,
                                           std::vector<HeldPath>* seen, const CallPaths* looked,
                                           Reason* why) const {
  if (!enabled) return PermissionDecision::Allow;
  const bool path_rules = any_path_rule(deny) || any_path_rule(ask);
  if (path_rules && !paths.empty()) note_paths_without_workspace();
  // The call's own lookups, made below its handle of this very workspace: judged there, so that
  // the file decided on is the one the tool opens, and the workspace is not opened again.
  std::optional<internal::WorkspaceOnDisk> call_disk;
  if (looked != nullptr && !workspace.empty() && looked->below(workspace)) {
    call_disk.emplace(workspace, *looked->root());
  } else {
    looked = nullptr;
  }
  RulesOnDisk rules(*this, *memo_, path_rules && !paths.empty(), call_disk ? &*call_disk : nullptr);
  const TouchedPaths touched(paths, rules.disk(), seen, looked);
  // Whether `r` restricts the call; what it covered goes to `why`.
  auto restricts = [&](const PermissionRule& r) {
    if (r.matches(tool_name, args, RuleUse::kRestrict, workspace)) {
      if (why != nullptr) *why = {&r, std::nullopt, false};
      return true;
    }
    for (const CallPath& p : touched.forms()) {
      if (!rules.covers(r, p)) continue;
      if (why != nullptr) *why = {&r, p, false};
      return true;
    }
    if (!touched.second_name_covered(r, rules)) return false;
    if (why != nullptr) *why = {&r, std::nullopt, true};
    return true;
  };
  for (const auto& r : deny) {
    if (restricts(r)) return PermissionDecision::Deny;
  }
  // An allow rule grants a call by the names it gives; an ask rule on a file the call reaches
  // under another name (a link's target, a second name) still asks.
  for (const auto& r : allow) {
    if (!r.matches(tool_name, args, RuleUse::kGrant, workspace)) continue;
    for (const auto& a : ask) {
      if (!touched.covered_elsewhere(a, rules)) continue;
      if (why != nullptr) *why = {&a, std::nullopt, true};
      return PermissionDecision::Ask;
    }
    return PermissionDecision::Allow;
  }
  // A second name of a file an ask rule covers asks, as it denies for a deny rule.
  for (const auto& r : ask) {
    if (restricts(r)) return PermissionDecision::Ask;
  }
  if (why != nullptr) *why = {};
  return default_decision;
}

bool PermissionPolicy::read_denied(std::string_view path) const {
  if (!enabled) return false;
  bool any = false;
  for (const auto& r : deny) any = any || names_access(r, PathAccess::kRead);
  if (!any) return false;
  note_paths_without_workspace();
  RulesOnDisk rules(*this, *memo_, true);
  const TouchedPaths touched({CallPath{PathAccess::kRead, std::string(path)}}, rules.disk());
  for (const auto& r : deny) {
    for (const CallPath& p : touched.forms()) {
      if (rules.covers(r, p)) return true;
    }
    if (touched.second_name_covered(r, rules)) return true;
  }
  return false;
}

bool PermissionPolicy::covers_held(const HeldPath& held, PermissionDecision kind) const {
  if (kind == PermissionDecision::Deny) return held_covered(deny, held);
  // Without a workspace the call was asked about by its text alone, and no file was seen to
  // compare the held one with: the question before the call is all there is.
  if (kind != PermissionDecision::Ask || workspace.empty()) return false;
  return held_covered(ask, held);
}

namespace {

// Whether the path a tool named an entry by and the entry's place (relative to `workspace`) are
// one path to every rule that restricts: the place itself, or the place written below "./" or
// below the workspace. Each is placed at the same position inside the workspace, under either
// reading of a backslash, so a rule covers both or neither, and one of them is matched alone
// (what a walker that names its entries from the folder it was given mostly has).
bool named_as_placed(std::string_view named, std::string_view place, std::string_view workspace) {
  if (named == place) return true;
  // A place that is empty or starts with a separator is not a relative path that "./" or the
  // workspace can stand before.
  if (place.empty() || place.front() == '/' || place.front() == '\\') return false;
  if (named.size() == place.size() + 2 && named.starts_with("./") && named.ends_with(place)) {
    return true;
  }
  return named.size() == workspace.size() + 1 + place.size() && workspace.starts_with('/') &&
         named.starts_with(workspace) && named[workspace.size()] == '/' && named.ends_with(place);
}

}  // namespace

bool PermissionPolicy::held_covered(const std::vector<PermissionRule>& rules,
                                    const HeldPath& held) const {
  if (!enabled) return false;
  bool any = false;
  for (const auto& r : rules) any = any || names_access(r, held.access);
  if (!any) return false;
  note_paths_without_workspace();
  // Judged against the workspace folder the tool holds the entry through, when it tells which:
  // the path may name another folder by now.
  std::optional<internal::WorkspaceOnDisk> held_in;
  if (held.root != nullptr && held.root->error() == 0 && !workspace.empty() &&
      held.root->path().native() == workspace) {
    held_in.emplace(workspace, *held.root, memo_->clock());
  }
  RulesOnDisk on_disk(*this, *memo_, true, held_in ? &*held_in : nullptr);
  // The entry is matched by path once when its name and its place are one path.
  const bool named_is_place =
      !held.place.empty() && named_as_placed(held.named, held.place, workspace);
  for (const auto& r : rules) {
    if (!names_access(r, held.access)) continue;
    if (!held.named.empty() && !named_is_place && on_disk.covers(r, {held.access, held.named})) {
      return true;
    }
    if (!held.place.empty() && on_disk.covers(r, {held.access, held.place})) return true;
    // Whatever its link count says: a name can go between the open and this question, leaving
    // a covered file held under a name it no longer has.
    if (held.regular && on_disk.covers_other_name(r, held.access, held.identity)) {
      return true;
    }
  }
  return false;
}

namespace {

// Texts of a refusal: a command, a path or a rule between backquotes, on one line and cut as a
// message repeats an input.
std::string backquoted(std::string_view text) {
  std::string out = "`";
  platform::append_escaped(out, platform::echo_excerpt(text), platform::ControlEscape::kBraced,
                           false);
  return out + "`";
}

std::string joined_words(const shell::SimpleCommand& command) {
  std::string text;
  for (const shell::Word& w : command.words) {
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += backquoted(items[i]);
  }
  return out;
}

platform::json::Value command_args(const std::string& command) {
  return platform::json::Value(nlohmann::json{{"command", command}});
}

// The rule's tool part as the user sees the tool: "Write" for write.
std::string rule_tool(std::string_view tool) {
  std::string out(tool);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

const char* access_words(PathAccess access) {
  return access == PathAccess::kRead ? "reads" : "writes";
}

}  // namespace

std::string PermissionPolicy::explain(std::string_view tool_name, const platform::json::Value& args,
                                      const CallPaths* looked) const {
  std::vector<CallPath> paths;
  if (looked != nullptr) {
    for (const common::tools::PathLookup& p : looked->paths()) {
      paths.push_back({p.named.access, p.named.given, p.named.if_exists});
    }
  }
  Reason why;
  const PermissionDecision decided = judge(tool_name, args, paths, nullptr, looked, &why);
  if (decided == PermissionDecision::Allow) return {};
  const std::string tool = to_lower(tool_name);
  const nlohmann::json& a = *args;
  const std::string command = tool == "bash" ? string_arg(a, "command") : std::string();
  const char* key = path_key(tool);
  const std::string value = key != nullptr ? string_arg(a, key) : std::string();

  if (why.rule != nullptr) {
    std::string out = std::string("The ") + (decided == PermissionDecision::Deny ? "deny" : "ask") +
                      " rule " + backquoted(why.rule->rule()) + " covers ";
    if (why.path) {
      // Only what the call itself gave is named: where a link or ".." led stays unsaid.
      const CallPath* given = nullptr;
      for (const CallPath& p : paths) {
        if (p.path == why.path->path) return out + "the path " + backquoted(p.path) + ".";
        if (given == nullptr && p.access == why.path->access) given = &p;
      }
      if (given == nullptr) return out + "a file the call " + access_words(why.path->access) + ".";
      return out + "the file that the path " + backquoted(given->path) + " leads to.";
    }
    if (why.other_name) return out + "another name of a file the call touches.";
    if (!why.rule->arg_pattern() || *why.rule->arg_pattern() == "*") {
      return out + "every call of " + backquoted(tool_name) + ".";
    }
    if (tool == "bash") {
      out += "the command " + backquoted(command);
      const shell::CommandLine line = shell::parse_command_line(command);
      if (line.commands.size() > 1) {
        for (const shell::SimpleCommand& c : line.commands) {
          const std::string part = joined_words(c);
          if (why.rule->matches(tool_name, command_args(part), RuleUse::kRestrict, workspace)) {
            out += " at its part " + backquoted(part);
            break;
          }
        }
      }
      return out + ".";
    }
    if (key != nullptr) return out + "the path " + backquoted(value) + ".";
    return out + "this call of " + backquoted(tool_name) + ".";
  }

  // No rule spoke: the default answer, since no allow rule covers the call.
  const char* then = default_decision == PermissionDecision::Deny ? "denies" : "asks";
  auto granted = [&](const platform::json::Value& call) {
    for (const auto& r : allow) {
      if (r.matches(tool_name, call, RuleUse::kGrant, workspace)) return true;
    }
    return false;
  };
  if (tool == "bash") {
    const shell::CommandLine line = shell::parse_command_line(command);
    if (const auto plain = plain_command(command); plain && !plain->words.empty()) {
      const std::string& first = plain->words[0].text;
      return "No allow rule covers the command " + backquoted(command) + ", so the policy " + then +
             "; the rule " + backquoted("Bash(" + command + ")") +
             " would allow this command and " + backquoted("Bash(" + first + ":*)") +
             " every command that starts with " + backquoted(first) + ".";
    }
    std::string out = "No allow rule covers the command " + backquoted(command) +
                      ", so the policy " + then +
                      ": an allow rule covers a command line of one plain command only, " +
                      "never one that joins or nests commands (with ;, &, |, a line feed, a " +
                      "redirection or a substitution), as this one does";
    std::vector<std::string> covered, uncovered;
    for (const shell::SimpleCommand& c : line.commands) {
      const std::string part = joined_words(c);
      (granted(command_args(part)) ? covered : uncovered).push_back(part);
    }
    if (!line.confident || line.commands.empty()) return out + ".";
    if (!uncovered.empty()) {
      return out + ", and no allow rule covers its part" + (uncovered.size() > 1 ? "s " : " ") +
             listed(uncovered) + " even alone.";
    }
    return out + ". Each of its parts (" + listed(covered) +
           ") is covered alone and may run as a call of its own.";
  }
  if (key != nullptr) {
    if (!value.empty() && internal::place_path(value, workspace).outside) {
      return "The path " + backquoted(value) + " lies outside the workspace, where no allow rule " +
             "reaches, so the policy " + then + ".";
    }
    return "No allow rule covers the path " + backquoted(value) + " for " + backquoted(tool_name) +
           ", so the policy " + then + "; the rule " +
           backquoted(rule_tool(tool_name) + "(" + value + ")") + " would allow it.";
  }
  return "No allow rule covers the tool " + backquoted(tool_name) + ", so the policy " + then +
         "; the rule " + backquoted(std::string(tool_name)) + " would allow every call of it.";
}

std::string PermissionPolicy::explain_held(const HeldPath& held, PermissionDecision kind) const {
  const std::vector<PermissionRule>& rules =
      kind == PermissionDecision::Deny ? deny : (kind == PermissionDecision::Ask ? ask : allow);
  if (kind != PermissionDecision::Deny && kind != PermissionDecision::Ask) return {};
  for (const PermissionRule& r : rules) {
    if (!held_covered({r}, held)) continue;
    // The file by the name the call gave, never by its place (which a link may have led to).
    std::string out = std::string("The ") + (kind == PermissionDecision::Deny ? "deny" : "ask") +
                      " rule " + backquoted(r.rule()) + " covers ";
    if (held.named.empty()) return out + "the file the call " + access_words(held.access) + ".";
    return out + "the file " + backquoted(held.named) + " the call " + access_words(held.access) +
           ".";
  }
  return {};
}

}  // namespace kelvra::core::permissions
