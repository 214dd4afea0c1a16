// Where a path given to a tool leads on disk, found the way the tool itself opens it: below an
// open handle of the workspace, links followed, ".." taken where it stands. Path rules are
// matched against this place as well as against the text, so that a link or a second name of
// a file cannot carry a call past a rule on the file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/beneath.hpp"

namespace kelvra::core::permissions::internal {

struct FileOnDisk {
  std::string relative;  // the canonical place, relative to the workspace ("." for itself)
  bool exists = false;   // something is there now
  bool regular = false;  // an existing regular file (then the fields below are known)
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
};

class WorkspaceOnDisk {
 public:
  // Opens `workspace` (absolute; canonicalised when it is not already). Without a workspace, or
  // one that cannot be opened, nothing is located.
  explicit WorkspaceOnDisk(std::string_view workspace);

  // Where `path` (relative to the workspace or absolute) leads; a final entry that does not exist
  // yet is placed in its resolved folder. Nothing when the path cannot be resolved inside the
  // workspace (the tool then refuses it itself).
  std::optional<FileOnDisk> locate(std::string_view path) const;

  // Whether some regular file at or below `base` (relative to the workspace), whose relative path
  // `wanted` accepts, is the same file as `file` (same device and inode). Links are not followed.
  bool holds_second_name(std::string_view base, const FileOnDisk& file,
                         const std::function<bool(std::string_view relative)>& wanted) const;

 private:
  platform::BeneathRoot root_;
};

}  // namespace kelvra::core::permissions::internal
