#include "core/tools/executor.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/tools/paths.hpp"
#include "core/tools/builtin/builtin.hpp"
#include "platform/files.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kelvra_code_core::tools";

// The argument whose path the boundary check confines, by tool name.
const char* boundary_argument(std::string_view name) {
  if (name == "ls" || name == "grep" || name == "glob") return "path";
  if (name == "read" || name == "edit" || name == "write" || name == "patch") return "file_path";
  return nullptr;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Where a chain of symbolic links ends (the first path that is not a link, existing or not);
// none for a chain that does not end or cannot be read.
std::optional<fs::path> follow_links(fs::path p) {
  for (int hops = 0; hops < 40 && is_link(p); ++hops) {
    std::error_code ec;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return std::nullopt;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  if (is_link(p)) return std::nullopt;
  return p;
}

}  // namespace

ToolExecutor::ToolExecutor(fs::path workspace, std::optional<CommandEnv> command_env)
    : workspace_(std::move(workspace)),
      registry_(std::make_shared<ToolRegistry>(workspace_)),
      file_history_(std::make_shared<FileHistory>(kFileHistoryCapacity)) {
  if (command_env) command_env_ = std::make_shared<const CommandEnv>(std::move(*command_env));
  builtin::register_builtins(*registry_);
  builtin::register_batch(registry_);
}

platform::Status ToolExecutor::check_guard(std::string_view name,
                                           const platform::json::Value& args) const {
  if (!guard_policy_) return {};
  if (guard_policy_->check(name, args) == permissions::PermissionDecision::Deny) {
    return platform::Error("Defense-in-depth: Tool '" + std::string(name) +
                           "' is blocked by guard permission policy");
  }
  return {};
}

platform::Status ToolExecutor::check_workspace_boundary(std::string_view name,
                                                        const platform::json::Value& args,
                                                        const ToolContext& ctx) const {
  const char* key = boundary_argument(name);
  if (key == nullptr) return {};
  const nlohmann::json& a = *args;
  if (!a.is_object()) return {};
  auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return {};
  const std::string given = it->get<std::string>();
  const fs::path arg(given);
  const fs::path target = arg.is_absolute() ? arg : ctx.workspace / arg;

  std::error_code ec;
  const fs::path workspace = fs::canonical(ctx.workspace, ec);
  if (ec) {
    return platform::Error("Workspace boundary check failed: cannot canonicalize workspace '" +
                           ctx.workspace.string() + "': " + ec.message());
  }
  fs::path resolved = fs::canonical(target, ec);
  if (ec && is_link(target)) {
    // A dangling link: writing through it would create its target, so its target is what
    // must lie inside.
    std::optional<fs::path> end = follow_links(target);
    ec.clear();
    if (end) resolved = fs::weakly_canonical(*end, ec);
    if (!end || ec) {
      return platform::Error("Workspace boundary check failed: cannot resolve path '" + given +
                             "' for tool '" + std::string(name) + "'");
    }
  } else if (ec) {
    // Not there yet (a file about to be written, perhaps in folders the write tool creates):
    // the nearest ancestor that exists must resolve inside, and the missing part below it must
    // not climb back up, since ".." after a folder not yet made cannot be judged.
    fs::path existing = target.parent_path();
    bool climbs = false;
    while (!existing.empty()) {
      std::error_code status_ec;
      if (fs::exists(fs::symlink_status(existing, status_ec))) break;
      if (existing.filename() == "..") climbs = true;
      if (existing == existing.parent_path()) break;
      existing = existing.parent_path();
    }
    ec.clear();
    if (!existing.empty() && !climbs) resolved = fs::canonical(existing, ec);
    if (existing.empty() || climbs || ec) {
      return platform::Error("Workspace boundary check failed: cannot resolve path '" + given +
                             "' for tool '" + std::string(name) + "'");
    }
  }
  if (!common::tools::path_lies_inside(resolved, workspace)) {
    return platform::Error("Workspace boundary violation: tool '" + std::string(name) + "' path '" +
                           given + "' escapes workspace '" + ctx.workspace.string() + "'");
  }
  return {};
}

void ToolExecutor::capture_snapshot(std::string_view name,
                                    const platform::json::Value& args) const {
  const std::optional<std::string> path = extract_file_path(name, args);
  if (!path) return;
  const fs::path joined = workspace_ / fs::path(*path);
  fs::path file;
  if (path_exists(joined)) {
    file = joined;
  } else if (path_exists(fs::path(*path))) {
    file = fs::path(*path);
  } else {
    file_history_->save_snapshot(*path, std::string(), name);
    return;
  }
  platform::Result<std::string> text = platform::read_file(file);
  std::string problem;
  if (!text.ok()) {
    problem = text.error().display();
  } else if (!platform::is_valid_utf8(*text)) {
    problem = "stream did not contain valid UTF-8";
  }
  if (!problem.empty()) {
    KLOG_WARN(kTarget) << "Failed to capture snapshot for " << *path << ": " << problem;
    return;
  }
  file_history_->save_snapshot(*path, std::move(*text), name);
  KLOG_DEBUG(kTarget) << "Captured file snapshot for " << *path << " before " << name
                      << " (version " << file_history_->list_versions(*path).size() - 1 << ")";
}

void ToolExecutor::attach_diff_metadata(std::string_view name, const platform::json::Value& args,
                                        ToolResult& result) const {
  const std::optional<std::string> path = extract_file_path(name, args);
  if (!path) return;
  if (!result.metadata || result.metadata->is_null()) {
    result.metadata = platform::json::Value(nlohmann::json::object());
  }
  nlohmann::json& meta = **result.metadata;
  if (meta.is_object()) meta["file_path"] = *path;
}

platform::Result<ToolResult> ToolExecutor::execute_with_context(
    std::string_view name, const platform::json::Value& args, const ToolContext& ctx,
    const platform::CancellationToken& cancel) {
  return run(name, args, &ctx, cancel);
}

platform::Result<ToolResult> ToolExecutor::execute(std::string_view name,
                                                   const platform::json::Value& args,
                                                   const platform::CancellationToken& cancel) {
  return run(name, args, nullptr, cancel);
}

platform::Result<ToolResult> ToolExecutor::run(std::string_view name,
                                               const platform::json::Value& args,
                                               const ToolContext* ctx,
                                               const platform::CancellationToken& cancel) {
  KELVRA_RETURN_IF_ERROR(check_guard(name, args));
  if (ctx != nullptr) KELVRA_RETURN_IF_ERROR(check_workspace_boundary(name, args, *ctx));
  // Arguments can carry secrets (tokens in a command line), so they stay at debug level.
  KLOG_DEBUG(kTarget) << "Executing tool: " << name << " with args: " << platform::json::dump(args);
  capture_snapshot(name, args);
  // The call's context names this executor, so that a tool running other tools (batch) sends
  // them through the same steps.
  ToolContext call_ctx = ctx != nullptr ? *ctx : registry_->context();
  call_ctx.executor = this;
  platform::Result<ToolResult> result =
      registry_->execute_with_context(name, args, call_ctx, cancel);
  if (!result.ok()) {
    KLOG_ERROR(kTarget) << "Tool " << name << " failed: " << result.error().display();
    return result;
  }
  attach_diff_metadata(name, args, *result);
  KLOG_INFO(kTarget) << "Tool " << name << " completed with exit_code=" << result->exit_code;
  return result;
}

}  // namespace kelvra::core::tools
