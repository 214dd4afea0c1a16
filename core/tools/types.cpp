/*
 * Carries a tool call's paths and permissions from its arguments to the files it opens. Before the
 * run, named_paths gathers the paths from the arguments, look_up_call_paths looks them up below
 * the workspace, and decide_call judges the call on those lookups and on the programs it starts.
 * During the run, a ToolContext resolves paths and asks the same policies again about what is
 * actually held open, where a CallApproval exempts the files already decided on. The rest builds
 * contexts for sessions and child runs.
 */
#include "core/tools/types.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/tools/paths.hpp"
#include "core/tools/args.hpp"

namespace kelvra::core::tools {

ToolOutput ToolOutput::with_metadata(platform::json::Value metadata) && {
  // The parameter hides the field of the same name, so the field needs this->.
  this->metadata = std::move(metadata);
  return std::move(*this);
}

ToolOutput ToolOutput::with_metadata(platform::json::Value metadata) const& {
  // The copy is a temporary, so this picks the overload above and leaves the original output
  // untouched.
  return ToolOutput(*this).with_metadata(std::move(metadata));
}

ToolContext ToolContext::make(std::filesystem::path workspace) {
  ToolContext ctx;
  std::error_code ec;
  // The error_code overload reports a failure in ec instead of throwing. It only reads the
  // argument, so workspace is still whole when it is moved from below.
  std::filesystem::path canonical = std::filesystem::canonical(workspace, ec);
  // A workspace that cannot be canonicalised is kept as given: the tools then report the
  // problem when they touch it, and building a context never fails.
  ctx.workspace = ec ? std::move(workspace) : std::move(canonical);
  // The workspace is not opened here: a session's context lives as long as the session, and an
  // idle session holds no descriptor. Each call opens it once (ToolExecutor).
  return ctx;
}

ToolContext child_context(const ToolContext& parent, ChildPlace place,
                          std::filesystem::path workspace, std::optional<std::string> session_id) {
  ToolContext child;
  if (place == ChildPlace::kCallersSession) {
    child = parent;
    // The copied workspace_root may belong to the parent's folder. That does no harm, because
    // root() compares its path with this one and passes over a handle that differs. The path is
    // stored as given here, whereas the other branch makes it canonical.
    child.workspace = std::move(workspace);
  } else {
    // Starting from an empty context means that a field not copied by hand below stays empty in
    // the child. A new field that every child should inherit has to be added to this list.
    child = ToolContext::make(std::move(workspace));
    child.sandbox = parent.sandbox;
    child.command_env = parent.command_env;
    child.process_scope = parent.process_scope;
    child.search_config = parent.search_config;
  }
  // Set for both places, so an empty id also clears the one copied from the parent.
  child.session_id = std::move(session_id);
  return child;
}

std::shared_ptr<const platform::BeneathRoot> ToolContext::root() const {
  // Only the paths are compared, so a handle that failed to open is returned as well, and its
  // failure stands for the whole call. A handle opened on the next line is not stored, so outside
  // a call each use opens the workspace anew.
  if (workspace_root && workspace_root->path() == workspace) return workspace_root;
  return std::make_shared<const platform::BeneathRoot>(workspace);
}

platform::Result<common::tools::WorkspacePath> ToolContext::resolve(std::string_view path,
                                                                    PathAccess access) const {
  // Held in a local because root() may have just made the handle, which must outlive the
  // resolution that borrows it.
  const std::shared_ptr<const platform::BeneathRoot> below = root();
  return common::tools::resolve_in_workspace(*below, path, access, paths.get());
}

bool ToolContext::read_denied(std::string_view path) const {
  for (const auto& guard : read_guards) {
    // The guards are used without a null test. add_read_guard keeps null ones out, and code that
    // fills read_guards directly has to do the same.
    if (guard->read_denied(path)) return true;
  }
  return false;
}

// A regular file is matched by identity alone: the approved file still counts under a new name,
// and another file put in its place does not. Anything else is matched by place. If "out/a/b.txt"
// was approved before it existed, writing to the folder "out/a" is approved too, but reading it is
// not. The added slash keeps an approval of "out/ab/c" from covering "out/a".
bool CallApproval::approves(const permissions::HeldPath& held) const {
  return std::any_of(approved.begin(), approved.end(), [&](const permissions::HeldPath& a) {
    if (held.regular) return a.regular && a.identity.same_file(held.identity);
    if (a.regular) return false;
    // A file to be made approves the folders made on the way to it.
    return a.place == held.place ||
           (held.access == PathAccess::kWrite && a.place.starts_with(held.place + "/"));
  });
}

std::shared_ptr<const CallApproval> after_wait(std::shared_ptr<const CallApproval> approval) {
  if (approval == nullptr || approval->paths == nullptr || approval->waited) return approval;
  // The approval is const and may be shared, so a copy is marked and other holders still see it as
  // not having waited.
  auto marked = std::make_shared<CallApproval>(*approval);
  marked->waited = true;
  return marked;
}

namespace {

// The guard whose deny rule covers `held`, if any.
const permissions::PermissionChecker* denying_guard(
    const std::vector<std::shared_ptr<const permissions::PermissionChecker>>& guards,
    const permissions::HeldPath& held) {
  // The first guard in the list that denies is the one returned, and so the one whose rule
  // held_refusal explains. The pointer is borrowed from the list and lasts no longer than the
  // guard's entry there.
  for (const auto& guard : guards) {
    if (guard->covers_held(held, permissions::PermissionDecision::Deny)) return guard.get();
  }
  return nullptr;
}

}  // namespace

// True only when approval is set, which held_refusal relies on. Without an approval, or with one
// that has no checker, no ask rule holds here.
bool ToolContext::unconfirmed_held(const permissions::HeldPath& held) const {
  return approval && approval->checker &&
         approval->checker->covers_held(held, permissions::PermissionDecision::Ask) &&
         !approval->approves(held);
}

bool ToolContext::denies_held(const permissions::HeldPath& held) const {
  // These are the same two tests that held_refusal makes. They must stay in step, or a walk would
  // leave out other files than a direct call refuses.
  return denying_guard(read_guards, held) != nullptr || unconfirmed_held(held);
}

std::optional<std::string> ToolContext::held_refusal(std::string_view tool,
                                                     const permissions::HeldPath& held) const {
  if (const permissions::PermissionChecker* guard = denying_guard(read_guards, held)) {
    std::string message = args::permission_denied_message(tool);
    const std::string why = guard->explain_held(held, permissions::PermissionDecision::Deny);
    if (!why.empty()) message.append(" ").append(why);
    return message;
  }
  // Deny rules were tried first, so a file covered by both kinds gets the deny message. The text
  // is returned even when empty: a caller must test whether there is a value, not whether the text
  // is empty.
  if (unconfirmed_held(held)) return approval->refusal;
  return std::nullopt;
}

void ToolContext::add_read_guard(std::shared_ptr<const permissions::PermissionChecker> guard) {
  if (!guard) return;
  for (const auto& held : read_guards) {
    // Compares handles, not rules, so two separate checkers with equal rules are both kept.
    if (held == guard) return;
  }
  read_guards.push_back(std::move(guard));
}

const std::vector<PathArgument>& Tool::path_arguments() const {
  static const auto& kNone = *new std::vector<PathArgument>();  // leaked: read on the pool
  return kNone;
}

namespace {

// The paths a call names, as the record of its lookups holds them: the path arguments the tool
// declares, then the others it touches.
std::vector<common::tools::NamedPath> named_paths(const Tool* tool,
                                                  const platform::json::Value& args) {
  std::vector<common::tools::NamedPath> named;
  const nlohmann::json& a = *args;
  // Arguments that are not an object name no path at all; the tool's other_paths is not asked
  // either.
  if (tool == nullptr || !a.is_object()) return named;
  for (const PathArgument& p : tool->path_arguments()) {
    auto it = a.find(p.name);
    // An absent argument or one of another type, such as a number, is passed over without an
    // error. The final true below marks the entry as declared, which holds_declared_paths looks
    // for.
    if (it == a.end() || !it->is_string()) continue;
    named.push_back({it->get<std::string>(), p.use, p.if_exists, true});
  }
  for (permissions::CallPath& p : tool->other_paths(args)) {
    named.push_back({std::move(p.path), p.access, p.if_exists, false});
  }
  return named;
}

}  // namespace

std::vector<permissions::CallPath> call_paths(const Tool* tool, const platform::json::Value& args) {
  std::vector<permissions::CallPath> out;
  // The two records order their members differently: the path comes first in NamedPath, the access
  // in CallPath.
  for (common::tools::NamedPath& p : named_paths(tool, args)) {
    out.push_back({p.access, std::move(p.given), p.if_exists});
  }
  return out;
}

namespace {

// `decided` with the programs the call starts judged too.
permissions::PermissionDecision with_programs(const permissions::PermissionChecker& checker,
                                              const Tool* tool, const platform::json::Value& args,
                                              permissions::PermissionDecision decided) {
  if (tool == nullptr || decided == permissions::PermissionDecision::Deny) return decided;
  // The strictest answer wins. With an allowed call whose commands are judged Ask and then Deny,
  // the first raises the result to Ask, the loop goes on, and the second returns Deny. A program
  // can tighten the decision but never loosen it, since no other answer is taken over.
  for (const std::string& line : tool->commands_started(args)) {
    const std::optional<permissions::PermissionDecision> said =
        checker.restriction("bash", platform::json::Value(nlohmann::json{{"command", line}}));
    if (said == permissions::PermissionDecision::Deny) return *said;
    if (said == permissions::PermissionDecision::Ask) decided = *said;
  }
  return decided;
}

}  // namespace

permissions::PermissionDecision decide_call(const permissions::PermissionChecker& checker,
                                            const Tool* tool, std::string_view name,
                                            const platform::json::Value& args,
                                            const CallPaths* looked,
                                            std::vector<permissions::HeldPath>* seen) {
  // Only the call's own decision fills seen; the judging of its programs adds nothing to it.
  return with_programs(checker, tool, args, checker.decide(name, args, looked, seen));
}

std::string explain_call(const permissions::PermissionChecker& checker, const Tool* tool,
                         std::string_view name, const platform::json::Value& args,
                         const CallPaths* looked) {
  const permissions::PermissionDecision own = checker.decide(name, args, looked, nullptr);
  // A call denied in its own right is explained by its own rules, and its programs are not looked
  // at.
  if (own == permissions::PermissionDecision::Deny || tool == nullptr) {
    return checker.explain(name, args, looked);
  }
  for (const std::string& line : tool->commands_started(args)) {
    const platform::json::Value as_bash(nlohmann::json{{"command", line}});
    // Commands that no rule restricts are skipped, and the first restricted one supplies the
    // explanation.
    if (!checker.restriction("bash", as_bash)) continue;
    std::string why = checker.explain("bash", as_bash, nullptr);
    return "The call runs the command `" + line + "`" + (why.empty() ? "." : ": " + why);
  }
  return checker.explain(name, args, looked);
}

std::shared_ptr<const CallPaths> look_up_call_paths(
    std::shared_ptr<const platform::BeneathRoot> root, const Tool* tool,
    const platform::json::Value& args) {
  std::vector<common::tools::NamedPath> named = named_paths(tool, args);
  // Null stands for a missing root as well as for a call that names no path.
  if (named.empty() || root == nullptr) return nullptr;
  return std::make_shared<const CallPaths>(std::move(root), std::move(named));
}

std::shared_ptr<const CallPaths> look_up_call_paths(const std::filesystem::path& workspace,
                                                    const Tool* tool,
                                                    const platform::json::Value& args) {
  std::vector<common::tools::NamedPath> named = named_paths(tool, args);
  if (named.empty()) return nullptr;
  return std::make_shared<const CallPaths>(std::make_shared<const platform::BeneathRoot>(workspace),
                                           std::move(named));
}

bool holds_declared_paths(const CallPaths& looked, const Tool& tool,
                          const platform::json::Value& args) {
  const nlohmann::json& a = *args;
  if (!a.is_object()) return true;
  for (const PathArgument& p : tool.path_arguments()) {
    auto it = a.find(p.name);
    // The same arguments are skipped as in named_paths, so one that was never looked up does not
    // count as missing.
    if (it == a.end() || !it->is_string()) continue;
    const common::tools::PathLookup* found = looked.find(it->get_ref<const std::string&>());
    // The same text may also have been looked up as one of the tool's other_paths. That is not
    // enough, because those are not confined to the workspace as a declared argument is.
    if (found == nullptr || !found->named.declared) return false;
  }
  return true;
}

std::optional<std::string> declared_path(const Tool& tool, const platform::json::Value& args,
                                         PathAccess use) {
  const nlohmann::json& a = *args;
  if (!a.is_object()) return std::nullopt;
  for (const PathArgument& p : tool.path_arguments()) {
    if (p.use != use) continue;
    auto it = a.find(p.name);
    if (it != a.end() && it->is_string()) return it->get<std::string>();
    // The search ends at the first argument declared with this use, even when the call omits it.
    // If a tool declares two written paths and the call gives only the second, the answer is
    // empty.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kelvra::core::tools
