// Confinement of tool path arguments to the session's workspace.
//
// `workspace` must already be canonical (absolute, no symbolic links, no "." or ".."): the session
// canonicalises it once when it is assembled; a workspace in any other form has nothing inside it.
// Every path is resolved below an open handle of the workspace (platform/beneath.hpp), so the
// place found is the place a tool then reads or writes, whatever links are swapped meanwhile.
// Containment follows the components, never a text prefix ("/w/proj2" is outside "/w/proj").
// Failures are plain messages for the tool to put into its failed output.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/tools/access.hpp"
#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace kelvra::common::tools {

// A path argument resolved inside the workspace.
struct WorkspacePath {
  // Where the tool reads or writes, through the open handle of its folder; a final link is
  // followed (for kWrite, to where a write through it would go, existing or not).
  platform::BeneathPath target;
  // The path the resolver reports: the canonical location (kRead); the canonical folder joined
  // with the last component as given, a final link itself (kWrite).
  std::filesystem::path shown;
};

// The one resolver behind resolve_path (kRead) and resolve_path_for_write (kWrite), with their
// messages. `error`, when given, receives what stopped a failed resolution: EXDEV for a path
// that leaves the workspace, ENOENT for one that names nothing, otherwise the system's errno.
platform::Result<WorkspacePath> resolve_in_workspace(const std::filesystem::path& workspace,
                                                     std::string_view path, PathAccess access,
                                                     int* error = nullptr);
// The same below the workspace's handle, already open. `made`: the resolution of `path` below
// `root` (follow_final, missing folders presumed) made a moment before, taken instead of looking
// again when no folder on the way was presumed.
platform::Result<WorkspacePath> resolve_in_workspace(const platform::BeneathRoot& root,
                                                     std::string_view path, PathAccess access,
                                                     int* error = nullptr,
                                                     const platform::Resolution* made = nullptr);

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
