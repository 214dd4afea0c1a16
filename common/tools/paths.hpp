// Confinement of tool path arguments to the session's workspace.
//
// `workspace` must already be canonical (absolute, no symbolic links, no "." or ".."): the session
// canonicalises it once when it is assembled, and these functions compare against it as given.
// Containment is decided component by component, never by text prefix ("/w/proj2" is outside
// "/w/proj"). Failures are plain messages for the tool to put into its failed output.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace kelvra::common::tools {

// The canonical location of an existing file or directory inside the workspace.
platform::Result<std::filesystem::path> resolve_path(const std::filesystem::path& workspace,
                                                     std::string_view path);

// Where a file may be written: the canonical parent directory (which must exist and lie inside
// the workspace) joined with the last component, which need not exist. When that last component
// is an existing symbolic link, the link's target (followed to its end, dangling or not) must lie
// inside the workspace too, since writing through the link writes there.
platform::Result<std::filesystem::path> resolve_path_for_write(
    const std::filesystem::path& workspace, std::string_view path);

// True when `path` equals `root` or lies below it, compared component by component ("." and
// repeated separators ignored, ".." taken literally).
bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kelvra::common::tools
