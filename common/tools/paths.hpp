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
#include "common/tools/call_paths.hpp"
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

// A path argument resolved for `access`: for kRead an existing file or folder inside the
// workspace; for kWrite a file, existing or not, in an existing folder inside it, and when its
// last component is a link, the link's target (followed to its end, dangling or not) must lie
// inside too, since writing through the link writes there. A refusal is the resolver's message
// ("Path escapes workspace: ...", the system's text of what stopped it) with a kind that says
// which it was: kPermissionDenied for a path that leaves the workspace, kNotFound for one that
// names nothing (or a missing folder on the way), kIo for any other failure of the system.
platform::Result<WorkspacePath> resolve_in_workspace(const std::filesystem::path& workspace,
                                                     std::string_view path, PathAccess access);
// The same below the workspace's handle, already open. `looked`: the call's lookups; when they
// were made below `root`, the first resolution of a path argument they hold takes its lookup
// instead of looking again (where no folder on the way was presumed).
platform::Result<WorkspacePath> resolve_in_workspace(const platform::BeneathRoot& root,
                                                     std::string_view path, PathAccess access,
                                                     const CallPaths* looked = nullptr);

// True when `path` equals `root` or lies below it, compared component by component ("." and
// repeated separators ignored, ".." taken literally).
bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kelvra::common::tools
