/*
 * Holds the shared groundwork of the tools: it reads call arguments out of JSON, builds their
 * schemas, opens, reads and writes text files, and words the failures. File access runs in a fixed
 * order: resolve the path, open it, judge the open file against the permission policy, and only
 * then read its text. Judging the descriptor, not the path, means the file checked is the file
 * read. The low-level helpers pass error numbers along, and these become text in one place, so
 * that the tools report alike.
 */
#include "core/tools/args.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>

#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools::args {

namespace fs = std::filesystem;

namespace {

// The errno whose description is `text`, when there is one; lets a cause reported as text by a
// lower layer be written in the "(os error n)" form.
std::optional<int> errno_of(std::string_view text) {
  // Tries the numbers in turn and returns the first whose description is exactly `text`; a cause
  // with added words finds none.
  for (int e = 1; e < 200; ++e) {
    if (platform::errno_message(e) == text) return e;
  }
  return std::nullopt;
}

}  // namespace

// Null when `args` is no object or lacks the name. A member that is present but JSON null gives a
// pointer to that null, so callers still have to check the type. The pointer leads into `args` and
// is good only while `args` lives unchanged.
const nlohmann::json* arg_member(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = arg_member(args, name);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<uint64_t> unsigned_member(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = arg_member(args, name);
  // A number written with a fraction or exponent parses as a float.
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // A non-negative integer may be stored as signed when it was set from a C++ int, so the sign is
  // tested and not just the storage type: 5 passes either way, -1 does not. Unsigned values skip
  // the test, because 2^63 and above would turn negative as int64_t.
  if (!v->is_number_unsigned() && v->get<int64_t>() < 0) return std::nullopt;
  return v->get<uint64_t>();
}

std::optional<std::string> string_arg(const platform::json::Value& args, std::string_view name) {
  const std::string* v = string_member(*args, name);
  if (v == nullptr) return std::nullopt;
  return *v;
}

// A missing value and an unusable one look the same here: -1, 2.5 and "7" all give `fallback`.
uint64_t integer_arg(const platform::json::Value& args, std::string_view name, uint64_t fallback) {
  return unsigned_member(*args, name).value_or(fallback);
}

bool bool_arg(const platform::json::Value& args, std::string_view name) {
  const nlohmann::json* v = arg_member(*args, name);
  // The type is checked before get<bool>(), which throws on other types; the string "true"
  // therefore counts as false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string required_message(std::string_view name) {
  return fmt::format("{} parameter is required", name);
}

platform::json::Value make_schema(const std::vector<SchemaProperty>& properties,
                                  const std::vector<std::string>& required,
                                  const std::vector<std::string_view>& examples) {
  nlohmann::json props = nlohmann::json::object();
  for (const SchemaProperty& p : properties) {
    // Starts from the extra keys, so a "type" or "description" among them is overwritten by the
    // property's own. Extra has to be a JSON object or null, as other kinds cannot take a key.
    nlohmann::json prop = p.extra;
    prop["type"] = p.type;
    prop["description"] = p.description;
    props[p.name] = std::move(prop);
  }
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(props);
  schema["required"] = required;
  nlohmann::json list = nlohmann::json::array();
  // Each example is JSON text, and parse() throws on malformed text, so examples must be valid
  // JSON.
  for (std::string_view e : examples) list.push_back(nlohmann::json::parse(e));
  schema["examples"] = std::move(list);
  return schema;
}

// Returns 0, an errno or kNotRegularFile. `fd` may hold an open descriptor even on failure, so
// callers must look at the result and not at `fd`.
int open_text_file(const platform::BeneathPath& file, platform::UniqueFd& fd, struct stat* status) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal device from becoming the process's controlling terminal. Both kinds are then
  // turned away by the type check.
  if (int err = platform::open_beneath(file, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd); err != 0) {
    return err;
  }
  struct stat own {};
  struct stat& st = status != nullptr ? *status : own;
  if (::fstat(fd.get(), &st) != 0) return errno;
  // Opening a directory for reading succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return platform::kNotRegularFile;
  return 0;
}

