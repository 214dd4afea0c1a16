#include "core/tools/executor.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/tools/paths.hpp"
#include "core/tools/args.hpp"
#include "core/tools/builtin/builtin.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kelvra_code_core::tools";

// Refuses a call with the message of an exception that escaped the tool or a step around it,
// so that nothing thrown leaves the engine.
ToolResult thrown(std::string_view name, std::string_view what) {
  return ToolResult::error(std::string(name), fmt::format("Tool {} failed: {}", name, what));
}

// A failed result repeats at most kMaxEchoedChars characters of any argument: a long argument
// found whole in the message is put there as its excerpt. Tools echo their inputs in excerpts
// already; this holds the line for any message that repeats one verbatim on the way.
void bound_echoes(const platform::json::Value& args, ToolResult& result) {
  if (result.exit_code == 0 || !args->is_object()) return;
  for (const auto& [key, value] : args->items()) {
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() <= platform::kMaxEchoedChars || result.output.size() < text.size()) continue;
    const std::string excerpt = platform::echo_excerpt(text);
    for (size_t at = result.output.find(text); at != std::string::npos;
         at = result.output.find(text, at + excerpt.size())) {
      result.output.replace(at, text.size(), excerpt);
    }
  }
}

// The system's own text of what stopped the resolution of `path`: the resolver's message without
// the part that repeats the path.
std::string system_cause(const platform::Error& error, std::string_view path) {
  const std::string repeated = "Failed to resolve path: " + platform::echo_excerpt(path) + ": ";
  const std::string& text = error.message();
  if (text.starts_with(repeated)) return text.substr(repeated.size());
  return platform::echo_excerpt(error.display());
}

// The lookups the call's decision was made on, when they were made below the context's own
// workspace and the call went on to run without waiting: it is opened through what was judged.
// One that waited first (for a person's answer, in a queue) is looked up again, since a folder
// on its way may have been moved meanwhile.
std::shared_ptr<const CallPaths> decided_lookups(const ToolContext& ctx) {
  if (!ctx.approval || !ctx.approval->paths || ctx.approval->waited) return nullptr;
  if (!ctx.approval->paths->below(ctx.workspace)) return nullptr;
  return ctx.approval->paths;
}

// Whether every argument the tool's schema requires is there with its type, so that a call the
// tool will refuse for a missing one reads no file before it.
bool has_required_arguments(const Tool& tool, const platform::json::Value& args) {
  const platform::json::Value schema = tool.parameters();
  const nlohmann::json* required = args::arg_member(*schema, "required");
  const nlohmann::json* properties = args::arg_member(*schema, "properties");
  if (required == nullptr || !required->is_array()) return true;
  for (const nlohmann::json& name : *required) {
    if (!name.is_string()) continue;
    const std::string& key = name.get_ref<const std::string&>();
    const nlohmann::json* given = args::arg_member(*args, key);
    if (given == nullptr) return false;
    const nlohmann::json* property =
        properties != nullptr ? args::arg_member(*properties, key) : nullptr;
    const nlohmann::json* type =
        property != nullptr ? args::arg_member(*property, "type") : nullptr;
    if (type != nullptr && *type == "string" && !given->is_string()) return false;
  }
  return true;
}

// The file's text for a snapshot, none read past the size of a file a tool changes (EFBIG).
int read_snapshot(const platform::BeneathPath& entry, std::string& text) {
  platform::UniqueFd fd;
  if (int err = platform::open_beneath(entry, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd); err != 0) {
    return err;
  }
  return platform::read_whole_file(fd.get(), text, args::kMaxChangedFileBytes);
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
  const std::shared_ptr<const CallPaths> looked =
      look_up_call_paths(workspace_, tool(name).get(), args);
  return check_guard(name, args, looked.get());
}

platform::Status ToolExecutor::check_guard(std::string_view name, const platform::json::Value& args,
                                           const CallPaths* looked) const {
  if (!guard_policy_) return {};
  const std::shared_ptr<Tool> t = tool(name);
  if (decide_call(*guard_policy_, t.get(), name, args, looked) ==
      permissions::PermissionDecision::Deny) {
    return platform::Error("Defense-in-depth: Tool '" + std::string(name) +
                           "' is blocked by guard permission policy");
  }
  return {};
}

std::shared_ptr<Tool> ToolExecutor::tool(std::string_view name) const {
  return registry_->get(name);
}

