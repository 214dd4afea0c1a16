#include "platform/id_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace kelvra::platform {

namespace fs = std::filesystem;

namespace {

// Follows the parse only as deep as the top-level object's members and stops at the wanted one.
class MemberFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MemberFinder(std::string_view key) : key_(key) {}
  std::optional<std::string> found;

  bool null() override { return value(); }
  bool boolean(bool /*v*/) override { return value(); }
  bool number_integer(number_integer_t /*v*/) override { return value(); }
  bool number_unsigned(number_unsigned_t /*v*/) override { return value(); }
  bool number_float(number_float_t /*v*/, const string_t& /*s*/) override { return value(); }
  bool binary(binary_t& /*v*/) override { return value(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && wanted_) {
      found = std::move(v);
      return false;  // found: the rest is not read
    }
    return value();
  }
  bool start_object(std::size_t /*n*/) override {
    if (depth_ == 0 && started_) return false;
    started_ = true;
    if (depth_ == 1 && wanted_) return false;  // the member is no string
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) wanted_ = k == key_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return depth_ > 0;
  }
  bool start_array(std::size_t /*n*/) override {
    if (depth_ == 0 || (depth_ == 1 && wanted_)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*e*/) override {
    return false;
  }

 private:
  bool value() { return !(depth_ == 1 && wanted_) && depth_ > 0; }

  std::string_view key_;
  int depth_ = 0;
  bool started_ = false;
  bool wanted_ = false;
};

}  // namespace

std::optional<std::string> top_level_string_member(std::string_view text, std::string_view key) {
  MemberFinder finder(key);
  (void)nlohmann::json::sax_parse(text.begin(), text.end(), &finder,
                                  nlohmann::json::input_format_t::json, false);
  return std::move(finder.found);
}

namespace {

std::string distinct_stem(std::string_view id) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : id) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return fmt::format("{}~{:016x}", safe_file_name(id), hash);
}

// How much of a record is read first for its id: records write it first, so the rest is read
// only for one that does not.
constexpr std::size_t kIdPrefixBytes = 4096;

// The id the record open at `fd` holds, from its start.
std::optional<std::string> id_at(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string head(kIdPrefixBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  if (std::optional<std::string> id = top_level_string_member(head, "id")) return id;
  if (got < kIdPrefixBytes || ::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string whole;
  // A record past the bound of its kind is no one's: the caller's read of it reports the bound.
  if (read_whole_file(fd, whole,
                      std::max(kSessionFileBound.max_bytes, kStoreFileBound.max_bytes)) != 0) {
    return std::nullopt;
  }
  return top_level_string_member(whole, "id");
}

// Whether `path` is there (a metadata query succeeds), and the id its record holds when known.
bool stored_id(const fs::path& path, std::optional<std::string>& id) {
  // Non-blocking, so that a pipe in a record's place cannot hold the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return false;
    id = std::nullopt;
    return true;
  }
  id = id_at(fd.get());
  return true;
}

}  // namespace

std::optional<std::string> stored_record_id(const fs::path& file) {
  std::optional<std::string> id;
  if (!stored_id(file, id)) return std::nullopt;
  return id;
}

Result<IdFilesLock> IdFilesLock::take(const fs::path& dir) {
  const fs::path shown = dir.empty() ? fs::path(".") : dir;
  UniqueFd fd(::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return errno_error(errno).context(fmt::format("Failed to lock {}", shown.string()));
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return errno_error(errno).context(fmt::format("Failed to lock {}", shown.string()));
  }
  return IdFilesLock(std::move(fd));
}

IdFiles::IdFiles(const fs::path& dir, std::string_view id, std::string_view extension)
    : safe(dir / safe_file_name(id, extension)), distinct(dir / (distinct_stem(id) += extension)) {}

std::optional<fs::path> IdFiles::find(std::string_view id) const {
  std::optional<fs::path> unknown;
  for (const fs::path* path : {&safe, &distinct}) {
    std::optional<std::string> holds;
    if (!stored_id(*path, holds)) continue;
    if (holds == id) return *path;
    if (!holds && !unknown) unknown = *path;
  }
  return unknown;
}

fs::path IdFiles::place(std::string_view id) const {
  if (std::optional<fs::path> found = find(id)) return *found;
  std::error_code ec;
  (void)fs::status(safe, ec);
  return ec ? safe : distinct;
}

}  // namespace kelvra::platform
