// The permission policy: three lists of textual rules such as "Bash(ls:*)", the answer when no
// rule matches, and a master switch. The policy is itself a PermissionChecker: deny rules are
// tried first, then allow, then ask, then the default answer.
//
// A rule made by parse() (or its constructor) compiles what it is matched with once, on first
// use, and shares it with its copies; a policy is asked from many threads at once, and a tool
// walking a folder asks about every file it holds. A rule's parts are fixed when it is made, so
// that what it is matched with always fits them: another rule is made to change one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/types.hpp"
#include "platform/json/declare.hpp"
#include "platform/time.hpp"

namespace kelvra::core::permissions {

namespace internal {
struct PolicyMemo;
class RuleMatcher;
class MatcherOf;
}  // namespace internal

// How a rule is read against a call. A deny or ask rule restricts: it covers a call when any
// reading of what the call runs or touches is what the rule names. An allow rule grants: it covers
// a call only when what runs or is touched is plainly what the rule names.
enum class RuleUse {
  kRestrict,
  kGrant,
};

// One rule: a tool part, optionally followed by an argument pattern in parentheses.
struct PermissionRule {
  // An empty tool part and no pattern.
  PermissionRule();
  PermissionRule(std::string rule, std::string tool_name, std::optional<std::string> arg_pattern);

  const std::string& rule() const { return rule_; }  // as written; the only part stored or written
  const std::string& tool_name() const { return tool_name_; }
  const std::optional<std::string>& arg_pattern() const { return arg_pattern_; }

  // Splits a rule text. The tool part is the text before the first "(" and the pattern the text
  // between it and the final ")", when the text has a "(" and ends with ")"; otherwise the whole
  // text is the tool part. Nothing is trimmed, and this never fails.
  static PermissionRule parse(std::string_view text);

  // Whether the rule covers a call of `tool_name` with `args`. The tool part matches a tool name
  // by glob when it holds "*" or "?" (case-sensitive); a tool part "mcp__<server>" covers that
  // server's tools "mcp__<server>__..." and no other server's; otherwise it equals the name
  // ignoring ASCII case. The pattern is tested against the call's telling argument:
  //
  // - bash, the command: the line is read as a shell would (see shell_command.hpp) and the
  //   pattern tested against each of its simple commands, as words joined by one space. A
  //   pattern "<prefix>:*" covers a command whose first words are the prefix's words ("ls:*"
  //   covers "ls -la", not "lsof" nor "ls/../bin/touch"). Restricting, a command is tried from
  //   its first word, from its program (behind assignments and the command/env/exec/builtin
  //   wrappers) and with the program cut to its last path component, and a line that does not
  //   parse with confidence is tried at every one of its words. Granting, only a line of one
  //   plain command parsed with confidence is covered, tried from its first word as written.
  // - read/edit/write (the file path), ls (the path), glob (the pattern) and grep (the pattern,
  //   a space and the path): the path is taken lexically ("./", "..", "//", a trailing "/",
  //   backslashes as "/") and placed in `workspace` (absolute, lexical; empty when unknown); the
  //   pattern, but for grep, is taken the same way. A relative pattern is tested against the
  //   path relative to the workspace, an absolute one against the absolute path. Granting, a path
  //   not known to lie inside the workspace is covered by no pattern, and one known to lie
  //   outside by no rule at all. Restricting, a path not known to lie inside is also tried at
  //   every trailing run of its components, and a path is also taken as the name it is here,
  //   where a backslash is a byte of a name: placed with "/" alone separating, and matched with
  //   "*" and "?" stopping at "/" alone ("secret/*" covers "secret/a\b.txt").
  // - any other tool: the arguments as compact JSON.
  bool matches(std::string_view tool_name, const platform::json::Value& args,
               RuleUse use = RuleUse::kRestrict, std::string_view workspace = {}) const;

  // Whether the rule, as a restriction, covers a call's use of `path`: a "Read(...)" rule covers
  // every path read, a "Write(...)" or "Edit(...)" rule every path written (tool part compared
  // ignoring ASCII case), whichever tool does it. The path is tested as the read, write and edit
  // tools' file path is; a rule without parentheses names its tool only and covers no path.
  bool covers_path(const CallPath& path, std::string_view workspace = {}) const;

