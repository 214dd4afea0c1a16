#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <system_error>

#include "core/store/session_store.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/id_files.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::store {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Status;

constexpr const char* kLogTarget = "kelvra_code_core::store";

Error from_code(const std::error_code& ec) { return Error(ec.message()); }

// An id with a NUL would name a different file than the one it spells, so it names none.
Status check_id(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) {
    return Error("Invalid session id: it contains a NUL character");
  }
  return {};
}

// Nanoseconds since the epoch, strictly increasing within the process, so that two saves of one
// id from this process never share a temporary file even when the clock reads the same twice
// (or steps back).
uint64_t unique_nanos() {
  static std::atomic<uint64_t> last{0};
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  uint64_t want = now > 0 ? static_cast<uint64_t>(now) : 0;
  uint64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t next = want > prev ? want : prev + 1;
    if (last.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::errno_error(errno);
    }
    if (n == 0) return Error("write accepted no bytes");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes a rename durable; a directory that cannot be synced does not undo the save.
void sync_directory(const fs::path& dir) {
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  platform::UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// A name ending in ".json": a session file's (".json" itself is the empty id's).
bool is_json_name(std::string_view name) {
  constexpr std::string_view kExtension = ".json";
  return name.size() >= kExtension.size() &&
         name.substr(name.size() - kExtension.size()) == kExtension;
}

// A name save() gives its temporary files: "{stem}.json.{nanos}.{pid}.tmp".
bool is_save_temporary(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix &&
         name.find(".json.") != std::string_view::npos;
}

}  // namespace

Result<std::shared_ptr<FileSessionStore>> FileSessionStore::create(fs::path dir) {
  // Sessions hold the user's prompts and what the tools read: only the user may list or read them.
  const std::error_code ec = platform::make_directories(dir, 0700);
  if (ec) {
    return from_code(ec).context("Failed to create session directory: " + dir.string());
  }
  // Saves cut short by a crash leave their temporaries; an hour on, no save is still at work.
  // The folder is swept once per process: a host opens a store for every session, and a folder
  // of many saved sessions must not be walked each time.
  platform::remove_stale_temporaries_once(dir, "session save", is_save_temporary);
  return std::shared_ptr<FileSessionStore>(new FileSessionStore(std::move(dir)));
}

fs::path FileSessionStore::session_path(std::string_view id) const {
  return dir_ / platform::safe_file_name(id, ".json");
}

Status FileSessionStore::save(const SessionData& data) {
  KELVRA_RETURN_IF_ERROR(check_id(data.id));
  auto text = session_to_text(data);
  if (!text.ok()) {
    return std::move(text).error().context("Failed to serialize session: " + data.id);
  }

  // The record is written whole before its file is chosen, so the lock on the names is held only
  // for the choice and the rename.
  fs::path tmp = session_path(data.id);
  tmp.replace_extension("json." + std::to_string(unique_nanos()) + "." +
                        std::to_string(::getpid()) + ".tmp");
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return platform::errno_error(errno).context("Failed to create temp file: " + tmp.string());
  }
  // From here on a failure leaves no temporary behind.
  auto failed = [&tmp](platform::Error e) {
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto s = write_all(fd.get(), *text); !s.ok()) {
    return failed(std::move(s).error().context("Failed to write session data: " + data.id));
  }
  if (::fsync(fd.get()) != 0) {
    return failed(platform::errno_error(errno).context("Failed to sync session file: " + data.id));
  }
  fs::path path;
  {
    // Two ids of one file name ("a/b", "a_b") saved at once must not both take it.
    auto names = platform::IdFilesLock::take(dir_);
    if (!names.ok()) {
      return failed(std::move(names).error().context("Failed to save session: " + data.id));
    }
    path = platform::IdFiles(dir_, data.id, ".json").place(data.id);
    // A session file already there keeps the permissions it was given.
    if (struct stat old{}; ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
                           ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
      return failed(platform::errno_error(errno).context(
          "Failed to keep the session file's mode: " + data.id));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return failed(
          platform::errno_error(errno).context("Failed to rename session file: " + data.id));
    }
  }
  sync_directory(dir_);
  KLOG_DEBUG(kLogTarget) << "Saved session " << data.id << " to " << path.string();
  return {};
}

