// Files the engine opens on its own behalf from a session's workspace: the project instructions
// (AGENTS.md), and the agent definitions and skills of folders that lie in the workspace. Nobody
// asked for them in a tool call, yet they reach the model's prompt, so each is opened exactly as
// the `read` tool opens a file: below the workspace's handle with no link leading out of it, only
// when it is a regular file (never a pipe or a device that would block or never end), judged as a
// `read` of its name under the session's rules (a deny or ask rule on it, on where a link leads,
// or on another name of the same file, leaves it out), and under the bound of its kind.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/permissions/types.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "platform/result.hpp"

namespace kelvra::core::tools {

// The project instructions: more than this of AGENTS.md is cut, with a warning. A few hundred KiB
// is far more than any instruction file a person writes, and it goes into every request.
inline constexpr platform::FileBound kInstructionsFileBound{"instruction file",
                                                            std::size_t{256} << 10};

// The start of a file read on the engine's own behalf.
struct OwnFile {
  std::string text;
  bool cut = false;  // the file goes on past the bound; `text` holds its first bytes
};

class OwnFiles {
 public:
  // Files of `workspace` (made canonical here; empty, or a folder that is not there: none, every
  // file is read by its path), judged under `checker` (the session's, placed in the workspace
  // here when it is a policy that names none: permissions::place_in_workspace; null: no rules).
  // The workspace's handle is opened once, at the first file.
  OwnFiles(std::filesystem::path workspace,
           std::shared_ptr<permissions::PermissionChecker> checker);

  // The file at `name`, relative to the workspace: nothing when no file (or a folder) is there;
  // else its text, all of it, or with `cut` its first `bound.max_bytes` (on a character boundary)
  // when it holds more; without `cut` such a file fails with the bound's error. Fails, naming
  // the file, when the name leads out of the workspace, to something other than a regular file,
  // to a file a deny or ask rule on reading covers (by any name), or to text that is not UTF-8.
  platform::Result<std::optional<OwnFile>> read(std::string_view name,
                                                const platform::FileBound& bound, bool cut) const;

  // A whole file of a folder a loader walks: one inside the workspace read as `read` reads it
  // (a file not there fails), one elsewhere (a folder the host named) by platform::read_file.
  platform::Result<std::string> read_path(const std::filesystem::path& path,
                                          const platform::FileBound& bound) const;

  // read_path, for the loaders; valid while this object is.
  platform::FileReader reader() const;

  const std::filesystem::path& workspace() const { return workspace_; }

 private:
  const platform::BeneathRoot& root() const;

  std::filesystem::path workspace_;
  mutable std::once_flag opened_;
  mutable std::shared_ptr<const platform::BeneathRoot> root_;
  std::shared_ptr<const permissions::PermissionChecker> checker_;
};

}  // namespace kelvra::core::tools