  // The permission glob, over the bytes of the value. A pattern ending in ":*" is a plain prefix
  // test of the value. Otherwise backslashes in the value count as "/", "**" spans anything, "*"
  // any bytes but "/" and "\" (a line feed, a control byte and a byte that is not UTF-8
  // included), "?" one such byte or one UTF-8 character, and the pattern must cover the whole
  // value.
  static bool glob_match(std::string_view pattern, std::string_view value);

  // Equal when the three parts are.
  friend bool operator==(const PermissionRule&, const PermissionRule&);

 private:
  friend class internal::MatcherOf;
  std::string rule_;
  std::string tool_name_;
  std::optional<std::string> arg_pattern_;
  // Made with the parts, never null; shared by copies.
  std::shared_ptr<const internal::RuleMatcher> matcher_;
};

// True when a shell command holds anything that could run a second command or redirect one:
// ";", "&", "|", a line feed, "`", "$(", "<" or ">". An allow rule never covers such a command,
// whatever its pattern, so that "Bash(ls:*)" cannot let "ls; rm -rf ~" through.
bool is_compound_shell_command(std::string_view command);

struct PermissionPolicy : PermissionChecker {
  std::vector<PermissionRule> deny;   // tried first
  std::vector<PermissionRule> allow;  // tried second
  std::vector<PermissionRule> ask;    // tried third
  PermissionDecision default_decision = PermissionDecision::Ask;
  bool enabled = true;  // when false, every call is allowed
  // The workspace the calls' relative paths are taken in, absolute; empty when unknown (then an
  // absolute path cannot be placed inside it). Not part of the stored form nor of equality.
  //
  // Without a workspace, path rules are matched against the text of a path alone: a link, a
  // ".." taken on disk or a second name of a file (a hard link) leads past a rule unseen, and
  // a rule's own base is not looked up either. The first question about a path then logs one
  // warning. Session assembly always sets it; a host building a policy itself should too.
  std::string workspace;

  // Empty lists, default Allow, enabled: what a session's permissive setting installs. A policy
  // built with `PermissionPolicy{}` has empty lists, default Ask and is enabled.
  static PermissionPolicy permissive();

  // The clock by which the policy looks again, every few tens of milliseconds, whether the
  // workspace's path still names the folder it opened and whether its surveys are current (the
  // steady clock unless set; null sets that). What the policy kept so far is started afresh.
  void use_clock(std::shared_ptr<const platform::Clock> clock);

  // Each appends parsed rules, in order, and returns the policy.
  PermissionPolicy& add_deny(std::string_view rule);
  PermissionPolicy& deny_all(const std::vector<std::string>& rules);
  PermissionPolicy& allow_all(const std::vector<std::string>& rules);

