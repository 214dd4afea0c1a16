#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/encoding.hpp"
#include "platform/fd.hpp"
#include "platform/files_testing.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;

thread_local internal::AtomicWriteHook t_write_hook;

// The most a whole-file read reserves from a file's status before reading it.
constexpr std::size_t kReserveBytes = std::size_t{8} << 20;

Status run_hook(internal::AtomicWriteStep step, const fs::path& temp) {
  if (!t_write_hook) return ok_status();
  return t_write_hook(step, temp);
}

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

Error step_error(std::string_view what, int err) {
  return errno_error(err).context(std::string(what));
}

// A name no other writer picks: hidden, next to the target, ending in ".tmp" so that listings of
// "*.json" never see it. Long target names are shortened so the result stays a valid file name.
std::string temp_name_for(std::string_view name) {
  std::string base(name);
  if (base.size() > 200) base.resize(200);
  return fmt::format(".{}.{}.tmp", base, uuid_v4().substr(0, 8));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return step_error("Could not write the temporary file", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

// Everything up to and including the rename, inside the open folder `dir`. On failure the caller
// removes the temporary.
Status write_and_replace(int dir, const std::string& name, const std::string& temp,
                         const fs::path& temp_path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return step_error("Could not create a temporary file", errno);
  KELVRA_RETURN_IF_ERROR(run_hook(internal::AtomicWriteStep::kTempCreated, temp_path));

  struct stat old_stat {};
  if (::fstatat(dir, name.c_str(), &old_stat, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old_stat.st_mode)) {
    if (::fchmod(fd.get(), old_stat.st_mode & 07777) != 0) {
      return step_error("Could not copy the permissions of the file", errno);
    }
  }
  KELVRA_RETURN_IF_ERROR(write_all(fd.get(), bytes));
  KELVRA_RETURN_IF_ERROR(run_hook(internal::AtomicWriteStep::kWritten, temp_path));
  if (::fsync(fd.get()) != 0) return step_error("Could not flush the temporary file", errno);
  if (fd.close() != 0) return step_error("Could not close the temporary file", errno);
  KELVRA_RETURN_IF_ERROR(run_hook(internal::AtomicWriteStep::kSynced, temp_path));
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    return step_error("Could not rename the temporary file over the file", errno);
  }
  return ok_status();
}

// atomic_write into the open folder `dir`; `path` is the target as messages show it.
Status write_in(int dir, const std::string& name, const fs::path& path, std::string_view bytes,
                mode_t mode) {
  auto context = [&] { return fmt::format("Failed to write {}", path.string()); };
  const std::string temp = temp_name_for(name);
  const fs::path temp_path = path.parent_path() / temp;
  Status written = write_and_replace(dir, name, temp, temp_path, bytes, mode);
  if (!written.ok()) {
    // Either the temporary never came to be (nothing to remove) or it still sits beside the
    // target; the target itself has not been touched.
    ::unlinkat(dir, temp.c_str(), 0);
    return std::move(written).context(context());
  }

  // The rename is only durable once the directory entry is on disk. The new content is in place
  // whatever happens here, so a failure is reported in the log rather than as a failed write.
  UniqueFd dir_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dir_fd.get() < 0 ? errno : (::fsync(dir_fd.get()) != 0 ? errno : 0);
  if (err != 0 && err != EINVAL) {  // EINVAL: the file system keeps no directory to flush
    KLOG_WARN("kelvra_code_platform::files")
            .field("path", path.string())
            .field("error", errno_message(err))
        << "Could not flush the directory after replacing a file";
  }
  return ok_status();
}

}  // namespace

namespace internal {
void set_atomic_write_hook_for_testing(AtomicWriteHook hook) { t_write_hook = std::move(hook); }
}  // namespace internal

Status atomic_write(const fs::path& path, std::string_view bytes, mode_t new_file_mode) {
  auto context = [&] { return fmt::format("Failed to write {}", path.string()); };
  if (path.empty()) return Error("the path is empty").context(context());
  if (has_nul(path)) return Error("the path contains a NUL byte").context(context());
  if (!path.has_filename()) return Error("the path names no file").context(context());

  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    return step_error("Could not create a temporary file", errno).context(context());
  }
  return write_in(dir_fd.get(), path.filename().string(), path, bytes, new_file_mode);
}

Status atomic_write(const BeneathPath& target, std::string_view bytes, mode_t new_file_mode) {
  if (!target.dir || target.name.empty()) {
    return Error(errno_message(target.dir ? EISDIR : ENOENT))
        .context(fmt::format("Failed to write {}", target.path.string()));
  }
  return write_in(target.dir->get(), target.name, target.path, bytes, new_file_mode);
}

