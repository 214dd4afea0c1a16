// Paths resolved below an open directory (the workspace root) without ever leaving it.
//
// Every file a tool opens, creates, renames or lists inside the workspace is reached from an
// open handle of the root, one name at a time: each step opens a single name relative to a
// handle already known to lie inside and never lets the kernel follow a link. Links are read and
// judged here instead, so a link swapped in at any moment cannot redirect an operation outside:
// at worst the operation fails. Where the kernel offers openat2, the folders on the way are
// opened in one call confined with RESOLVE_BENEATH (links and magic links refused); whatever
// the kernel refuses there, or a kernel without openat2, goes through the walk.
//
// The rules, the same as canonicalising the path and comparing it with the root:
// - a relative path starts at the root, an absolute one at "/";
// - ".." leaves a folder for its parent; above the root it climbs the root's own canonical path,
//   so a path that comes back down into the root is inside;
// - a link on the way is replaced by its target (an absolute target starting again at "/"); a
//   final link is followed too unless the caller asks to keep it;
// - a path that passes through, or ends in, any place outside the root fails with EXDEV.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace kelvra::platform {

// An open handle of a directory and its path, which must be absolute and canonical. One held
// through a shared handle hands out further shared handles of itself (weak_from_this).
class BeneathRoot : public std::enable_shared_from_this<BeneathRoot> {
 public:
  // Opens `dir`. On failure error() holds the errno; a `dir` that is not canonical (relative, or
  // reached through a link, "." or "..") is refused with EXDEV, since nothing could be inside it.
  explicit BeneathRoot(std::filesystem::path dir);

  int error() const { return error_; }
  const SharedFd& fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // The names of path(); none when it could not be opened. Split the first time they are asked
  // for: most resolutions never climb above the root, and need none.
  const std::vector<std::string>& components() const;
  // The folder opened (its handle's own status; zero when it could not be opened): a folder
  // made again under the same path is another one.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  int error_ = 0;
  SharedFd fd_;
  std::filesystem::path path_;
  mutable std::once_flag components_split_;
  mutable std::vector<std::string> components_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// What to do with a folder on the way that does not exist.
enum class MissingDirs {
  kFail,             // ENOENT
  kPresume,          // presume it made later; nothing below it can be judged, so a ".." right after
                     // one fails with ENOENT
  kPresumeAndClimb,  // presume it made later; a ".." leaves it (the road kCreate takes)
  kCreate,           // make it (mode 0777 less the umask)
};

struct BeneathOptions {
  bool follow_final = true;  // follow a link in the final place (within the rules)
  MissingDirs missing_dirs = MissingDirs::kFail;
  // With kCreate: asked before each folder is made, with the open handle of the folder it is
  // made in, its name there and its canonical path; an answer other than 0 (an errno) stops the
  // resolution with it and nothing is made. None: every missing folder is made.
  std::function<int(int parent, const std::string& name, const std::filesystem::path& place)>
      before_create = nullptr;
};

// Which file an entry is, as one stat of it said: the file itself (device and inode), how many
// names it has, and when its status last changed (st_ctim), which making, removing or renaming a
// name of it sets. Zero throughout when nothing was there.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  struct timespec changed {};

  static FileIdentity of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_nlink, st.st_ctim};
  }
  // Whether both name one file, whatever its names and status since.
  bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// A place inside the root: an entry `name` of the folder `dir`.
struct BeneathPath {
  SharedFd dir;      // the folder holding the entry; null when that folder is only presumed
  std::string name;  // the entry's name in `dir`; empty for the root itself (`dir` is the root)
  std::filesystem::path path;   // canonical: the root's path joined with the names walked
  std::filesystem::path named;  // where the path's own last name sits, before a final link
  bool exists = false;          // whether the entry existed when resolved
  mode_t mode = 0;              // its type and permissions then (lstat), when it existed
  // The rest of that lstat (zero when it did not exist), for checks that go by a file's
  // identity without asking again.
  FileIdentity identity{};
};

struct Resolution {
  int error = 0;  // 0, or the errno that stopped the resolution; EXDEV: it leaves the root
  // Set once the walk reached the path's own last name (an error after it came from a final link).
  bool reached_final = false;
  BeneathPath path;

  bool ok() const { return error == 0; }
};

// Resolves `path` (text from outside: any bytes; a NUL fails with EINVAL) below `root`. A final
// entry that does not exist is not an error: `exists` tells. A missing folder on the way is.
Resolution resolve_beneath(const BeneathRoot& root, std::string_view path,
                           const BeneathOptions& options = {});

// Opens a resolved entry (a name of "" opens the root) with O_NOFOLLOW and O_CLOEXEC added to
// `flags`. Returns 0 or the errno; ENOENT for an entry whose folder is only presumed.
int open_beneath(const BeneathPath& entry, int flags, UniqueFd& out, mode_t mode = 0);

namespace internal {
// Makes every resolution take the component walk, and every root be opened and canonicalised
// apart, as on a kernel without openat2 (tests).
void set_openat2_disabled_for_testing(bool disabled);
}  // namespace internal

}  // namespace kelvra::platform
