// Whole-file reads and atomic whole-file writes, and file names derived from identifiers.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// What a whole-file read of one kind may hold: the kind, as an error names it ("session file"),
// and its bound in bytes. Every file the engine reads whole is read under the bound of its kind,
// so that no file (a sparse one that states a terabyte, a hostile one, a large ordinary one)
// takes more memory than its bound. The bounds are generous: no real file of the kind meets them.
struct FileBound {
  std::string_view kind;
  std::size_t max_bytes;
};
// A saved session (records of one conversation).
inline constexpr FileBound kSessionFileBound{"session file", std::size_t{256} << 20};
// A folder of definitions, skills or commands is walked down to this depth, and no further than
// this many entries in all (a home folder listed by mistake holds hundreds of thousands); what
// lies past either is left out with a warning that names the folder.
inline constexpr std::size_t kMaxDefinitionFolderEntries = 100'000;
inline constexpr std::size_t kMaxDefinitionFolderDepth = 16;
// A file of the memory store (an item, its index) or of the lane queue's storage.
inline constexpr FileBound kStoreFileBound{"store file", std::size_t{256} << 20};
// The host's configuration file.
inline constexpr FileBound kConfigFileBound{"configuration file", std::size_t{16} << 20};
// An agent definition, skill or command file (front matter and body).
inline constexpr FileBound kDefinitionFileBound{"definition file", std::size_t{4} << 20};
// Any other whole file, where no kind of its own is named.
inline constexpr FileBound kAnyFileBound{"file", std::size_t{1} << 30};

// The whole content of a regular file of `bound.kind`. Anything else (a directory, a pipe, a
// device) is an error rather than a read that could block or never end. A file of more than
// `bound.max_bytes`, by its status or by what it turns out to hold, fails at once with an error of
// kind kInvalidArgument naming the file, its kind and the bound; memory is taken for what the
// file holds as it is read, never for what its status claims. Errors read "Failed to read
// {path}: {cause}".
Result<std::string> read_file(const std::filesystem::path& path, const FileBound& bound);
// The same under kAnyFileBound.
Result<std::string> read_file(const std::filesystem::path& path);
// The same under a bound of `max_bytes` for a plain "file".
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);
// The error of a whole-file read of `path` past `bound`.
Error file_bound_error(const std::filesystem::path& path, const FileBound& bound);

// `dirs` with each folder once, however often and however spelled it is listed: a folder named
// again (the same device and inode) keeps its last place, where its files would win over the
// folders listed before it. Names that lead to no folder are kept as given, for their loader to
// report.
std::vector<std::filesystem::path> distinct_folders(const std::vector<std::filesystem::path>& dirs);

// How a loader reads the files it loads (definitions, skills): read_file by default; a session
// gives one that opens a file of its workspace as a tool's read would (below the workspace's
// handle, judged under the session's rules) and under the same bound.
using FileReader =
    std::function<Result<std::string>(const std::filesystem::path& path, const FileBound& bound)>;

// What read_whole_file answers for a file of another kind than a regular file or a directory.
inline constexpr int kNotRegularFile = -1;
// Reads the whole regular file open at `fd` into `out`. Returns 0, an errno (EISDIR for a
// directory) or kNotRegularFile.
int read_whole_file(int fd, std::string& out);
// The same with a cap: EFBIG when the file holds more than `max_bytes` (by its status, or by what
// the reads return). Memory grows with what is read; at most a modest first block is reserved
// from what the status says, so a sparse file that states a terabyte costs nothing before EFBIG.
int read_whole_file(int fd, std::string& out, std::size_t max_bytes);
// Reads at most `max_bytes` from the start of the regular file open at `fd` into `out`, with the
// same answers as read_whole_file; `whole` tells whether that was all the file held. For a file
// the engine takes only the start of (a bound that cuts rather than fails).
int read_file_head(int fd, std::string& out, std::size_t max_bytes, bool& whole);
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
