// One listing of one folder through a handle already open, so that the folder listed is the one
// that handle holds, whatever its path names by now.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

namespace kelvra::platform {

// An entry as a folder's listing gives it.
struct FolderEntry {
  // Valid during the call only, and followed by a NUL: name.data() may go to fstatat and openat.
  std::string_view name;
  // As the listing tells it (DT_DIR, DT_REG, DT_LNK, ...), DT_UNKNOWN where the file system
  // does not say: the caller then looks at the entry itself.
  unsigned char type = 0;
  ino_t inode = 0;
};

// Calls `each` for every entry of the folder open as `dir_fd` but "." and "..", in the listing's
// order, until `each` returns false. The folder is read from its start through a duplicate of
// `dir_fd`, which stays open for the caller's own calls on the entries (fstatat, openat); the
// two share one offset, so the same handle may be listed again. 0 when the listing was read (an
// error partway ends it as the end does), else the errno of starting it (nothing was listed).
int list_folder(int dir_fd, const std::function<bool(const FolderEntry&)>& each);

}  // namespace kelvra::platform
