// Argument reading, schema building and file access shared by the tools of every module.
//
// Every built-in tool reads its arguments the same way: a member counts only when it has the
// expected JSON type, so a malformed call degrades to defaults (or to "<name> parameter is
// required") instead of an error. An arguments value that is not an object has no members.
#pragma once

#include <sys/stat.h>
#include <cstdint>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tools/paths.hpp"
#include "core/tools/types.hpp"
#include "platform/fd.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace kelvra::core::tools::args {

// The member `name` of an arguments object; null when absent or when `args` is not an object.
const nlohmann::json* arg_member(const nlohmann::json& args, std::string_view name);
// The member `name` when it is a JSON string, in place; null otherwise.
const std::string* string_member(const nlohmann::json& args, std::string_view name);
// The member `name` when it is a whole number from 0 to 2^64-1 written without fraction or
// exponent, however the JSON value stores it (a count built in C++ or from Python is held signed);
// otherwise absent.
std::optional<uint64_t> unsigned_member(const nlohmann::json& args, std::string_view name);

// The member `name` when it is a JSON string.
std::optional<std::string> string_arg(const platform::json::Value& args, std::string_view name);
// unsigned_member, or `fallback` when absent.
uint64_t integer_arg(const platform::json::Value& args, std::string_view name, uint64_t fallback);
// True only for the JSON literal true.
bool bool_arg(const platform::json::Value& args, std::string_view name);
// "<name> parameter is required".
std::string required_message(std::string_view name);

// One argument of a schema: its JSON type, its description, and further keywords.
struct SchemaProperty {
  std::string name;
  std::string type;
  std::string description;
  nlohmann::json extra = nlohmann::json::object();
};
// The schema object every built-in tool offers: "type" "object", no additional properties, the
// properties, the required names in order and complete examples (each the JSON text of one
// argument object).
platform::json::Value make_schema(const std::vector<SchemaProperty>& properties,
                                  const std::vector<std::string>& required,
                                  const std::vector<std::string_view>& examples);

// The largest file a tool changes in place (edit, patch) or keeps a copy of before a change (the
// write's "before", the executor's snapshot): decided from the file's status, before its text is
// read, so that a file of any size costs no more than its check.
inline constexpr uint64_t kMaxChangedFileBytes = uint64_t{256} << 20;

// The cause a file that is not UTF-8 text is refused with.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Opens a resolved file for reading through its folder's handle, without following a link and
// without blocking on a pipe or device. Returns 0, an errno (EISDIR for a directory) or
// platform::kNotRegularFile. `status`, when given, gets what the open file's handle reported
// (fstat), for checks of the same file that would ask again.
int open_text_file(const platform::BeneathPath& file, platform::UniqueFd& fd,
                   struct stat* status = nullptr);
// The cause for a failure of open_text_file: "not a regular file" or os_error_text.
std::string open_failure_text(int error);

// The whole content of a resolved file as UTF-8 text, opened through its folder's handle. Errors
// are the bare cause: "<description> (os error <n>)" or "stream did not contain valid UTF-8".
// Never blocks on a pipe or device.
platform::Result<std::string> read_text_file(const platform::BeneathPath& file);
// The same, none read when the file holds more than `max_bytes` (by its status, and by what is
// read should it grow): "the file is larger than the limit of {max_bytes} bytes".
platform::Result<std::string> read_text_file(const platform::BeneathPath& file, uint64_t max_bytes);

// Replaces the resolved file's content atomically (the old content stays whole when this
// fails), the temporary made in the file's own open folder. The error is the bare cause, as for
// read_text_file.
platform::Status write_text_file(const platform::BeneathPath& file, std::string_view content);

// The lines of a text: each ends at "\n" (a "\r" just before it goes too); text after the last
// "\n" is a line only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

// Path text with invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

// How many things of a kind, and the first few of them: "2 files could not be read: a (why),
// b (why)". Each item is cut short, so that a tool's answer stays within the room for its
// closing lines.
std::string listing(std::size_t count, std::string_view one, std::string_view many,
                    const std::vector<std::string>& items, std::string_view separator);
