#include "core/tools/builtin/write.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "common/tools/paths.hpp"
#include "core/tools/args.hpp"
#include "platform/beneath.hpp"
#include "platform/os_error.hpp"
#include "platform/quote.hpp"

namespace kelvra::core::tools::builtin {

namespace fs = std::filesystem;
namespace in = internal;

namespace {

size_t count_lines(std::string_view text) { return in::split_lines(text).size(); }

}  // namespace

std::string WriteTool::name() const { return "write"; }

std::string WriteTool::description() const {
  return "Write content to a file. Creates the file and parent directories if they don't exist.";
}

platform::json::Value WriteTool::parameters() const {
  return in::make_schema(
      {{"file_path", "string",
        "Required. Path to the file to write. Always provide this exact field name: "
        "'file_path'."},
       {"content", "string",
        "Required. Full content to write to the file. Always provide this exact field name: "
        "'content'."}},
      {"file_path", "content"}, {R"({"file_path": "notes.txt", "content": "hello world"})"});
}

platform::Result<ToolOutput> WriteTool::execute(const platform::json::Value& args,
                                                const ToolContext& ctx,
                                                const platform::CancellationToken&) {
  std::optional<std::string> file_path = in::string_arg(args, "file_path");
  if (!file_path) return ToolOutput::error(in::required_message("file_path"));
  std::optional<std::string> content = in::string_arg(args, "content");
  if (!content) return ToolOutput::error(in::required_message("content"));

  fs::path given(*file_path);
  fs::path target = given.is_absolute() ? given : ctx.workspace / given;
  auto escapes = [&] {
    return ToolOutput::error("Failed to resolve path: Path escapes workspace: " +
                             platform::echo_excerpt(*file_path));
  };
  // The refusal for writing at `at` (and reading what it replaces), if any.
  auto refusal = [&](const platform::BeneathPath& at) -> std::optional<std::string> {
    const int dir = at.dir ? at.dir->get() : -1;
    for (PathAccess access : {PathAccess::kWrite, PathAccess::kRead}) {
      // The read is of what it replaces, when something is there.
      if (access == PathAccess::kRead && !at.exists) continue;
      const permissions::HeldPath held =
          dir < 0 ? in::held_path(ctx, access, *file_path, at.path, nullptr)
                  : in::held_entry(ctx, access, *file_path, at.path, dir, at.name);
      if (auto refused = ctx.held_refusal(name(), held)) return refused;
    }
    return std::nullopt;
  };
  const bool judged = !ctx.read_guards.empty() || ctx.approval;
  // Resolved below the call's handle of the workspace, through the call's lookup of the path
  // the first time: the folder judged before the call is the one written in.
  const std::shared_ptr<const platform::BeneathRoot> below = ctx.root();
  const platform::BeneathRoot& root = *below;
  auto resolved = ctx.resolve(*file_path, PathAccess::kWrite);
  if (!resolved.ok() && resolved.error().is(platform::ErrorKind::kNotFound)) {
    // Folders on the way are missing. The whole road is confined first, the missing folders
    // presumed, so that nothing is made for a path that leaves the workspace or that a policy
    // keeps from being written; then the folders are made below the workspace's handle.
    const platform::Resolution planned = platform::resolve_beneath(
        root, *file_path, {.missing_dirs = platform::MissingDirs::kPresumeAndClimb});
    if (planned.error == EXDEV) return escapes();
    if (judged && planned.ok()) {
      if (auto refused = refusal(planned.path)) return ToolOutput::error(std::move(*refused));
    }
    // Each folder is judged again on the handle of the folder it is made in, just before it is
    // made: a name on the way swapped since the plan cannot get one made where a rule protects.
    std::optional<std::string> folder_refused;
    platform::BeneathOptions create{.missing_dirs = platform::MissingDirs::kCreate};
    if (judged) {
      create.before_create = [&](int, const std::string&, const fs::path& place) {
        folder_refused =
            ctx.held_refusal(name(), in::held_path(ctx, PathAccess::kWrite, {}, place, nullptr));
        return folder_refused ? EACCES : 0;
      };
    }
    const platform::Resolution made = platform::resolve_beneath(root, *file_path, create);
    if (folder_refused) return ToolOutput::error(std::move(*folder_refused));
    if (made.error == EXDEV) return escapes();
    if (!made.ok()) {
      return ToolOutput::error(fmt::format("Failed to create parent directories for {}: {}",
                                           platform::echo_excerpt(in::display(target)),
                                           platform::os_error_text(made.error)));
    }
    resolved = ctx.resolve(*file_path, PathAccess::kWrite);
  }
  if (!resolved.ok()) return in::resolve_failure(resolved.error());
  // Judged on the folder handle the file is made in and its final name: the file is replaced
  // through exactly that handle, whatever was swapped since.
  if (judged) {
    if (auto refused = refusal(resolved->target)) return ToolOutput::error(std::move(*refused));
  }
  const std::string shown = in::display(resolved->shown);
  // What it replaces is judged above on its name and handle; its text is only kept for the
  // "before" of the result, and not read at all past the size of a file a tool changes.
  std::optional<std::string> before;
  if (resolved->target.exists) {
    if (auto old = in::read_text_file(resolved->target, in::kMaxChangedFileBytes); old.ok()) {
      before = std::move(*old);
    }
  }
  if (auto written = in::write_text_file(resolved->target, *content); !written.ok()) {
    return ToolOutput::error(
        fmt::format("Failed to write file {}: {}", shown, written.error().display()));
  }
  nlohmann::json metadata = {{"file_path", *file_path}, {"after", *content}};
  if (before) metadata["before"] = std::move(*before);
  std::string message =
      fmt::format("Wrote {} bytes ({} lines) to {}", content->size(), count_lines(*content), shown);
  return ToolOutput::ok(std::move(message)).with_metadata(std::move(metadata));
}

}  // namespace kelvra::core::tools::builtin
