// Files of JSON records kept one per id in a directory, named after their ids, and the one
// member of such a record that tells whose it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace kelvra::platform {

// The string value of the member `key` of the object that is the whole of `text`, read only as
// far as that member. Nothing when the text is not an object, breaks off before the member, has
// no such member, or the member's value is not a string.
std::optional<std::string> top_level_string_member(std::string_view text, std::string_view key);

// The files of JSON records kept one per id in a directory, each record holding its id in its
// top-level member "id". An id's file is named after it: its safe name (safe_file_name with the
// extension) unless that name is taken by another id's record, as "a/b" and "a_b" share one;
// then a name of its own that stays the same for the id: the safe name, "~", and the 16
// hexadecimal digits of the 64-bit FNV-1a hash of the id, then the extension.
struct IdFiles {
  std::filesystem::path safe;
  std::filesystem::path distinct;

  IdFiles(const std::filesystem::path& dir, std::string_view id, std::string_view extension);
  // The file that holds the record of `id`, if any. A file whose id cannot be read (it does not
  // parse, say) counts as the id's when no file holds the id, so that the caller's read of it
  // reports what is wrong.
  std::optional<std::filesystem::path> find(std::string_view id) const;
  // Where a record of `id` is written: the file that holds it, else the safe name when no file
  // has it, else the distinct name. The choice stands only while the directory's IdFilesLock is
  // held: taken before place and kept until the record is renamed there, so that two ids of
  // one safe name saved at once never both choose it.
  std::filesystem::path place(std::string_view id) const;
};

// The id the record in `file` holds, read from the start of the file as far as its top-level
// member "id"; nothing when there is no such file, it is no regular file or holds no such id.
std::optional<std::string> stored_record_id(const std::filesystem::path& file);

// An exclusive hold on the naming of the id files in a directory: an advisory lock (flock) on
// the directory itself, so that it covers every thread, store object and process using it, and
// adds no file of its own. Released when the object goes.
class IdFilesLock {
 public:
  // Waits for the lock. Errors read "Failed to lock {dir}: {cause}".
  static Result<IdFilesLock> take(const std::filesystem::path& dir);

 private:
  explicit IdFilesLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kelvra::platform
