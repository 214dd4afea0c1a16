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

// Decides whether a tool call may run. Implementations are shared between threads and answer
// without side effects, so every question may be asked anywhere, at the same time.
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;

  // The call judged by its name and its JSON arguments alone: what a checker without rules on
  // paths answers to every question.
  virtual PermissionDecision check(std::string_view tool_name,
                                   const platform::json::Value& args) const = 0;

  // The permission question: may `tool_name` run with `args`, judged also on the paths the call
  // reads and writes as `looked` names them (null: the call names none). A checker with rules on
  // paths judges each path where the call's lookup of it found it, when the lookups were made
  // below its own workspace (else it looks the path up itself). `seen`, when given, gets where
  // each path led on the lookup the decision used, for the checks at the handle (covers_held);
  // a checker that does not look paths up leaves it empty.
  virtual PermissionDecision decide(std::string_view tool_name, const platform::json::Value& args,
                                    const CallPaths* looked, std::vector<HeldPath>* seen) const {
    (void)looked;
    if (seen != nullptr) seen->clear();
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

  // The held check: whether a rule of `kind` covers what a tool holds open (`held.access` of
  // it). Tools ask it once they hold the handle they read, list or write through. A deny rule
  // (kind Deny) that covers it keeps the tool from going through (it refuses, or leaves the
  // entry out); an ask rule (kind Ask) does so unless the entry is one the call was decided on
  // (decide's `seen`): asking was for that file, not for whatever a name leads to later. A
  // checker without rules on paths answers false; any other kind is covered by nothing.
  virtual bool covers_held(const HeldPath& held, PermissionDecision kind) const {
    (void)held;
    (void)kind;
    return false;
  }

  // Why decide() does not allow the call, for the one who set the rules: the command or path
  // judged, and the rule that denied or asked (and the part of a compound command it covered),
  // or the part that no allow rule covered and the form of a rule that would allow it. Empty
  // when the call is allowed, or from a checker that cannot say.
  virtual std::string explain(std::string_view tool_name, const platform::json::Value& args,
                              const CallPaths* looked) const {
    (void)tool_name;
    (void)args;
    (void)looked;
    return {};
  }
  // As explain(), for what covers_held answered true to: the rule and the file.
  virtual std::string explain_held(const HeldPath& held, PermissionDecision kind) const {
    (void)held;
    (void)kind;
    return {};
  }
};

}  // namespace kelvra::core::permissions
