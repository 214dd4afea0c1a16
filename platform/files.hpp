// Whole-file reads and atomic whole-file writes, and file names derived from identifiers.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace kelvra::platform {

// Replaces the file at `path` with `bytes` so that readers, and the disk after a crash, see
// either the old content or the new, never a mixture: the bytes go to a temporary file beside
// the target (same directory, unique name), are flushed to disk, and the temporary is renamed
// over the target; then the directory itself is flushed. On failure the temporary is removed and
// the target is left as it was. A new file gets `new_file_mode` (umask applied; 0600 for one that
// holds what only its user may read); a replaced file keeps its permission bits. A symbolic link
// at `path` is replaced, not followed. Errors read "Failed to write {path}: {cause}".
Status atomic_write(const std::filesystem::path& path, std::string_view bytes,
                    mode_t new_file_mode = 0666);

// The same for a place resolved below a root: the temporary is made in the already-open folder
// `target.dir` and renamed over `target.name` there, so nothing is reached by name from outside
// that folder. Errors read "Failed to write {target.path}: {cause}".
Status atomic_write(const BeneathPath& target, std::string_view bytes, mode_t new_file_mode = 0666);

// Makes `dir` and every folder above it that is missing, each one made with `mode` (umask
// applied; 0700 for folders of private files); folders already there keep theirs. Returns the
// error that stopped it (ENOTDIR when something else stands in the way), or none.
std::error_code make_directories(const std::filesystem::path& dir, mode_t mode);

// The whole content of a regular file. Anything else (a directory, a pipe, a device) is an error
// rather than a read that could block or never end. Errors read "Failed to read {path}: {cause}".
Result<std::string> read_file(const std::filesystem::path& path);
// The same, refusing a file of more than `max_bytes` before reading it (and one that grows past it
// while it is read) with an error of kind kInvalidArgument, so that no file exhausts memory.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// What read_whole_file answers for a file of another kind than a regular file or a directory.
inline constexpr int kNotRegularFile = -1;
// Reads the whole regular file open at `fd` into `out`. Returns 0, an errno (EISDIR for a
// directory) or kNotRegularFile.
int read_whole_file(int fd, std::string& out);
// The same with a cap: EFBIG when the file holds more than `max_bytes`.
int read_whole_file(int fd, std::string& out, std::size_t max_bytes);
// Opens a resolved entry without following a link (non-blocking, so that a pipe cannot hold the
// read) and reads it as read_whole_file does.
int read_whole_file(const BeneathPath& entry, std::string& out);

// Moves a file that could not be read or parsed out of the way, beside itself, as
// "<name>.corrupt-<unix milliseconds>" ("-<n>" added when that name is taken), so that whatever is
// written in its place next cannot destroy what it held. Returns the new path; errors read
// "Failed to move aside {path}: {cause}".
Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

// A file name for an identifier: every "/", "\" and ".." is replaced by "_", so the name can
// neither reach into another directory nor climb out of its own.
std::string safe_file_name(std::string_view id);
// The same, followed by `extension` (e.g. ".json").
std::string safe_file_name(std::string_view id, std::string_view extension);

// True for a name atomic_write() gives its temporary files (".{name}.{8 characters}.tmp").
bool is_atomic_write_temporary(std::string_view file_name);

// Removes the regular files directly in `dir` whose names `is_temporary` accepts and that were
// last modified more than `age` ago: temporaries left behind by a writer that died before its
// rename. Younger ones may belong to a writer still at work and are kept. Errors are ignored
// (the files are only litter); returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir,
                                     const std::function<bool(std::string_view)>& is_temporary,
                                     std::chrono::seconds age = std::chrono::hours(1));

// remove_stale_temporaries, but only the first time this process asks it for the folder (the
// same directory, however it is spelled) and `kind` of temporaries: a folder of many thousand
// files is not walked again for each store opened on it. Temporaries that go stale later wait
// for the next process. Returns how many were removed (0 when the folder was swept before).
std::size_t remove_stale_temporaries_once(const std::filesystem::path& dir, std::string_view kind,
                                          const std::function<bool(std::string_view)>& is_temporary,
                                          std::chrono::seconds age = std::chrono::hours(1));

}  // namespace kelvra::platform