std::string open_failure_text(int error) {
  return error == platform::kNotRegularFile ? std::string("not a regular file")
                                            : platform::os_error_text(error);
}

namespace {

// Takes the result of the open as `err`, so that open and read failures are worded in one place;
// with a non-zero `err` nothing is read.
platform::Result<std::string> read_open_file(int err, const platform::UniqueFd& fd,
                                             uint64_t max_bytes) {
  std::string text;
  if (err == 0) {
    // The limit is clamped before the cast: where size_t has 32 bits, a limit of 2^32 would
    // otherwise become 0.
    err = platform::read_whole_file(fd.get(), text,
                                    static_cast<std::size_t>(std::min<uint64_t>(
                                        max_bytes, std::numeric_limits<std::size_t>::max())));
  }
  if (err == EFBIG) {
    return platform::Error(fmt::format("the file is larger than the limit of {} bytes", max_bytes));
  }
  if (err != 0) return platform::Error(open_failure_text(err));
  // A single invalid byte fails the whole file; no partial or repaired text is returned.
  if (!platform::is_valid_utf8(text)) return platform::Error(std::string(kNotUtf8));
  return text;
}

}  // namespace

platform::Result<std::string> read_text_file(const platform::BeneathPath& file) {
  return read_text_file(file, std::numeric_limits<uint64_t>::max());
}

platform::Result<std::string> read_text_file(const platform::BeneathPath& file,
                                             uint64_t max_bytes) {
  platform::UniqueFd fd;
  const int err = open_text_file(file, fd);
  return read_open_file(err, fd, max_bytes);
}

// Describes an entry for the permission check. `held.root` is a bare pointer into `ctx`, so the
// result must not outlive it, and it is set only if the handle's path is the workspace.
permissions::HeldPath held_path(const ToolContext& ctx, PathAccess access, std::string_view named,
                                const fs::path& place, const struct stat* st) {
  permissions::HeldPath held;
  held.access = access;
  held.named = std::string(named);
  // The call's own handle of the workspace, which the tool reached the entry through.
  if (ctx.workspace_root != nullptr && ctx.workspace_root->path() == ctx.workspace) {
    held.root = ctx.workspace_root.get();
  }
  const std::string& ws = ctx.workspace.native();
  const std::string& full = place.native();
  // Makes the place relative to the workspace. With "/w", the place "/w" becomes "." and "/w/a/b"
  // becomes "a/b", while "/w2/x" stays absolute because no slash follows the prefix. A workspace
  // of "/" already ends in the slash, so nothing more is skipped and "/etc" becomes "etc".
  if (full == ws) {
    held.place.assign(1, '.');
  } else if (full.size() > ws.size() && full.starts_with(ws) &&
             (ws.ends_with('/') || full[ws.size()] == '/')) {
    held.place = full.substr(ws.size() + (ws.ends_with('/') ? 0 : 1));
  } else {
    held.place = full;
  }
  // Only a regular file gets an identity; with no status the entry is described by its place
  // alone.
  if (st != nullptr && S_ISREG(st->st_mode)) {
    held.regular = true;
    held.identity = platform::FileIdentity::of(*st);
  }
  return held;
}

permissions::HeldPath held_entry(const ToolContext& ctx, PathAccess access, std::string_view named,
                                 const fs::path& place, int dir, const std::string& name) {
  // An empty `name` means that `dir` is itself the entry. Otherwise the entry is looked at without
  // following it, so that a link shows up as a link.
  struct stat st {};
  const bool known = name.empty() ? ::fstat(dir, &st) == 0
                                  : ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (known && S_ISLNK(st.st_mode)) {
    // A link listed is judged by where it leads inside the workspace: naming a link to a denied
    // file would name the file.
    const platform::Resolution r = platform::resolve_beneath(*ctx.root(), place.native());
    struct stat target {};
    if (r.ok() && r.path.exists && r.path.dir &&
        ::fstatat(r.path.dir->get(), r.path.name.empty() ? "." : r.path.name.c_str(), &target,
                  AT_SYMLINK_NOFOLLOW) == 0) {
      // The target's place and status are judged, but under the name the caller used.
      return held_path(ctx, access, named, r.path.path, &target);
    }
  }
  // Also reached by a link whose target cannot be resolved or does not exist; it is then judged at
  // its own place, without an identity.
  return held_path(ctx, access, named, place, known ? &st : nullptr);
}

