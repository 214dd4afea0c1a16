#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "platform/encoding.hpp"
#include "platform/internal/files_testing.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;

thread_local internal::AtomicWriteHook t_write_hook;

Status run_hook(internal::AtomicWriteStep step, const fs::path& temp) {
  if (!t_write_hook) return ok_status();
  return t_write_hook(step, temp);
}

// Closes a descriptor on every path out of a function unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result, which for a written file can carry a deferred I/O error.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

Error step_error(std::string_view what, int err) {
  return errno_error(err).context(std::string(what));
}

// A name no other writer picks: hidden, next to the target, ending in ".tmp" so that listings of
// "*.json" never see it. Long target names are shortened so the result stays a valid file name.
fs::path temp_path_for(const fs::path& path) {
  std::string base = path.filename().string();
  if (base.size() > 200) base.resize(200);
  std::string name = fmt::format(".{}.{}.tmp", base, uuid_v4().substr(0, 8));
  return path.parent_path() / name;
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

// Everything up to and including the rename. On failure the caller removes the temporary.
Status write_and_replace(const fs::path& path, const fs::path& temp, std::string_view bytes) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return step_error("Could not create a temporary file", errno);
  KELVRA_RETURN_IF_ERROR(run_hook(internal::AtomicWriteStep::kTempCreated, temp));

  struct stat old_stat {};
  if (::stat(path.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode)) {
    if (::fchmod(fd.get(), old_stat.st_mode & 07777) != 0) {
      return step_error("Could not copy the permissions of the file", errno);
    }
  }
  KELVRA_RETURN_IF_ERROR(write_all(fd.get(), bytes));
  KELVRA_RETURN_IF_ERROR(run_hook(internal::AtomicWriteStep::kWritten, temp));
  if (::fsync(fd.get()) != 0) return step_error("Could not flush the temporary file", errno);
  if (fd.close() != 0) return step_error("Could not close the temporary file", errno);
  KELVRA_RETURN_IF_ERROR(run_hook(internal::AtomicWriteStep::kSynced, temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return step_error("Could not rename the temporary file over the file", errno);
  }
  return ok_status();
}

}  // namespace

namespace internal {
void set_atomic_write_hook_for_testing(AtomicWriteHook hook) { t_write_hook = std::move(hook); }
}  // namespace internal

Status atomic_write(const fs::path& path, std::string_view bytes) {
  auto context = [&] { return fmt::format("Failed to write {}", path.string()); };
  if (path.empty()) return Error("the path is empty").context(context());
  if (has_nul(path)) return Error("the path contains a NUL byte").context(context());
  if (!path.has_filename()) return Error("the path names no file").context(context());

  const fs::path temp = temp_path_for(path);
  Status written = write_and_replace(path, temp, bytes);
  if (!written.ok()) {
    // Either the temporary never came to be (nothing to remove) or it still sits beside the
    // target; the target itself has not been touched.
    ::unlink(temp.c_str());
    return std::move(written).context(context());
  }

  // The rename is only durable once the directory entry is on disk. The new content is in place
  // whatever happens here, so a failure is reported in the log rather than as a failed write.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dir_fd.get() < 0 ? errno : (::fsync(dir_fd.get()) != 0 ? errno : 0);
  if (err != 0 && err != EINVAL) {  // EINVAL: the file system keeps no directory to flush
    KLOG_WARN("kelvra_code_platform::files")
            .field("path", path.string())
            .field("error", errno_message(err))
        << "Could not flush the directory after replacing a file";
  }
  return ok_status();
}

Result<std::string> read_file(const fs::path& path) {
  auto context = [&] { return fmt::format("Failed to read {}", path.string()); };
  if (has_nul(path)) return Error("the path contains a NUL byte").context(context());

  // Non-blocking so that opening a FIFO cannot wait for a writer; regular files ignore the flag.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno_error(errno).context(context());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno).context(context());
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR).context(context());
  if (!S_ISREG(st.st_mode)) return Error("Not a regular file").context(context());

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno).context(context());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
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

}  // namespace kelvra::platform
