// The permission vocabulary: the three answers to "may this tool call run?" and the interface
// that gives them.
//
// Callers (the agent loop, the tool executor's guard) hold a checker as a shared handle and never
// see its rules; the rule-based policy is one implementation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tools/access.hpp"
#include "common/tools/call_paths.hpp"
#include "platform/beneath.hpp"
#include "platform/json/declare.hpp"
#include "platform/json/value.hpp"

namespace kelvra::core::permissions {

// Written and read as the JSON strings "allow", "deny", "ask".
enum class PermissionDecision {
  Allow,
  Deny,
  Ask,  // the user must confirm the call first
};

std::string_view permission_decision_name(PermissionDecision decision);
// The decision with that exact (lower-case) name, if any.
std::optional<PermissionDecision> parse_permission_decision(std::string_view name);

KELVRA_JSON_DECLARE(PermissionDecision);

using ::kelvra::common::tools::CallPaths;
using ::kelvra::common::tools::PathAccess;

// A path a call names, as the call gives it, and how the call uses it: what the tool declares
// about its arguments, so that a rule on reading or writing a path holds for every tool that does
// so, whatever its name.
struct CallPath {
  PathAccess access = PathAccess::kRead;
  std::string path;
  // Only when the file already exists (a tool that reads what it replaces, if anything).
  bool if_exists = false;
};

// A file or folder a tool holds open, as the tool tells a checker about it: the place its handle
// was reached at and the file's own identity. A checker judging this judges what the tool reads or
// writes through that handle, so a link or name swapped after the tool resolved the path changes
// nothing.
struct HeldPath {
  PathAccess access = PathAccess::kRead;
  // The path as the call names it (relative to the workspace or absolute, as given); may be empty.
  std::string named;
  // The canonical place of the entry, relative to the workspace ("." for the workspace itself):
  // every link on the way resolved. For a write, the folder's place joined with the final name.
  std::string place;
  bool regular = false;  // an existing regular file; then the identity below is known
  // Its change time tells a checker that a name made since it last looked is to be looked for at
  // once.
  platform::FileIdentity identity{};
  // The workspace's handle the tool reached the entry through (null when not known): the entry
  // is judged against that very folder, whatever the workspace's path names by now. Not owned;
  // valid while the question is asked.
  const platform::BeneathRoot* root = nullptr;
};

// Decides whether a tool call may run. Implementations are shared between threads and check
// without side effects, so check() may run anywhere, at the same time.
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;

  // `args` are the call's JSON arguments.
  virtual PermissionDecision check(std::string_view tool_name,
                                   const platform::json::Value& args) const = 0;

  // The same for a call that reads or writes `paths`. A checker without rules on paths answers
  // as check() does.
  virtual PermissionDecision check_touching(std::string_view tool_name,
                                            const platform::json::Value& args,
                                            const std::vector<CallPath>& paths) const {
    (void)paths;
    return check(tool_name, args);
  }

  // What the rules alone say of a call, without the answer given when no rule speaks: Deny when
  // a deny rule covers it, Ask when an ask rule does and no allow rule grants it, nothing
  // otherwise. A tool that starts a program is judged so as a call of that program too. A
  // checker without rules gives its check() unless that allows.
  virtual std::optional<PermissionDecision> restriction(std::string_view tool_name,
                                                        const platform::json::Value& args) const {
    const PermissionDecision d = check(tool_name, args);
    if (d == PermissionDecision::Allow) return std::nullopt;
    return d;
  }

  // Whether reading `path` (relative to the workspace, as a tool walking a folder finds it) is
  // denied, so that such a tool leaves the file out of what it reads and reports.
  virtual bool read_denied(std::string_view path) const {
    (void)path;
    return false;
  }

  // Whether a deny rule covers what a tool holds open (`held.access` of it). Tools ask this once
  // they hold the handle they read, list or write through, and refuse (or leave the entry out)
  // when it answers true. A checker without rules on paths answers false.
  virtual bool denies_held(const HeldPath& held) const {
    (void)held;
    return false;
  }

  // Whether an ask rule covers what a tool holds open, judged as denies_held judges a deny rule.
  // A call that runs may go through such a file only when it is the one the call was decided on
  // (judge_touching's `seen`): asking was for that file, not for whatever a name leads to later.
  virtual bool asks_held(const HeldPath& held) const {
    (void)held;
    return false;
  }

  // As check_touching, judged on the call's own lookups `looked` of its paths where it holds
  // them (made below the checker's workspace; null: the checker looks the paths up itself), and
  // `seen` gets where each path led on the lookup the decision used, for the checks at the
  // handle. A checker that does not look paths up sees nothing.
  virtual PermissionDecision judge_touching(std::string_view tool_name,
                                            const platform::json::Value& args,
                                            const std::vector<CallPath>& paths,
                                            std::vector<HeldPath>& seen,
                                            const CallPaths* looked) const {
    (void)looked;
    seen.clear();
    return check_touching(tool_name, args, paths);
  }
};

}  // namespace kelvra::core::permissions
