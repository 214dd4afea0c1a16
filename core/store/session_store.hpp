// Where whole sessions are kept between runs: the interface, and its two implementations, one
// JSON file per session in a directory (FileSessionStore) and copies held in process memory
// (MemorySessionStore). A store never builds or edits a record: it writes what it is given and
// gives back what it holds, keyed by the record's id.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/store/session_data.hpp"
#include "platform/result.hpp"

namespace kelvra::core::store {

// Usable from any thread. After a successful save of a record, load of its id gives it back and
// exists is true; after remove, load gives none and exists is false; every id list gives loads.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  virtual platform::Status save(const SessionData& data) = 0;
  // None when nothing is stored under the id.
  virtual platform::Result<std::optional<SessionData>> load(std::string_view id) = 0;
  // Removing an id that is not stored succeeds.
  virtual platform::Status remove(std::string_view id) = 0;
  virtual platform::Result<std::vector<std::string>> list() = 0;
  virtual bool exists(std::string_view id) = 0;
  virtual platform::Status health_check() { return {}; }
  virtual std::string_view backend_name() const = 0;
};

// One pretty-printed JSON file per session, named after the id with every "/", "\" and ".."
// replaced by "_" and ".json" appended; when that name holds another id's session (as "a/b" and
// "a_b" share one), the id gets a distinct name of its own that stays the same (see IdFiles), and
// the id inside each record tells whose it is. Saves go to a temporary file beside the session
// file, are flushed to the disk and renamed over it, so a reader or a crash sees the old file or
// the new one, never part of one; the file is chosen and the rename done under a lock on the
// directory (IdFilesLock), so saves of two ids sharing a name, from any thread, store object or
// process, never take the same file. The store keeps no open files or cache: every call goes to the
// file system anew, relative directories against the current directory at that moment.
class FileSessionStore final : public SessionStore {
 public:
  // Creates `dir` with its missing parents, each one it makes open to the user alone (0700); a
  // session file is made the user's alone too (0600), and one already there keeps its mode.
  // Error "Failed to create session directory: {dir}".
  static platform::Result<std::shared_ptr<FileSessionStore>> create(std::filesystem::path dir);

  platform::Status save(const SessionData& data) override;
  platform::Result<std::optional<SessionData>> load(std::string_view id) override;
  platform::Status remove(std::string_view id) override;
  // The ids of the directory's session files, as their records hold them, in directory order;
  // a file whose id cannot be read, or that is not where load looks for its id, gives none.
  platform::Result<std::vector<std::string>> list() override;
  bool exists(std::string_view id) override;
  // Writes and removes ".health_check". Error "Store directory not writable: {dir}".
  platform::Status health_check() override;
  std::string_view backend_name() const override { return "file"; }

  // The id's session file when no other id's session has taken its name.
  std::filesystem::path session_path(std::string_view id) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit FileSessionStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
};

// Deep copies in a map: what save is given and what load hands out are never shared with the
// store. save and remove take the lock exclusively, the rest shared, only around the map access.
class MemorySessionStore final : public SessionStore {
 public:
  MemorySessionStore() = default;

  platform::Status save(const SessionData& data) override;
  platform::Result<std::optional<SessionData>> load(std::string_view id) override;
  platform::Status remove(std::string_view id) override;
  // The stored ids, in no particular order.
  platform::Result<std::vector<std::string>> list() override;
  bool exists(std::string_view id) override;
  std::string_view backend_name() const override { return "memory"; }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, SessionData> sessions_;
};

}  // namespace kelvra::core::store
