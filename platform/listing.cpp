#include "platform/listing.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

namespace kelvra::platform {

int list_folder(int dir_fd, const std::function<bool(const FolderEntry&)>& each) {
  const int list_fd = dir_fd < 0 ? -1 : ::dup(dir_fd);
  if (list_fd < 0) return dir_fd < 0 ? EBADF : errno;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return err;
  }
  ::rewinddir(dir);  // the handle may have been read already
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this directory stream is read by this thread only
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    if (!each(FolderEntry{name, d->d_type, d->d_ino})) break;
  }
  ::closedir(dir);
  return 0;
}

}  // namespace kelvra::platform
