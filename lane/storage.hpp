// Storage of a queue's submitted commands: a record of each command from its submission until it
// has finished, kept in memory and mirrored into "commands.json" (and dead letters into
// "dead_letters.json") in a directory, so the directory shows after a restart which commands
// never finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lane/clock.hpp"
#include "lane/dlq.hpp"
#include "lane/error.hpp"
#include "platform/json/declare.hpp"
#include "platform/json/value.hpp"

namespace kelvra::lane {

struct StoredCommand {
  std::string id;
  std::string command_type;
  std::string lane_id;
  platform::json::Value payload;  // the queue stores an empty object
  std::uint32_t retry_count = 0;
  UtcTime created_at;
  std::optional<UtcTime> last_attempt_at;
};
KELVRA_JSON_DECLARE(StoredCommand);

// A stored dead letter has exactly the fields and JSON form of a DeadLetter.
using StoredDeadLetter = DeadLetter;

class Storage {
 public:
  virtual ~Storage() = default;
  // Stores the record, replacing one with the same id.
  virtual LaneResult<void> save_command(StoredCommand command) = 0;
  virtual LaneResult<std::vector<StoredCommand>> load_commands() = 0;
  // Removes the record of `id`; no error when there is none.
  virtual LaneResult<void> remove_command(const std::string& id) = 0;
  virtual LaneResult<void> save_dead_letter(StoredDeadLetter letter) = 0;
  virtual LaneResult<std::vector<StoredDeadLetter>> load_dead_letters() = 0;
  virtual LaneResult<void> clear_dead_letters() = 0;
  virtual LaneResult<void> clear_all() = 0;
};

// Each change rewrites its whole file atomically (a temporary file renamed over it); the rewrites
// of one file are serialised and each writes the collection as it stands when the rewrite begins,
// so the file always ends with the newest state.
class LocalStorage final : public Storage {
 public:
  // Creates the directory (and its parents) and reads the files an earlier run left. A file that
  // cannot be read or parsed is moved aside as "<name>.corrupt-<millis>" with a warning, and its
  // collection starts empty; failing to move it aside is an error, since the next change would
  // otherwise overwrite it. A missing file is no error. Date-times are read leniently (spaces
  // around their parts, short numbers, "UTC", an offset without its colon), since the files may
  // come from elsewhere; every rewrite gives them in the strict UTC form.
  static LaneResult<std::shared_ptr<LocalStorage>> create(const std::filesystem::path& base_path);

  std::filesystem::path commands_path() const { return base_path_ / "commands.json"; }
  std::filesystem::path dead_letters_path() const { return base_path_ / "dead_letters.json"; }

  LaneResult<void> save_command(StoredCommand command) override;
  LaneResult<std::vector<StoredCommand>> load_commands() override;
  LaneResult<void> remove_command(const std::string& id) override;
  LaneResult<void> save_dead_letter(StoredDeadLetter letter) override;
  LaneResult<std::vector<StoredDeadLetter>> load_dead_letters() override;
  LaneResult<void> clear_dead_letters() override;
  LaneResult<void> clear_all() override;

 private:
  explicit LocalStorage(std::filesystem::path base_path) : base_path_(std::move(base_path)) {}
  LaneResult<void> load_from_disk();
  LaneResult<void> persist_commands();
  LaneResult<void> persist_dead_letters();

  const std::filesystem::path base_path_;
  std::mutex commands_mu_;
  std::map<std::string, StoredCommand> commands_;
  std::mutex commands_file_mu_;  // serialises the rewrites of "commands.json"
  std::mutex dead_letters_mu_;
  std::vector<StoredDeadLetter> dead_letters_;
  std::mutex dead_letters_file_mu_;
};

}  // namespace kelvra::lane