std::function<bool(const fs::path&, int, const std::string&)> judge_ignore_files(
    const ToolContext& ctx, const fs::path& walked, const fs::path& resolved,
    IgnoreFilesLeftOut& left_out) {
  // With nothing to judge by, an empty function is returned, so the walk has nothing to ask.
  if (ctx.read_guards.empty() && !ctx.approval) return {};
  // `ctx` and `left_out` are captured by reference and must outlive the walk; the two paths are
  // copies.
  return [&ctx, start = walked.lexically_normal(), resolved, &left_out](
             const fs::path& file, int dir, const std::string& name) {
    // Below the start it stands where the start was resolved to; above it, as walked.
    const fs::path rel = file.lexically_relative(start);
    const bool below = !rel.empty() && *rel.begin() != "..";
    // If "/w/link" was walked and resolved to "/w/real", then "/w/link/sub/.gitignore" is judged
    // at "/w/real/sub/.gitignore". "/w/.gitignore" has the relative path "../.gitignore" and is
    // judged as it stands.
    const fs::path place = below ? resolved / rel : file;
    const fs::path in_workspace = file.lexically_relative(ctx.workspace.lexically_normal());
    const std::string named = !in_workspace.empty() && *in_workspace.begin() != ".."
                                  ? in_workspace.native()
                                  : file.native();
    // Without a folder descriptor the whole path serves as the name, looked up from the current
    // folder if it is relative.
    const bool denied = ctx.denies_held(
        dir >= 0 ? held_entry(ctx, PathAccess::kRead, named, place, dir, name)
                 : held_entry(ctx, PathAccess::kRead, named, place, AT_FDCWD, file.native()));
    if (denied) {
      std::lock_guard<std::mutex> lock(left_out.mu);
      left_out.names.push_back(platform::utf8_lossy(named));
    }
    return !denied;
  };
}

std::string IgnoreFilesLeftOut::describe() {
  std::lock_guard<std::mutex> lock(mu);
  if (names.empty()) return {};
  // Sorting makes the message independent of the order in which the walk met the files.
  std::sort(names.begin(), names.end());
  return listing(
      names.size(), " ignore file was left out (the permission policy keeps it from being read): ",
      " ignore files were left out (the permission policy keeps them from being read): ", names,
      ", ");
}

std::string permission_denied_message(std::string_view tool) {
  return fmt::format("Permission denied: Tool '{}' is blocked by permission policy.", tool);
}

// An empty result means the tool may go on. The accesses are judged in the order given and the
// first refusal is returned, so that order decides which message is seen.
std::optional<ToolOutput> refuse_held_file(const ToolContext& ctx, std::string_view tool,
                                           std::initializer_list<PathAccess> access,
                                           std::string_view named, const fs::path& place, int fd,
                                           const struct stat* status) {
  if (ctx.read_guards.empty() && !ctx.approval) return std::nullopt;
  struct stat st {};
  // Status comes from the open descriptor if the caller has none. Should fstat fail too, the file
  // is still judged, by its place only.
  if (status == nullptr && ::fstat(fd, &st) == 0) status = &st;
  for (PathAccess a : access) {
    if (auto refusal = ctx.held_refusal(tool, held_path(ctx, a, named, place, status))) {
      return ToolOutput::error(std::move(*refusal));
    }
  }
  return std::nullopt;
}

platform::Status write_text_file(const platform::BeneathPath& file, std::string_view content) {
  if (file.exists && S_ISDIR(file.mode)) return platform::Error(platform::os_error_text(EISDIR));
  platform::Status written = platform::atomic_write(file, content);
  if (written.ok()) return {};
  // The write's own chain, minus the outer "Failed to write <path>" the tool says itself.
  const auto& chain = written.error().chain();
  std::string cause;
  // Starts at 1 to skip the outermost message: a chain of A, B, C gives "B: C". A chain of one
  // link leaves the cause empty, and the error's own message is used below.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (!cause.empty()) cause += ": ";
    cause += chain[i];
  }
  if (cause.empty()) cause = written.error().message();
  if (auto err = errno_of(written.error().root_cause()))
    cause += fmt::format(" (os error {})", *err);
  return platform::Error(cause);
}