platform::Status ToolExecutor::check_workspace_boundary(std::string_view name,
                                                        const platform::json::Value& args,
                                                        const ToolContext& ctx) const {
  const std::shared_ptr<Tool> t = tool(name);
  if (!t) return {};
  const std::vector<PathArgument>& declared = t->path_arguments();
  if (declared.empty()) return {};
  const nlohmann::json& a = *args;
  if (!a.is_object()) return {};

  // A context's workspace is canonical already (the session makes it so), which opening it
  // checks; only another form needs canonicalising first.
  std::shared_ptr<const platform::BeneathRoot> opened = ctx.root();
  if (opened->error() != 0) {
    std::error_code ec;
    const fs::path workspace = fs::canonical(ctx.workspace, ec);
    if (ec) {
      return platform::Error("Workspace boundary check failed: cannot canonicalize workspace '" +
                             ctx.workspace.string() + "': " + ec.message());
    }
    opened = std::make_shared<const platform::BeneathRoot>(workspace);
  }
  const platform::BeneathRoot& root = *opened;
  // The call's lookups below this very handle are read, not made again.
  const CallPaths* looked = ctx.paths && ctx.paths->root() == opened ? ctx.paths.get() : nullptr;
  for (const PathArgument& p : declared) {
    auto it = a.find(p.name);
    if (it == a.end() || !it->is_string()) continue;
    const std::string& given = it->get_ref<const std::string&>();
    const common::tools::PathLookup* lookup = looked != nullptr ? looked->find(given) : nullptr;
    // Folders that do not exist yet may lie on the way (the write tool makes them), but a ".."
    // after one cannot be judged.
    platform::Resolution own;
    if (lookup == nullptr) own = common::tools::look_up_path(root, given);
    const platform::Resolution& r = lookup != nullptr ? lookup->resolution : own;
    if (r.error == EXDEV) {
      return platform::Error("Workspace boundary violation: tool '" + std::string(name) +
                             "' path '" + platform::echo_excerpt(given) + "' escapes workspace '" +
                             ctx.workspace.string() + "'");
    }
    if (!r.ok()) {
      return platform::Error("Workspace boundary check failed: cannot resolve path '" +
                             platform::echo_excerpt(given) + "' for tool '" + std::string(name) +
                             "'");
    }
  }
  return {};
}

void ToolExecutor::capture_snapshot(std::string_view name,
                                    const platform::json::Value& args) const {
  capture_snapshot(name, args, platform::BeneathRoot(workspace_));
}

void ToolExecutor::capture_snapshot(std::string_view name, const platform::json::Value& args,
                                    const platform::BeneathRoot& root) const {
  const std::shared_ptr<Tool> t = tool(name);
  if (!t) return;
  const std::optional<std::string> path = declared_path(*t, args, PathAccess::kWrite);
  if (!path) return;
  // A call missing an argument it needs changes nothing, and its file is not read for it.
  if (!has_required_arguments(*t, args)) return;
  // Read below the workspace's handle like the tool itself: a link never leads the snapshot out.
  auto file = common::tools::resolve_in_workspace(root, *path, PathAccess::kRead);
  if (!file.ok() && file.error().is(platform::ErrorKind::kNotFound)) {
    file_history_->save_snapshot(*path, std::string(), name);  // not there yet
    return;
  }
  std::string text;
  std::string problem;
  if (!file.ok()) {
    // The resolver's message repeats the path; the system's cause alone says what went wrong.
    problem = file.error().is(platform::ErrorKind::kIo)
                  ? system_cause(file.error(), *path)
                  : platform::echo_excerpt(file.error().display());
  } else if (int err = read_snapshot(file->target, text); err != 0) {
    problem = err == platform::kNotRegularFile ? "Not a regular file"
              : err == EFBIG
                  ? fmt::format("larger than the limit of {} bytes", args::kMaxChangedFileBytes)
                  : platform::errno_message(err);
  } else if (!platform::is_valid_utf8(text)) {
    problem = "stream did not contain valid UTF-8";
  }
  if (!problem.empty()) {
    // The path is the model's: a line shows its first characters and its length, never all of
    // a path of any size.
    KLOG_WARN(kTarget) << "Failed to capture snapshot for " << platform::echo_excerpt(*path) << ": "
                       << problem;
    return;
  }
  file_history_->save_snapshot(*path, std::move(text), name);
  KLOG_DEBUG(kTarget) << "Captured file snapshot for " << platform::echo_excerpt(*path)
                      << " before " << name << " (version "
                      << file_history_->list_versions(*path).size() - 1 << ")";
}

