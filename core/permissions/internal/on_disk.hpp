// Where a path given to a tool leads on disk, found the way the tool itself opens it: below an
// open handle of the workspace, links followed, ".." taken where it stands. Path rules are
// matched against this place as well as against the text, so that a link or a second name of
// a file cannot carry a call past a rule on the file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  const platform::BeneathRoot& root() const { return root_; }

 private:
  platform::BeneathRoot root_;
};

// The regular files (device and inode) that a rule covers at or below its base folder, surveyed
// once and kept while nothing surveyed changed, so that asking about a file with several names
// costs a lookup rather than a walk. Shared between threads.
class CoveredFiles {
 public:
  // The most entries one survey walks. A base holding more is not surveyed: that is said once in
  // the log, and the rule is then judged by the paths alone.
  static constexpr size_t kMaxSurveyEntries = 200'000;
  // How long a survey is trusted before its folders' change times are compared again.
  static constexpr std::chrono::milliseconds kRecheckAfter{50};

  // Whether the file `device`/`inode` is one of the regular files at or below `base` (relative to
  // the workspace; links on its way and a final link followed) whose relative path `covered`
  // accepts. `key` names the rule and its use; entries are kept per key and workspace.
  bool holds(const WorkspaceOnDisk& disk, const std::string& key, std::string_view base,
             dev_t device, ino_t inode,
             const std::function<bool(std::string_view relative)>& covered);

 private:
  struct FolderStamp {
    std::string relative;  // from the workspace
    mode_t type;
    dev_t device;
    ino_t inode;
    struct timespec modified;
    struct timespec changed;
  };
  struct Survey {
    std::string base_place;  // where the base led, relative to the workspace
    std::set<std::pair<dev_t, ino_t>> files;
    std::vector<FolderStamp> folders;
    bool too_large = false;
    std::chrono::steady_clock::time_point checked;
  };

  static bool still_current(const WorkspaceOnDisk& disk, const Survey& survey,
                            const std::string& base_place);
  static Survey survey(const WorkspaceOnDisk& disk, const std::string& base_place,
                       const std::function<bool(std::string_view relative)>& covered);

  std::mutex mu_;
  std::map<std::string, Survey> surveys_;
};

}  // namespace kelvra::core::permissions::internal
