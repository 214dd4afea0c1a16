#include "lane/storage.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/json/json.hpp"
#include "platform/json/time.hpp"
#include "platform/log.hpp"

namespace kelvra::lane {

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

constexpr const char* kLogTarget = "kelvra_lane::storage";

// Storage files may have been written by hand or by other tools, so their date-times are read
// leniently: white space around the numbers and separators, numbers with fewer digits than their
// field, a signed year, "UTC" or an offset with a minus sign (U+2212) or without its colon. The
// text is brought into the strict RFC 3339 form, whose reader then checks the ranges and converts
// to UTC.
class LenientTime {
 public:
  explicit LenientTime(std::string_view text) : text_(text) {}

  platform::Result<UtcTime> read() {
    long long year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    space();
    if (!read_year(year)) return fail("expected a year");
    if (!separator('-') || !number(2, month) || !separator('-') || !number(2, day)) {
      return fail("expected a date YYYY-MM-DD");
    }
    if (!one_of("Tt ")) return fail("expected \"T\" after the date");
    space();
    if (!number(2, hour) || !separator(':') || !number(2, minute) || !separator(':') ||
        !number(2, second)) {
      return fail("expected a time hh:mm:ss");
    }
    std::string fraction;
    if (literal(".")) {
      while (digit()) {
        if (fraction.size() < 9) fraction.push_back(text_[pos_]);
        ++pos_;
      }
      if (fraction.empty()) return fail("expected digits after \".\"");
    }
    space();
    int offset = 0;  // minutes east of UTC
    if (!read_offset(offset)) {
      return fail("expected \"Z\", \"UTC\" or an offset +hh:mm (hours below 24, minutes below 60)");
    }
    space();
    if (pos_ != text_.size()) return fail("unexpected text after the timestamp");
    // The clock reaches only a few centuries either side of 1970, so no year it can hold needs
    // more than four digits.
    if (year < 0 || year > 9999) return fail("outside the range of the clock");
    const int east = offset < 0 ? -offset : offset;
    auto strict = platform::parse_rfc3339(
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{}{:02}:{:02}", year, month, day, hour,
                    minute, second, fraction.empty() ? "" : ".", fraction, offset < 0 ? '-' : '+',
                    east / 60, east % 60));
    if (!strict.ok()) return fail(strict.error().root_cause());
    return *strict;
  }

 private:
  platform::Error fail(std::string_view why) const {
    return std::move(
        platform::Error(std::string(why))
            .context(fmt::format("Invalid RFC 3339 timestamp \"{}\"", text_.substr(0, 64))));
  }

