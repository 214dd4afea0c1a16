#include "lane/storage.hpp"

#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/json/json.hpp"
#include "platform/json/time.hpp"
#include "platform/log.hpp"

namespace kelvra::lane {

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

constexpr const char* kLogTarget = "kelvra_lane::storage";

// The file's records, or nothing when there is no file. A file that does not read as an array of
// records is set aside, so that the next rewrite cannot destroy it.
template <typename T>
LaneResult<std::vector<T>> load_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::vector<T>{};
  std::string problem;
  if (auto text = platform::read_file(path); !text.ok()) {
    problem = text.error().display();
  } else if (auto parsed = json::from_text<std::vector<T>>(*text); !parsed.ok()) {
    problem = parsed.error().display();
  } else {
    return std::move(parsed).value();
  }
  auto aside = platform::move_aside(path);
  if (!aside.ok()) {
    return LaneError::other("Failed to set aside unreadable storage file: " +
                            aside.error().display());
  }
  KLOG_WARN(kLogTarget).field("path", path.string()).field("moved_to", aside->string())
      << "Storage file does not read (" << problem << "); set it aside and started empty";
  return std::vector<T>{};
}

template <typename T>
LaneResult<void> write_file(const fs::path& path, const std::vector<T>& records, const char* what) {
  std::string text;
  json::Writer writer(text, {.pretty = true});
  json::Codec<std::vector<T>>::write(writer, records);
  if (!writer.faithful()) {
    return LaneError::other(std::string("Failed to serialize ") + what + ": " +
                            writer.first_loss());
  }
  if (auto written = platform::atomic_write(path, text); !written.ok()) {
    return LaneError::other(std::string("Failed to write ") + what +
                            " file: " + written.error().display());
  }
  return {};
}

}  // namespace

KELVRA_JSON_DEFINE(StoredCommand,
                   json::record<StoredCommand>(
                       "StoredCommand", json::field("id", &StoredCommand::id),
                       json::field("command_type", &StoredCommand::command_type),
                       json::field("lane_id", &StoredCommand::lane_id),
                       json::field("payload", &StoredCommand::payload),
                       json::field("retry_count", &StoredCommand::retry_count),
                       json::field("created_at", &StoredCommand::created_at),
                       json::optional("last_attempt_at", &StoredCommand::last_attempt_at)));

LaneResult<std::shared_ptr<LocalStorage>> LocalStorage::create(const fs::path& base_path) {
  std::error_code ec;
  fs::create_directories(base_path, ec);
  if (!ec && !fs::is_directory(base_path, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return LaneError::other("Failed to create storage directory: " + ec.message());
  std::shared_ptr<LocalStorage> storage(new LocalStorage(base_path));
  if (auto loaded = storage->load_from_disk(); !loaded.ok()) return std::move(loaded).error();
  return storage;
}

LaneResult<void> LocalStorage::load_from_disk() {
  auto commands = load_file<StoredCommand>(commands_path());
  if (!commands.ok()) return std::move(commands).error();
  auto letters = load_file<StoredDeadLetter>(dead_letters_path());
  if (!letters.ok()) return std::move(letters).error();
  std::scoped_lock lock(commands_mu_, dead_letters_mu_);
  for (auto& c : *commands) {
    std::string id = c.id;
    commands_.insert_or_assign(std::move(id), std::move(c));
  }
  dead_letters_ = std::move(letters).value();
  return {};
}

LaneResult<void> LocalStorage::persist_commands() {
  std::lock_guard<std::mutex> file(commands_file_mu_);
  std::vector<StoredCommand> records;
  {
    std::lock_guard<std::mutex> lock(commands_mu_);
    records.reserve(commands_.size());
    for (const auto& [id, c] : commands_) records.push_back(c);
  }
  return write_file(commands_path(), records, "commands");
}

LaneResult<void> LocalStorage::persist_dead_letters() {
  std::lock_guard<std::mutex> file(dead_letters_file_mu_);
  std::vector<StoredDeadLetter> records;
  {
    std::lock_guard<std::mutex> lock(dead_letters_mu_);
    records = dead_letters_;
  }
  return write_file(dead_letters_path(), records, "dead letters");
}

LaneResult<void> LocalStorage::save_command(StoredCommand command) {
  {
    std::lock_guard<std::mutex> lock(commands_mu_);
    std::string id = command.id;
    commands_.insert_or_assign(std::move(id), std::move(command));
  }
  return persist_commands();
}

LaneResult<std::vector<StoredCommand>> LocalStorage::load_commands() {
  std::lock_guard<std::mutex> lock(commands_mu_);
  std::vector<StoredCommand> out;
  out.reserve(commands_.size());
  for (const auto& [id, c] : commands_) out.push_back(c);
  return out;
}

LaneResult<void> LocalStorage::remove_command(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(commands_mu_);
    commands_.erase(id);
  }
  return persist_commands();
}

LaneResult<void> LocalStorage::save_dead_letter(StoredDeadLetter letter) {
  {
    std::lock_guard<std::mutex> lock(dead_letters_mu_);
    dead_letters_.push_back(std::move(letter));
  }
  return persist_dead_letters();
}

LaneResult<std::vector<StoredDeadLetter>> LocalStorage::load_dead_letters() {
  std::lock_guard<std::mutex> lock(dead_letters_mu_);
  return dead_letters_;
}

LaneResult<void> LocalStorage::clear_dead_letters() {
  {
    std::lock_guard<std::mutex> lock(dead_letters_mu_);
    dead_letters_.clear();
  }
  return persist_dead_letters();
}

LaneResult<void> LocalStorage::clear_all() {
  std::scoped_lock files(commands_file_mu_, dead_letters_file_mu_);
  {
    std::lock_guard<std::mutex> lock(commands_mu_);
    commands_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(dead_letters_mu_);
    dead_letters_.clear();
  }
  std::error_code ec;
  fs::remove(commands_path(), ec);
  fs::remove(dead_letters_path(), ec);
  return {};
}

}  // namespace kelvra::lane
