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

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/glob.hpp"

namespace kelvra::platform {

enum class IgnoreMatch { kNone, kIgnore, kWhitelist };

class IgnoreRules {
 public:
  IgnoreRules() = default;

  // Rules from the text of an ignore file.
  static IgnoreRules parse(std::string_view text);
  // Rules from a file; a missing or unreadable file gives no rules.
  static IgnoreRules load(const std::filesystem::path& file);

  // How the last matching rule judges `relative` (the components of a path below the ignore
  // file's directory; at least one) naming a directory when `is_dir`.
  IgnoreMatch match(std::span<const std::string_view> relative, bool is_dir) const;

  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    enum class Fast { kNone, kLiteral, kSuffix };
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path, not the name alone
    Fast fast = Fast::kNone;
    std::string fast_text;  // the name (kLiteral) or the ending (kSuffix)
    std::optional<GlobPattern> glob;
  };
  std::vector<Rule> rules_;
};

// The user's global excludes file: git's core.excludesFile (from $XDG_CONFIG_HOME/git/config or
// ~/.config/git/config, then ~/.gitconfig, the later one winning), else
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore. Absent when none can be named.
std::optional<std::filesystem::path> global_git_excludes_file();
// The same for the given values of HOME and XDG_CONFIG_HOME (absent or empty: unset).
std::optional<std::filesystem::path> global_git_excludes_file(
    const std::optional<std::string>& home, const std::optional<std::string>& xdg_config_home);

}  // namespace kelvra::platform
