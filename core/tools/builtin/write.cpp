#include "core/tools/builtin/write.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/tools/paths.hpp"
#include "core/tools/builtin/internal/args.hpp"

namespace kelvra::core::tools::builtin {

namespace fs = std::filesystem;
namespace in = internal;

namespace {

// Whether `target` stays inside the workspace before anything is created: lexically (with "."
// and ".." applied) and through the links of the part of it that already exists.
bool confined(const fs::path& target, const fs::path& workspace) {
  fs::path normal = target.lexically_normal();
  if (!common::tools::path_lies_inside(normal, workspace)) return false;
  std::error_code ec;
  fs::path existing = normal.parent_path();
  while (!existing.empty()) {
    if (fs::is_directory(existing, ec)) break;
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  fs::path canonical = fs::canonical(existing, ec);
  if (ec) return false;
  return common::tools::path_lies_inside(canonical, workspace);
}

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
  if (!confined(target, ctx.workspace)) {
    return ToolOutput::error("Failed to resolve path: Path escapes workspace: " + *file_path);
  }
  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return ToolOutput::error(fmt::format("Failed to create parent directories for {}: {}",
                                           in::display(target), in::os_error_text(ec.value())));
    }
  }
  auto resolved = ctx.resolve_path_for_write(*file_path);
  if (!resolved.ok()) {
    return ToolOutput::error("Failed to resolve path: " + resolved.error().display());
  }
  std::optional<std::string> before;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*resolved, ec))) {
    if (auto old = in::read_text_file(*resolved); old.ok()) before = std::move(*old);
  }
  if (auto written = in::write_text_file(*resolved, *content); !written.ok()) {
    return ToolOutput::error(fmt::format("Failed to write file {}: {}", in::display(*resolved),
                                         written.error().display()));
  }
  nlohmann::json metadata = {{"file_path", *file_path}, {"after", *content}};
  if (before) metadata["before"] = std::move(*before);
  std::string message = fmt::format("Wrote {} bytes ({} lines) to {}", content->size(),
                                    count_lines(*content), in::display(*resolved));
  return ToolOutput::ok(std::move(message)).with_metadata(std::move(metadata));
}

}  // namespace kelvra::core::tools::builtin