// The line a walking tool ends with when folders could not be listed (their walk errors):
// "1 folder could not be read: ...", so that a folder left out never reads as an empty one.
std::string folders_not_read(const std::vector<std::string>& folders);

// True for the errors of a path that simply names nothing (a missing entry, a file where a folder
// should be), which a search treats as no match rather than as a refusal.
bool names_nothing(int error);
// The failed output for a path the workspace resolver refused: "Failed to resolve path: {}"
// with the resolver's message, which for a path that cannot be found already is one.
ToolOutput resolve_failure(const platform::Error& error);

// What a tool holds open, told to the call's policies (ToolContext::denies_held): `named` the path
// as the call reaches it, `place` the entry's canonical absolute path (inside the workspace),
// `st` what the handle itself reports (null when the entry does not exist yet).
permissions::HeldPath held_path(const ToolContext& ctx, PathAccess access, std::string_view named,
                                const std::filesystem::path& place, const struct stat* st);
// The same for the entry `name` of the open folder `dir` (an empty name: `dir` itself), stated
// without following a link.
permissions::HeldPath held_entry(const ToolContext& ctx, PathAccess access, std::string_view named,
                                 const std::filesystem::path& place, int dir,
                                 const std::string& name);
// The failed output of `tool` when a policy of the call denies `access` to the file open as
// `fd` (reached as `named`, canonically at `place`): the permission policy's own refusal,
// "Permission denied: Tool '<tool>' is blocked by permission policy.", or the run's ask refusal
// when an ask rule covers a file the call was not decided on (ToolContext::held_refusal).
// Nothing when allowed. `status`: what the handle `fd` reported when the file was opened
// (open_text_file), which stands for asking it again; null to ask.
std::optional<ToolOutput> refuse_held_file(const ToolContext& ctx, std::string_view tool,
                                           std::initializer_list<PathAccess> access,
                                           std::string_view named,
                                           const std::filesystem::path& place, int fd,
                                           const struct stat* status = nullptr);
// The ignore files a walk on a call's behalf left out, for the call to name them.
struct IgnoreFilesLeftOut {
  std::mutex mu;
  std::vector<std::string> names;  // as reached from the workspace
  // "N ignore file(s) ... left out ...: <names>", sorted; empty when none was.
  std::string describe();
};
// What a walk on a call's behalf asks before it reads an ignore file
// (WalkOptions::may_read_ignore_file): the file is judged as a read of it, as the files the walk
// finds are (denies_held), and one the call's policies keep from being read is refused and added
// to `left_out`. Unset when the call has no policy to ask. `walked` is the walk's start as walked,
// `resolved` where it was resolved to, canonically.
std::function<bool(const std::filesystem::path&, int, const std::string&)> judge_ignore_files(
    const ToolContext& ctx, const std::filesystem::path& walked,
    const std::filesystem::path& resolved, IgnoreFilesLeftOut& left_out);
// The policy's refusal text for `tool`.
std::string permission_denied_message(std::string_view tool);

// A file the model names for reading or changing, resolved and read whole.
struct ExistingFile {
  common::tools::WorkspacePath path;  // resolved inside the workspace
  std::string shown;                  // the path as messages show it
  std::string text;
};
// Resolves `file_path` against the context and reads the file; on failure, the tool's failed
// output: "Failed to resolve path: ..." or "Failed to read file <path>: <cause>". The file read
// is judged, through the handle it is read by, as read and written by `tool` (which changes it
// in place, through the same folder handle): a refusal is the policy's. A file its handle says
// holds more than `max_bytes` is refused before anything of it is read: "<Tool> refused: <path>
// is <n> bytes, over the limit of <m> MiB; nothing was changed".
std::variant<ExistingFile, ToolOutput> read_existing_file(
    const ToolContext& ctx, std::string_view file_path, std::string_view tool,
    uint64_t max_bytes = kMaxChangedFileBytes);

}  // namespace kelvra::core::tools::args

namespace kelvra::core::tools::builtin::internal {
// The built-in tools name these beside their own helpers.
using namespace ::kelvra::core::tools::args;  // NOLINT(google-build-using-namespace)
}  // namespace kelvra::core::tools::builtin::internal
