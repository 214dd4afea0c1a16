// A parallel, gitignore-aware walk of a directory tree.
//
// The walk honours, unless switched off: ".ignore" files at every level; inside a git repository
// (a directory holding ".git", found at the root or above it, or entered during the walk) the
// ".gitignore" files from the repository's top down, its "info/exclude" file and the user's
// global excludes file. Ignore files of the directories above the root count too. Precedence
// follows the usual search tools: a ".ignore" match anywhere beats a ".gitignore" match, the
// deeper file beats the shallower one, then the exclude file, then the global file. An ignored
// directory is not entered, so nothing below it can be re-included (as with git).
//
// Every folder is opened from the handle of the folder that listed it, without following a link,
// so a link swapped in for a folder meanwhile cannot redirect the walk: the folder is then not
// read (an error for the sink). Symbolic links are reported, never followed. The repository
// directory ".git" itself is walked like any hidden directory unless `skip_git_dir` is set.
//
// Directories are read by several threads at once: the visitor is called concurrently from
// them, in no fixed order, and must be thread-safe; each entry's `position` tells where it comes
// in the one-thread order. With `threads` 1 everything runs on the calling thread: the root, then
// each directory's entries in the order the system lists them, directories taken depth first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace kelvra::platform {

enum class EntryKind { kFile, kDirectory, kSymlink, kOther };

// Where an entry comes in the walk a single thread makes: entries compare by it in that order,
// whatever the number of threads that walked them. A folder's place is the chain of listing
// indices leading to it from the root (shared by all its entries); an entry's is its folder's
// and its own index in that folder's listing. The root alone has no folder and comes first.
struct WalkPosition {
  std::shared_ptr<const std::vector<uint32_t>> folder;
  uint32_t index = 0;

  friend bool operator<(const WalkPosition& a, const WalkPosition& b) {
    if (a.folder == nullptr || b.folder == nullptr)
      return a.folder == nullptr && b.folder != nullptr;
    if (a.folder != b.folder && *a.folder != *b.folder) return *a.folder < *b.folder;
    return a.index < b.index;
  }
};

struct WalkEntry {
  std::filesystem::path path;  // the root joined with `relative`
  std::string relative;        // "/"-separated path below the root; empty for the root itself
  EntryKind kind = EntryKind::kOther;
  size_t depth = 0;  // 0 for the root, 1 for its entries, ...
  // The open folder holding the entry and the entry's name in it, through which the entry is
  // opened (open_walk_entry). For the root: what the walk was started with.
  SharedFd dir;
  std::string name;
  WalkPosition position;
};

// Where a walk starts: a place resolved below a root (`dir` and `name`, the name empty for `dir`
// itself), shown as `path`. Without `dir`, `path` itself is opened, following links.
struct WalkStart {
  std::filesystem::path path;
  SharedFd dir;
  std::string name;
};

// Opens an entry a walk reported, through its folder's handle and without following a link (by
// its path for the root of a walk started from a path). Returns 0 or the errno.
int open_walk_entry(const WalkEntry& entry, int flags, UniqueFd& out);

enum class WalkAction {
  kContinue,  // go on (and enter the entry when it is a directory)
  kSkip,      // do not enter this directory (same as kContinue for anything else)
  kStop,      // end the whole walk as soon as possible
};

struct WalkOptions {
  bool hidden = true;         // report and enter names beginning with "."
  bool dot_ignore = true;     // ".ignore" files
  bool git_ignore = true;     // ".gitignore" files, inside a repository only
  bool git_exclude = true;    // the repository's info/exclude file
  bool git_global = true;     // the user's global excludes file
  bool parents = true;        // ignore files of the directories above the root
  bool skip_git_dir = false;  // leave out the ".git" directory of a repository
  // When set, used instead of the global excludes file named by the user's git configuration.
  std::optional<std::filesystem::path> global_excludes_file;
  size_t threads = 0;  // 0: one per logical CPU, at most 8
  // Asked before a ".ignore" or ".gitignore" file is read: `file` its normalised absolute path,
  // `dir` the open folder holding it and `name` its name there (`dir` is -1 for one above the
  // root, read by its path). False leaves the file out: the walk goes on as if it were absent.
  // Unset: every one is read. Called from walking threads, possibly at once.
  std::function<bool(const std::filesystem::path& file, int dir, const std::string& name)>
      may_read_ignore_file;

  // Every ignore source off: a plain walk of everything.
  static WalkOptions no_ignore() {
    WalkOptions o;
    o.dot_ignore = o.git_ignore = o.git_exclude = o.git_global = o.parents = false;
    return o;
  }
};

using WalkVisitor = std::function<WalkAction(const WalkEntry&)>;
// Told about what could not be read ("Failed to read directory {}: {}", a missing root); the
// walk goes on without it. Called from walking threads, one call at a time.
using WalkErrorSink = std::function<void(const Error&)>;

// Walks `root`. The root itself is reported first (depth 0) whatever the ignore rules say; a root
// that is a file is reported alone. Returns when every directory has been read, the visitor
// returned kStop, or `cancel` was cancelled; no callback runs after it returns.
void walk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& visit,
          const WalkErrorSink& on_error = {},
          const CancellationToken& cancel = CancellationToken::none());
void walk(const WalkStart& root, const WalkOptions& options, const WalkVisitor& visit,
          const WalkErrorSink& on_error = {},
          const CancellationToken& cancel = CancellationToken::none());

}  // namespace kelvra::platform