std::error_code make_directories(const fs::path& dir, mode_t mode) {
  fs::path built;
  for (const fs::path& part : dir.lexically_normal()) {
    built /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    struct stat st {};
    if (::stat(built.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      continue;
    }
    if (::mkdir(built.c_str(), mode) == 0) continue;
    const int err = errno;
    // Another writer may have made it meanwhile.
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::error_code(err, std::generic_category());
  }
  return {};
}

int read_whole_file(int fd, std::string& out) {
  return read_whole_file(fd, out, std::numeric_limits<std::size_t>::max());
}

int read_whole_file(int fd, std::string& out, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return EFBIG;
  out.clear();
  // The status is a claim, not a promise: reserve at most a first block of it, and let the string
  // grow with what the reads really return.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kReserveBytes));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // The file may have grown since fstat; the cap holds for what is read, not what was stated.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return EFBIG;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int read_file_head(int fd, std::string& out, std::size_t max_bytes, bool& whole) {
  whole = false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  out.clear();
  out.reserve(std::min({static_cast<std::size_t>(st.st_size), max_bytes, kReserveBytes}));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) {
      whole = true;
      return 0;
    }
    const std::size_t room = max_bytes - out.size();
    if (static_cast<std::size_t>(n) > room) {
      out.append(buf, room);
      return 0;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int read_whole_file(const BeneathPath& entry, std::string& out) {
  UniqueFd fd;
  if (int err = open_beneath(entry, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd); err != 0) return err;
  return read_whole_file(fd.get(), out);
}

Result<std::string> read_file(const fs::path& path) { return read_file(path, kAnyFileBound); }

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  return read_file(path, FileBound{"file", max_bytes});
}

Error file_bound_error(const fs::path& path, const FileBound& bound) {
  // The cause names the file too: callers that show only the cause still say which file.
  return Error(ErrorKind::kInvalidArgument,
               fmt::format("the {} {} is larger than the limit of {} bytes", bound.kind,
                           path.string(), bound.max_bytes))
      .context(fmt::format("Failed to read {}", path.string()));
}

Result<std::string> read_file(const fs::path& path, const FileBound& bound) {
  const std::size_t max_bytes = bound.max_bytes;
  auto context = [&] { return fmt::format("Failed to read {}", path.string()); };
  if (has_nul(path)) return Error("the path contains a NUL byte").context(context());

  // Non-blocking so that opening a FIFO cannot wait for a writer; regular files ignore the flag.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno_error(errno).context(context());
  std::string out;
  int err = read_whole_file(fd.get(), out, max_bytes);
  if (err == kNotRegularFile) return Error("Not a regular file").context(context());
  if (err == EFBIG) return file_bound_error(path, bound);
  if (err != 0) return errno_error(err).context(context());
  return out;
}

std::vector<fs::path> distinct_folders(const std::vector<fs::path>& dirs) {
  std::vector<std::pair<dev_t, ino_t>> ids(dirs.size(), {0, 0});
  std::vector<bool> known(dirs.size(), false);
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    struct stat st {};
    if (::stat(dirs[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ids[i] = {st.st_dev, st.st_ino};
      known[i] = true;
    }
  }
  std::vector<fs::path> out;
  std::set<std::pair<dev_t, ino_t>> later;
  // From the end, so that each folder keeps its last place.
  for (std::size_t i = dirs.size(); i-- > 0;) {
    if (known[i] && !later.insert(ids[i]).second) continue;
    out.push_back(dirs[i]);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<fs::path> move_aside(const fs::path& path) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  fs::path target;
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format("{}.corrupt-{}", path.filename().string(), millis);
    if (attempt > 0) name = fmt::format("{}-{}", name, attempt);
    target = path.parent_path() / name;
    std::error_code ec;
    if (!fs::exists(target, ec)) break;
  }
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return Error(ec.message()).context(fmt::format("Failed to move aside {}", path.string()));
  return target;
}

std::string safe_file_name(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (c == '/' || c == '\\') {
      out += '_';
    } else if (c == '.' && i + 1 < id.size() && id[i + 1] == '.') {
      out += '_';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string safe_file_name(std::string_view id, std::string_view extension) {
  std::string out = safe_file_name(id);
  out += extension;
  return out;
}

bool is_atomic_write_temporary(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kTag = 8;
  if (name.size() < 1 + 1 + 1 + kTag + kSuffix.size() || name.front() != '.') return false;
  if (name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  const std::size_t dot = name.size() - kSuffix.size() - kTag - 1;
  return name[dot] == '.';
}

std::size_t remove_stale_temporaries(const fs::path& dir,
                                     const std::function<bool(std::string_view)>& is_temporary,
                                     std::chrono::seconds age) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  const auto cutoff = fs::file_time_type::clock::now() - age;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_temporary(path.filename().native())) continue;
    std::error_code stat_ec;
    if (!it->is_regular_file(stat_ec) || stat_ec) continue;
    const auto changed = it->last_write_time(stat_ec);
    if (stat_ec || changed >= cutoff) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {
// The folders remove_stale_temporaries_once has swept, by device, inode and kind.
struct SweptFolders {
  std::mutex mu;
  std::set<std::tuple<dev_t, ino_t, std::string>> swept;
};
SweptFolders& swept_folders() {
  static SweptFolders* folders = new SweptFolders();  // used until the process ends
  return *folders;
}
}  // namespace

std::size_t remove_stale_temporaries_once(const fs::path& dir, std::string_view kind,
                                          const std::function<bool(std::string_view)>& is_temporary,
                                          std::chrono::seconds age) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return 0;  // nothing to sweep
  {
    SweptFolders& folders = swept_folders();
    std::lock_guard<std::mutex> lock(folders.mu);
    if (!folders.swept.emplace(st.st_dev, st.st_ino, std::string(kind)).second) return 0;
  }
  return remove_stale_temporaries(dir, is_temporary, age);
}

void internal::forget_swept_folders_for_testing() {
  SweptFolders& folders = swept_folders();
  std::lock_guard<std::mutex> lock(folders.mu);
  folders.swept.clear();
}

}  // namespace kelvra::platform