void ToolExecutor::attach_diff_metadata(std::string_view name, const platform::json::Value& args,
                                        ToolResult& result) const {
  const std::shared_ptr<Tool> t = tool(name);
  if (!t) return;
  const std::optional<std::string> path = declared_path(*t, args, PathAccess::kWrite);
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
  try {
    return run_steps(name, args, ctx, cancel);
  } catch (const std::exception& e) {
    KLOG_ERROR(kTarget) << "Tool " << platform::echo_excerpt(name) << " failed: " << e.what();
    return thrown(name, e.what());
  } catch (...) {
    KLOG_ERROR(kTarget) << "Tool " << platform::echo_excerpt(name) << " failed: unknown exception";
    return thrown(name, "unknown exception");
  }
}

platform::Result<ToolResult> ToolExecutor::run_steps(std::string_view name,
                                                     const platform::json::Value& args,
                                                     const ToolContext* ctx,
                                                     const platform::CancellationToken& cancel) {
  // The call's context names this executor, so that a tool running other tools (batch) sends
  // them through the same steps. Its workspace is opened once for the call: the boundary check
  // and the tool resolve below the same handle, and nothing holds it once the call is over.
  ToolContext call_ctx = ctx != nullptr ? *ctx : registry_->context();
  // A call whose paths the policy has just looked up goes through the handle they were looked up
  // below: the file opened is the one judged, and the workspace is not opened again.
  std::shared_ptr<const CallPaths> looked = decided_lookups(call_ctx);
  if (looked) {
    call_ctx.workspace_root = looked->root();
  } else if (call_ctx.workspace_root == nullptr && !call_ctx.workspace.empty()) {
    // Kept when it could not be opened too: the call's paths then fail to resolve, rather than
    // resolving below another folder opened later under the same path, which the checks of what
    // the tool holds would not know.
    call_ctx.workspace_root = call_ctx.root();
  }
  const std::shared_ptr<Tool> t = tool(name);
  // A call decided on nothing (a host's own) has its paths looked up here, once, below the
  // call's handle.
  if (t && (!looked || !holds_declared_paths(*looked, *t, args)) && call_ctx.workspace_root &&
      call_ctx.workspace_root->path() == call_ctx.workspace) {
    looked = look_up_call_paths(call_ctx.workspace_root, t.get(), args);
  }
  call_ctx.paths = std::move(looked);
  KELVRA_RETURN_IF_ERROR(check_guard(name, args, call_ctx.paths.get()));
  if (ctx != nullptr) {
    KELVRA_RETURN_IF_ERROR(check_workspace_boundary(name, args, call_ctx));
  }
  // Arguments can carry secrets (tokens in a command line), so they stay at debug level.
  KLOG_DEBUG(kTarget) << "Executing tool: " << platform::echo_excerpt(name) << " with args: "
                      << platform::echo_excerpt(
                             platform::text_without_url_userinfo(platform::json::dump(args)));
  if (call_ctx.workspace == workspace_ && call_ctx.workspace_root) {
    capture_snapshot(name, args, *call_ctx.workspace_root);
  } else {
    capture_snapshot(name, args);
  }
  call_ctx.executor = this;
  call_ctx.add_read_guard(guard_policy_);
  platform::Result<ToolResult> result =
      registry_->execute_with_context(name, args, call_ctx, cancel);
  if (!result.ok()) {
    // A cancel is the host's own doing, not a failure of the tool.
    if (result.error().is(platform::ErrorKind::kCancelled)) {
      KLOG_DEBUG(kTarget) << "Tool " << platform::echo_excerpt(name)
                          << " cancelled: " << result.error().display();
    } else {
      KLOG_ERROR(kTarget) << "Tool " << platform::echo_excerpt(name)
                          << " failed: " << result.error().display();
    }
    return result;
  }
  bound_echoes(args, *result);
  attach_diff_metadata(name, args, *result);
  KLOG_INFO(kTarget) << "Tool " << platform::echo_excerpt(name)
                     << " completed with exit_code=" << result->exit_code;
  return result;
}

}  // namespace kelvra::core::tools