Result<std::optional<SessionData>> FileSessionStore::load(std::string_view id) {
  KELVRA_RETURN_IF_ERROR(check_id(id));
  const std::optional<fs::path> found = platform::IdFiles(dir_, id, ".json").find(id);
  if (!found) return std::optional<SessionData>();
  const fs::path& path = *found;
  auto text = platform::read_file(path, platform::kSessionFileBound);
  if (!text.ok()) {
    return std::move(text).error().context("Failed to read session file: " + path.string());
  }
  auto data = session_from_text(*text);
  if (!data.ok()) {
    // The reader takes only well-formed UTF-8, so a text that is not UTF-8 always fails to parse;
    // checking it only then spares a second pass over every good file.
    if (!platform::is_valid_utf8(*text)) {
      return Error("stream did not contain valid UTF-8")
          .context("Failed to read session file: " + path.string());
    }
    return std::move(data).error().context("Failed to parse session file: " + path.string());
  }
  // A file whose id could not be read first may still hold another session.
  if (data->id != id) return std::optional<SessionData>();
  KLOG_DEBUG(kLogTarget) << "Loaded session " << id << " from " << path.string();
  return std::optional<SessionData>(std::move(data).value());
}

Status FileSessionStore::remove(std::string_view id) {
  KELVRA_RETURN_IF_ERROR(check_id(id));
  const platform::IdFiles names(dir_, id, ".json");
  if (!names.find(id)) return {};  // nothing to remove, not even a directory to lock
  // Held so that a save choosing a name meanwhile sees the file either there or gone.
  auto lock = platform::IdFilesLock::take(dir_);
  if (!lock.ok()) {
    return std::move(lock).error().context("Failed to delete session: " + std::string(id));
  }
  const std::optional<fs::path> found = names.find(id);
  if (!found) return {};
  const fs::path& path = *found;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return from_code(ec).context("Failed to delete session file: " + path.string());
  KLOG_DEBUG(kLogTarget) << "Deleted session " << id << " from " << path.string();
  return {};
}

Result<std::vector<std::string>> FileSessionStore::list() {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return from_code(ec).context("Failed to read session directory: " + dir_.string());
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return from_code(ec);
    const fs::path& file = it->path();
    if (!is_json_name(file.filename().native())) continue;
    // The id is the record's: the name may be another id's (a shared name's distinct form). An
    // id is listed only where load looks for it, so that every id listed loads.
    std::optional<std::string> id = platform::stored_record_id(file);
    if (!id || !check_id(*id).ok() || seen.count(*id) != 0) continue;
    const platform::IdFiles names(dir_, *id, ".json");
    if (file.filename() != names.safe.filename()) {
      // The distinct name is the id's only while its safe name holds no record of it.
      if (file.filename() != names.distinct.filename() || names.find(*id) != names.distinct) {
        continue;
      }
    }
    seen.insert(*id);
    ids.push_back(std::move(*id));
  }
  if (ec) return from_code(ec);
  return ids;
}

bool FileSessionStore::exists(std::string_view id) {
  return check_id(id).ok() && platform::IdFiles(dir_, id, ".json").find(id).has_value();
}

Status FileSessionStore::health_check() {
  const fs::path probe = dir_ / ".health_check";
  platform::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  Status written = fd.get() < 0 ? Status(platform::errno_error(errno)) : write_all(fd.get(), "ok");
  if (!written.ok()) {
    return std::move(written).error().context("Store directory not writable: " + dir_.string());
  }
  std::error_code ignored;
  fs::remove(probe, ignored);
  return {};
}

}  // namespace kelvra::core::store
