#include "core/tools/types.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/tools/paths.hpp"

namespace kelvra::core::tools {

ToolOutput ToolOutput::with_metadata(platform::json::Value metadata) && {
  this->metadata = std::move(metadata);
  return std::move(*this);
}

ToolOutput ToolOutput::with_metadata(platform::json::Value metadata) const& {
  return ToolOutput(*this).with_metadata(std::move(metadata));
}

ToolContext ToolContext::make(std::filesystem::path workspace) {
  ToolContext ctx;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(workspace, ec);
  // A workspace that cannot be canonicalised is kept as given: the tools then report the
  // problem when they touch it, and building a context never fails.
  ctx.workspace = ec ? std::move(workspace) : std::move(canonical);
  return ctx;
}

platform::Result<std::filesystem::path> ToolContext::resolve_path(std::string_view path) const {
  return common::tools::resolve_path(workspace, path);
}

platform::Result<std::filesystem::path> ToolContext::resolve_path_for_write(
    std::string_view path) const {
  return common::tools::resolve_path_for_write(workspace, path);
}

}  // namespace kelvra::core::tools