  // Allow when disabled; else Deny on the first deny rule that restricts the call, Allow on the
  // first allow rule that grants it, Ask on the first ask rule that restricts it, else the
  // default. No allow rule grants a bash command that is_compound_shell_command.
  PermissionDecision check(std::string_view tool_name,
                           const platform::json::Value& args) const override;
  // Disabled: nothing. Else Deny on a deny rule that restricts the call, nothing when an allow
  // rule grants it, Ask on an ask rule that restricts it, else nothing.
  std::optional<PermissionDecision> restriction(std::string_view tool_name,
                                                const platform::json::Value& args) const override;
  // As check(), and a deny or ask rule also restricts the call when it covers_path one of
  // `paths`. Allow rules grant as in check(): by the tool's own name.
  //
  // A rule covers a file, not a spelling: with a workspace known, each path is also resolved
  // below the workspace the way the tools open it (links followed, ".." taken on disk; a file
  // not there yet placed in its resolved folder) and the rules are tried on that place too,
  // relative to the workspace. A deny or ask rule also covers a regular file with more than one
  // name when one of its other names is a file the rule covers (the candidates are the files
  // below the rule pattern's fixed leading folders in the workspace, or outside it for an absolute
  // rule whose folder lies there, and the names beside those folders that read as lying below
  // them). A path marked if_exists counts only when something is there (or when that cannot be
  // told).
  PermissionDecision check_touching(std::string_view tool_name, const platform::json::Value& args,
                                    const std::vector<CallPath>& paths) const;
  // check_touching on the paths `looked` names, with where each path led on disk (none without
  // a workspace). The paths are judged on the lookups of `looked` when it was made below the
  // policy's workspace: the same handle and the same lookups the tool then opens through, the
  // workspace not opened again.
  PermissionDecision decide(std::string_view tool_name, const platform::json::Value& args,
                            const CallPaths* looked, std::vector<HeldPath>* seen) const override;
  // Whether enabled and a deny rule covers reading `path`, judged as check_touching judges a read
  // of it: its place on disk and its other names count.
  bool read_denied(std::string_view path) const override;
  // Whether enabled and a deny rule on `held.access` covers the held entry: its path as named,
  // its canonical place (both also through the rules' forms on disk), or, for a regular file,
  // a name of it that the rule covers (by device and inode, whatever the link count: a name can
  // be removed between the tool's open and this question).
  //
  // A deny rule covers the file it names through every name: its fixed leading part (the
  // folders before the first wildcard, or the whole path) is resolved below the workspace too,
  // and where it leads elsewhere the rule covers that place as well. The files a rule covers
  // below that part are surveyed once, by device and inode, and the survey kept up to date off
  // the caller's thread (every few tens of milliseconds the change times of what it walked are
  // compared and the folders that changed listed again); a file missing from the survey whose
  // change time is not older than it is looked for at once in the folders that changed since. A
  // part holding too many folders to survey is said once in the log, and a file with more than
  // one name is then taken to be covered there.
  bool denies_held(const HeldPath& held) const {
    return covers_held(held, PermissionDecision::Deny);
  }
  // covers_held: for Deny as denies_held; for Ask the same of the ask rules, a held file an ask
  // rule covers through any of its names (never without a workspace: then no file was seen when
  // the call was decided).
  bool covers_held(const HeldPath& held, PermissionDecision kind) const override;

  // The deny or ask rule that decided and what it covered ("The deny rule `Bash(rm:*)` covers
  // the command `cd x && rm -rf y` at its part `rm -rf y`."), or, when no rule spoke, what no
  // allow rule covered: a plain command, a path or a tool with the form of an allow rule that
  // would cover it, and for a compound command each part that no allow rule covers alone (an
  // allow rule never covers a compound command as a whole).
  std::string explain(std::string_view tool_name, const platform::json::Value& args,
                      const CallPaths* looked) const override;
  std::string explain_held(const HeldPath& held, PermissionDecision kind) const override;

  friend bool operator==(const PermissionPolicy& a, const PermissionPolicy& b) {
    return a.deny == b.deny && a.allow == b.allow && a.ask == b.ask &&
           a.default_decision == b.default_decision && a.enabled == b.enabled;
  }

 private:
  static std::shared_ptr<internal::PolicyMemo> make_memo(
      std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());
  void note_paths_without_workspace() const;
  // What decided a call: the deny or ask rule (null for the default answer) and how it
  // covered the call.
  struct Reason;
  PermissionDecision judge(std::string_view tool_name, const platform::json::Value& args,
                           const std::vector<CallPath>& paths, std::vector<HeldPath>* seen,
                           const CallPaths* looked, Reason* why = nullptr) const;
  bool held_covered(const std::vector<PermissionRule>& rules, const HeldPath& held) const;

  // Shared by copies: what is kept is keyed by rule text and workspace, so a copy that changes
  // its rules never reads an entry of another rule.
  std::shared_ptr<internal::PolicyMemo> memo_ = make_memo();
};

// A rule is written as {"rule": text} and read from that object (other keys ignored) or from the
// plain text; anything else fails with "data did not match any variant of untagged enum RuleRepr".
KELVRA_JSON_DECLARE(PermissionRule);

// `checker` placed in `workspace`, so that path rules see absolute paths and "../" paths where
// they really point: a copy of a policy that names no workspace yet, with `workspace`; a policy
// that already names one, a checker of another kind, or an empty `workspace` is kept as given.
// The policy object given is never changed.
std::shared_ptr<PermissionChecker> place_in_workspace(std::shared_ptr<PermissionChecker> checker,
                                                      const std::filesystem::path& workspace);
// Keys "deny", "allow", "ask", "default_decision", "enabled", in that order; each optional on
// reading (empty lists, Ask, enabled), also as an array of up to five values.
KELVRA_JSON_DECLARE(PermissionPolicy);

}  // namespace kelvra::core::permissions
