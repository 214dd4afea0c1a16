// The rules of one ignore file (".gitignore", ".ignore", a repository's info/exclude, the user's
// global excludes file), in git's pattern language.
//
// Each non-blank line that does not start with "#" is a pattern; trailing spaces are dropped
// unless escaped with "\"; "\#" and "\!" stand for a literal first character. A leading "!"
// re-includes what an earlier pattern excluded. A trailing "/" restricts the pattern to
// directories. A pattern with a "/" at its start or in its middle is anchored to the directory
// of the ignore file; one without matches a name at any depth below it. Within one file the
// last matching pattern decides. A line that does not compile (an unclosed "[") never matches,
// as with git.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/glob.hpp"

namespace kelvra::platform {

enum class IgnoreMatch { kNone, kIgnore, kWhitelist };

// An ignore file is read up to these bounds; the lines past them are left out (load_at says so).
// No repository's ignore file comes near them: they stop a file planted to slow every walk.
inline constexpr std::size_t kMaxIgnoreFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxIgnoreFileLines = 20'000;

class IgnoreRules {
 public:
  IgnoreRules() = default;

  // Rules from the text of an ignore file, its first kMaxIgnoreFileLines lines (and bytes); `cut`,
  // when given, is set when the text went past them.
  static IgnoreRules parse(std::string_view text, bool* cut = nullptr);
  // Rules from a file; a missing or unreadable file gives no rules. A symbolic link (unless
  // `follow_link`: the user's own global file) or anything but a regular file is not read (a
  // warning names it), nor anything past the bounds.
  static IgnoreRules load(const std::filesystem::path& file, bool follow_link = false);
  // The same for the entry `name` of the open folder `dir`, opened without following a link;
  // `shown` names the file in the warnings.
  static IgnoreRules load_at(int dir, const char* name, const std::filesystem::path& shown);

  // How the last matching rule judges `relative` (the components of a path below the ignore
  // file's directory; at least one) naming a directory when `is_dir`. The common forms (a name,
  // "*" and an ending, a path of names, a folder's path of names and a last component of either
  // form) are found through indexes, so that the time does not grow with their number; the rest
  // are tried from the last one down to the last indexed rule that matched.
  IgnoreMatch match(std::span<const std::string_view> relative, bool is_dir) const;

  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    bool negated = false;
    bool dir_only = false;
    int32_t glob = -1;  // the pattern tried for it in globs_, for a rule of no indexed form
  };
  // The last rule of each kind for one key: that of any entry, and that of directories only.
  struct Last {
    int64_t any = -1;
    int64_t dir = -1;
    int64_t best(bool is_dir) const { return is_dir ? std::max(any, dir) : any; }
  };
  // Rules found by a key: the last component's name, or "*" and an ending of it, after the
  // folder the rule names ("" for a rule matched against the name alone).
  struct KeyIndex {
    std::unordered_map<std::string, Last> names;
    std::unordered_map<std::string, Last> endings;
    std::vector<std::size_t> ending_sizes;  // the sizes `endings` holds, each once
    void note(std::unordered_map<std::string, Last>& map, std::string key, const Rule& rule,
              uint32_t at);
    int64_t last(std::string_view folder, std::string_view name, bool is_dir,
                 std::string& key) const;
  };
  void add(Rule rule, std::span<const std::string_view> parts, bool anchored);

  std::vector<Rule> rules_;
  std::vector<GlobPattern> globs_;
  KeyIndex unanchored_;  // rules matched against the name alone
  // Anchored rules whose components are names but the last: keyed by those leading names,
  // joined by "/", then a NUL and the last component ("" before the NUL for "/x").
  KeyIndex by_folder_;
  // The rules of neither form, in order: those matched against the name alone, and the rest.
  std::vector<uint32_t> name_patterns_;
  std::vector<uint32_t> path_patterns_;
};

// The user's global excludes file: git's core.excludesFile (from $XDG_CONFIG_HOME/git/config or
// ~/.config/git/config, then ~/.gitconfig, the later one winning), else
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore. Absent when none can be named.
std::optional<std::filesystem::path> global_git_excludes_file();
// The same for the given values of HOME and XDG_CONFIG_HOME (absent or empty: unset).
std::optional<std::filesystem::path> global_git_excludes_file(
    const std::optional<std::string>& home, const std::optional<std::string>& xdg_config_home);

}  // namespace kelvra::platform
