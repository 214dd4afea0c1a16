// The single entry point through which the engine runs a tool call by name.
//
// Around each call it puts the defence-in-depth steps, in this order: the guard policy (only a
// Deny stops a call; the guard never asks anybody), the workspace boundary for path arguments,
// a snapshot of the file an editing tool is about to change, the tool itself (through the
// registry), and the edited file's path in the result's metadata. The model-facing permission
// policy with user confirmation is the agent loop's business, before it calls here.
//
// Shared between the session, its agent loops and queued commands, and used concurrently; it has
// no lock of its own. Install the guard before the executor is shared.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/permissions/types.hpp"
#include "core/tools/file_history.hpp"
#include "core/tools/registry.hpp"
#include "platform/cancellation.hpp"
#include "platform/result.hpp"

namespace kelvra::core::tools {

class ToolExecutor {
 public:
  using CommandEnv = std::map<std::string, std::string>;

  // Snapshots an executor keeps over all files.
  static constexpr size_t kFileHistoryCapacity = 500;

  // An executor for `workspace` (session assembly passes the canonical directory) with a registry
  // of its own holding the built-in tools (tools::builtin) and an empty file history; no guard.
  explicit ToolExecutor(std::filesystem::path workspace,
                        std::optional<CommandEnv> command_env = std::nullopt);

  const std::filesystem::path& workspace() const { return workspace_; }
  const std::shared_ptr<ToolRegistry>& registry() const { return registry_; }
  const std::shared_ptr<FileHistory>& file_history() const { return file_history_; }
  const std::shared_ptr<const CommandEnv>& command_env() const { return command_env_; }

  // Installs (or, with null, removes) the guard. Not synchronised: call it before sharing.
  void set_guard_policy(std::shared_ptr<const permissions::PermissionChecker> guard) {
    guard_policy_ = std::move(guard);
  }

  // The full pipeline: guard, workspace boundary, snapshot, tool, change metadata. An unknown
  // tool is a failed result, not an error.
  platform::Result<ToolResult> execute_with_context(std::string_view name,
                                                    const platform::json::Value& args,
                                                    const ToolContext& ctx,
                                                    const platform::CancellationToken& cancel);

  // The pipeline without the boundary check, run with a copy of the registry's default context;
  // the tools' own path resolution (the same resolver) still confines every path they touch to
  // that context's workspace.
  platform::Result<ToolResult> execute(std::string_view name, const platform::json::Value& args,
                                       const platform::CancellationToken& cancel);

  // Forwards to the registry; a built-in name is refused there.
  void register_dynamic_tool(std::shared_ptr<Tool> tool) {
    registry_->register_tool(std::move(tool));
  }
  void unregister_tools_by_prefix(std::string_view prefix) {
    registry_->unregister_by_prefix(prefix);
  }
  void unregister_tools_if(const std::function<bool(const Tool&)>& matches) {
    registry_->unregister_if(matches);
  }

  platform::Status check_guard(std::string_view name, const platform::json::Value& args) const;
  // Every path argument the tool declares, when it is a string, must resolve inside the
  // context's workspace (folders that do not exist yet may lie on its way, as long as no ".."
  // follows one). Symbolic links are followed, so a link pointing out is outside.
  // The call's lookups (ToolContext::paths) made below the handle checked are read, not made
  // again.
  platform::Status check_workspace_boundary(std::string_view name,
                                            const platform::json::Value& args,
                                            const ToolContext& ctx) const;

  // Saves the current text of the file named by the written path argument the tool declares
  // (empty when it does not exist yet), read below the workspace like the tool reads it. Never
  // fails: an unreadable file, or one outside the workspace, is a warning and no snapshot.
  void capture_snapshot(std::string_view name, const platform::json::Value& args) const;
  // Puts the call's written path argument, as "file_path", into the result's metadata (absent or
  // null metadata becomes an object; metadata of another kind is left alone).
  void attach_diff_metadata(std::string_view name, const platform::json::Value& args,
                            ToolResult& result) const;

 private:
  // The pipeline; an exception from any step (std::bad_alloc included) becomes the call's failed
  // result, never leaving the executor.
  platform::Result<ToolResult> run(std::string_view name, const platform::json::Value& args,
                                   const ToolContext* ctx,
                                   const platform::CancellationToken& cancel);
  platform::Result<ToolResult> run_steps(std::string_view name, const platform::json::Value& args,
                                         const ToolContext* ctx,
                                         const platform::CancellationToken& cancel);
  std::shared_ptr<Tool> tool(std::string_view name) const;
  // check_guard on the call's lookups.
  platform::Status check_guard(std::string_view name, const platform::json::Value& args,
                               const CallPaths* looked) const;
  // capture_snapshot below the call's own handle of the workspace.
  void capture_snapshot(std::string_view name, const platform::json::Value& args,
                        const platform::BeneathRoot& root) const;

  std::filesystem::path workspace_;
  std::shared_ptr<ToolRegistry> registry_;
  std::shared_ptr<FileHistory> file_history_;
  std::shared_ptr<const permissions::PermissionChecker> guard_policy_;
  std::shared_ptr<const CommandEnv> command_env_;
};

}  // namespace kelvra::core::tools