// The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": empty
// lines are kept, but a final newline adds no extra line, and an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      // A last line without a newline is taken as it is, including a '\r' at its end.
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

std::string display(const fs::path& path) { return platform::utf8_lossy(path.native()); }

// `count` is passed apart from `items` and sets both the wording and the remainder: five names a
// to e with ", " end in "a, b, c and 2 more".
std::string listing(std::size_t count, std::string_view one, std::string_view many,
                    const std::vector<std::string>& items, std::string_view separator) {
  constexpr std::size_t kShown = 3;
  constexpr std::size_t kItemBytes = 240;
  std::string out = std::to_string(count);
  out += count == 1 ? one : many;
  for (std::size_t i = 0; i < items.size() && i < kShown; ++i) {
    if (i > 0) out += separator;
    // The cut falls on a character boundary, so a long name is not split inside a UTF-8 sequence.
    const std::string_view item = platform::prefix_on_char_boundary(items[i], kItemBytes);
    out += item;
    if (item.size() < items[i].size()) out += "\u2026";
  }
  if (count > kShown) out += " and " + std::to_string(count - kShown) + " more";
  return out;
}

// An empty list still gives a sentence, "0 folders could not be read: ", so test for that before
// calling.
std::string folders_not_read(const std::vector<std::string>& folders) {
  return listing(folders.size(),
                 " folder could not be read: ", " folders could not be read: ", folders, "; ");
}

// ENOTDIR counts too: it means that a parent in the path is not a folder, so nothing can exist
// below it.
bool names_nothing(int error) { return error == ENOENT || error == ENOTDIR; }

ToolOutput resolve_failure(const platform::Error& error) {
  constexpr std::string_view kPrefix = "Failed to resolve path: ";
  std::string message = error.display();
  // The prefix is added only if the error does not already begin with it, so it is not said twice.
  if (!message.starts_with(kPrefix)) message.insert(0, kPrefix);
  return ToolOutput::error(std::move(message));
}

std::variant<ExistingFile, ToolOutput> read_existing_file(const ToolContext& ctx,
                                                          std::string_view file_path,
                                                          std::string_view tool,
                                                          uint64_t max_bytes) {
  auto resolved = ctx.resolve(file_path, PathAccess::kRead);
  if (!resolved.ok()) return resolve_failure(resolved.error());
  std::string shown = display(resolved->shown);
  platform::UniqueFd fd;
  struct stat st {};
  const int err = open_text_file(resolved->target, fd, &st);
  if (err == 0) {
    // Both accesses are judged although the path was resolved for reading alone. This comes before
    // the size check and the read, so a refused file gives away neither its size nor its text.
    if (auto refused = refuse_held_file(ctx, tool, {PathAccess::kRead, PathAccess::kWrite},
                                        file_path, resolved->target.path, fd.get(), &st)) {
      return std::move(*refused);
    }
    // Refuses by the size at opening, with a message that names the tool. The read below gets the
    // same limit, which covers a file that grows in between.
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
      std::string named(tool);
      if (!named.empty())
        named[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(named[0])));
      return ToolOutput::error(
          fmt::format("{} refused: {} is {} bytes, over the limit of {} MiB; nothing was changed",
                      named, shown, st.st_size, max_bytes >> 20));
    }
  }
  // A failed open skips the block above and arrives here with its error number, which is worded
  // without reading.
  auto text = read_open_file(err, fd, max_bytes);
  if (!text.ok()) {
    return ToolOutput::error(
        fmt::format("Failed to read file {}: {}", shown, text.error().display()));
  }
  return ExistingFile{std::move(*resolved), std::move(shown), std::move(*text)};
}

}  // namespace kelvra::core::tools::args