  bool digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  bool one_of(std::string_view chars) {
    if (pos_ >= text_.size() || chars.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  void space() {
    while (one_of(" \t\n\r\v\f")) {
    }
  }
  // A date or time separator with any white space around it, then the white space before the
  // next number.
  bool separator(char c) {
    space();
    if (!literal(std::string_view(&c, 1))) return false;
    space();
    return true;
  }
  // 1 to `most` digits.
  bool number(int most, int& out) {
    int count = 0;
    out = 0;
    for (; count < most && digit(); ++count) out = out * 10 + (text_[pos_++] - '0');
    return count > 0;
  }
  // 1 to 4 digits, or a sign and any number of digits.
  bool read_year(long long& out) {
    const bool negative = literal("-");
    const bool sign = negative || literal("+");
    int count = 0;
    out = 0;
    for (; digit() && (sign || count < 4); ++count) {
      if (out < 1'000'000) out = out * 10 + (text_[pos_] - '0');  // beyond any clock
      ++pos_;
    }
    if (negative) out = -out;
    return count > 0;
  }
  bool read_offset(int& minutes) {
    minutes = 0;
    if (one_of("Zz")) return true;
    if (text_.size() - pos_ >= 3 && (text_[pos_] | 0x20) == 'u' &&
        (text_[pos_ + 1] | 0x20) == 't' && (text_[pos_ + 2] | 0x20) == 'c') {
      pos_ += 3;
      return true;
    }
    int sign = 1;
    if (literal("-") || literal("\xE2\x88\x92")) {
      sign = -1;
    } else if (!literal("+")) {
      return false;
    }
    int hours = 0, mins = 0;
    const std::size_t hours_at = pos_;
    if (!number(2, hours) || pos_ - hours_at != 2) return false;
    while (one_of(": \t\n\r\v\f")) {
    }
    const std::size_t mins_at = pos_;
    if (!number(2, mins) || pos_ - mins_at != 2) return false;
    // "+05:75" is no offset: read as +06:15 it would move the stored time without a word.
    if (mins >= 60) return false;
    minutes = sign * (hours * 60 + mins);
    return hours * 60 + mins < 24 * 60;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The name of the member a date-time is kept in, so that a refused one is named.
template <std::size_t N>
struct FieldName {
  char text[N];
  constexpr FieldName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT
};

// A date-time of a record as the files hold it, in the member `Name`: read leniently, written in
// the strict UTC form.
template <FieldName Name>
struct FileTime {
  UtcTime at;
};

}  // namespace
}  // namespace kelvra::lane

namespace kelvra::platform::json {
template <lane::FieldName Name>
struct Codec<lane::FileTime<Name>> {
  static void read(Reader& r, lane::FileTime<Name>& out) {
    std::string text;
    r.read_string(text, "an RFC 3339 date-time string");
    auto parsed = lane::LenientTime(text).read();
    if (!parsed.ok()) {
      Reader::fail(fmt::format("field `{}`: {}", Name.text, parsed.error().display()));
    }
    out.at = *parsed;
  }
  static void write(Writer& w, const lane::FileTime<Name>& v) {
    w.string(format_rfc3339(v.at, FractionDigits::kAuto));
  }
};
}  // namespace kelvra::platform::json

namespace kelvra::lane {
namespace {

// The records as the files hold them: the stored records, with date-times read leniently. The
// stored records are read and written through them.
struct FileCommand {
  std::string id;
  std::string command_type;
  std::string lane_id;
  json::Value payload;
  std::uint32_t retry_count = 0;
  FileTime<"created_at"> created_at;
  std::optional<FileTime<"last_attempt_at">> last_attempt_at;

  // Leaked, as every record's description: stored commands are read and written on the
  // engine's threads while the exit handlers run.
  static const auto& json_description() {
    static const auto& description = *new auto(json::record<FileCommand>(
        "StoredCommand", json::field("id", &FileCommand::id),
        json::field("command_type", &FileCommand::command_type),
        json::field("lane_id", &FileCommand::lane_id),
        json::field("payload", &FileCommand::payload),
        json::field("retry_count", &FileCommand::retry_count),
        json::field("created_at", &FileCommand::created_at),
        json::optional("last_attempt_at", &FileCommand::last_attempt_at)));
    return description;
  }
  StoredCommand stored() && {
    std::optional<UtcTime> last;
    if (last_attempt_at) last = last_attempt_at->at;
    return {std::move(id),
            std::move(command_type),
            std::move(lane_id),
            std::move(payload),
            retry_count,
            created_at.at,
            last};
  }
  static FileCommand of(const StoredCommand& c) {
    std::optional<FileTime<"last_attempt_at">> last;
    if (c.last_attempt_at) last = FileTime<"last_attempt_at">{*c.last_attempt_at};
    return {c.id, c.command_type, c.lane_id, c.payload, c.retry_count, {c.created_at}, last};
  }
};

struct FileDeadLetter {
  std::string command_id;
  std::string command_type;
  std::string lane_id;
  std::string error;
  std::uint32_t attempts = 0;
  FileTime<"failed_at"> failed_at;

  static const auto& json_description() {
    static const auto& description = *new auto(json::record<FileDeadLetter>(
        "DeadLetter", json::field("command_id", &FileDeadLetter::command_id),
        json::field("command_type", &FileDeadLetter::command_type),
        json::field("lane_id", &FileDeadLetter::lane_id),
        json::field("error", &FileDeadLetter::error),
        json::field("attempts", &FileDeadLetter::attempts),
        json::field("failed_at", &FileDeadLetter::failed_at)));
    return description;
  }
  StoredDeadLetter stored() && {
    return {std::move(command_id),
            std::move(command_type),
            std::move(lane_id),
            std::move(error),
            attempts,
            failed_at.at};
  }
  static FileDeadLetter of(const StoredDeadLetter& l) {
    return {l.command_id, l.command_type, l.lane_id, l.error, l.attempts, {l.failed_at}};
  }
};

// The file's records, or nothing when there is no file. A file that does not read as an array of
// records is set aside, so that the next rewrite cannot destroy it.
template <typename T>
LaneResult<std::vector<T>> load_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::vector<T>{};
  std::string problem;
  if (auto text = platform::read_file(path, platform::kStoreFileBound); !text.ok()) {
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
  // The queue holds the commands' payloads: only the user may read them.
  if (auto written = platform::atomic_write(path, text, 0600); !written.ok()) {
    return LaneError::other(std::string("Failed to write ") + what +
                            " file: " + written.error().display());
  }
  return {};
}

}  // namespace

void json_read(json::Reader& reader, StoredCommand& out) {
  FileCommand file;
  json::Codec<FileCommand>::read(reader, file);
  out = std::move(file).stored();
}
void json_write(json::Writer& writer, const StoredCommand& value) {
  json::Codec<FileCommand>::write(writer, FileCommand::of(value));
}

void json_read(json::Reader& reader, DeadLetter& out) {
  FileDeadLetter file;
  json::Codec<FileDeadLetter>::read(reader, file);
  out = std::move(file).stored();
}
void json_write(json::Writer& writer, const DeadLetter& value) {
  json::Codec<FileDeadLetter>::write(writer, FileDeadLetter::of(value));
}

LaneResult<std::shared_ptr<LocalStorage>> LocalStorage::create(const fs::path& base_path) {
  std::error_code ec = platform::make_directories(base_path, 0700);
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
