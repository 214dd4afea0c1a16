/*
 * Lists one directory as text: a header, a row for each entry with kind, size and name, and a
 * count. The path is resolved under the read policy first, then the directory is opened from that
 * resolution, and the entries are read, judged and measured through the one open handle. Rows are
 * collected before printing because they are sorted, directories first. Failures come back as
 * error outputs with a message.
 */
#include "core/tools/builtin/ls.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/tools/paths.hpp"
#include "core/tools/args.hpp"
#include "platform/fd.hpp"
#include "platform/listing.hpp"
#include "platform/os_error.hpp"
#include "platform/quote.hpp"
#include "platform/unicode_case.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools::builtin {

namespace fs = std::filesystem;
namespace in = internal;

namespace {

// One row of the listing. kind points at a string literal, so it needs no owner, and sort_key
// holds the lower-cased name so that sorting does not fold it again at each comparison.
struct Entry {
  std::string name;
  std::string sort_key;
  const char* kind;
  uint64_t size;
};

}  // namespace

// Units are powers of 1024 with one decimal: 1023 gives "1023B" and 1536 gives "1.5KB". GB is the
// largest unit, so bigger sizes just get more digits.
std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  const auto b = static_cast<double>(bytes);
  if (bytes < 1048576) return fmt::format("{:.1f}KB", b / 1024.0);
  if (bytes < 1073741824) return fmt::format("{:.1f}MB", b / 1048576.0);
  return fmt::format("{:.1f}GB", b / 1073741824.0);
}

std::string LsTool::name() const { return "ls"; }

std::string LsTool::description() const {
  return "List contents of a directory with file types and sizes.";
}

platform::json::Value LsTool::parameters() const {
  return in::make_schema(
      {{"path", "string", "Optional. Directory path to list. Default: workspace root."}}, {},
      {"{}", R"({"path": "src"})"});
}

platform::Result<ToolOutput> LsTool::execute(const platform::json::Value& args,
                                             const ToolContext& ctx,
                                             const platform::CancellationToken& cancel) {
  std::string path = in::string_arg(args, "path").value_or(".");
  fs::path given(path);
  // target serves the messages and the policy names below; access itself goes through the
  // resolution of path.
  fs::path target = given.is_absolute() ? given : ctx.workspace / given;
  const std::string shown = platform::echo_excerpt(in::display(target));

  auto resolved = ctx.resolve(path, PathAccess::kRead);
  // Only a denial keeps its own message; every other resolution failure is reported as a missing
  // directory.
  if (!resolved.ok()) {
    if (resolved.error().is(platform::ErrorKind::kPermissionDenied))
      return ToolOutput::error("Failed to resolve path: " + resolved.error().display());
    return ToolOutput::error(fmt::format("Directory not found: {}", shown));
  }
  if (!S_ISDIR(resolved->target.mode)) {
    return ToolOutput::error(fmt::format("Not a directory: {}", shown));
  }
  // Listed through the handle the resolution opened, so the folder listed is the one checked.
  platform::UniqueFd dir_fd;
  const int opened = platform::open_beneath(resolved->target, O_RDONLY | O_DIRECTORY, dir_fd);
  // Entries are judged by their place in the workspace: a file the policy keeps from being read
  // is not named.
  std::string listed = target.lexically_normal().lexically_relative(ctx.workspace).generic_string();
  // With the workspace /w, the path "src" gives the prefix "src/", and the root gives none, so
  // that its entries are judged as "a.txt" and not "./a.txt".
  if (listed == "." || listed.empty()) {
    listed.clear();
  } else if (listed.back() != '/') {
    listed += '/';
  }
  std::vector<Entry> entries;
  auto list_entry = [&](const platform::FolderEntry& d) {
    // False is returned only on cancellation; an entry that is held back returns true, so the ones
    // after it are still visited.
    if (cancel.is_cancelled()) return false;
    const std::string_view raw = d.name;
    Entry e;
    // The lossy name is for display and sorting only. The policy check and fstatat use the raw
    // bytes, since a replaced character would name a different file.
    e.name = platform::utf8_lossy(raw);
    // Judged on the entry of the folder held open, the one listed, by its name's bytes.
    if (!ctx.read_guards.empty() &&
        ctx.denies_held(in::held_entry(ctx, PathAccess::kRead, listed + std::string(raw),
                                       resolved->target.path / std::string(raw), dir_fd.get(),
                                       std::string(raw)))) {
      return true;
    }
    struct stat es {};
    // Links are not followed, so a link shows as "link" with its own size, even when it points to
    // a directory. An entry that cannot be examined is still listed, as "unknown" with size 0.
    if (::fstatat(dir_fd.get(), raw.data(), &es, AT_SYMLINK_NOFOLLOW) != 0) {
      e.kind = "unknown";
      e.size = 0;
    } else {
      e.kind = S_ISDIR(es.st_mode) ? "dir" : S_ISLNK(es.st_mode) ? "link" : "file";
      e.size = static_cast<uint64_t>(es.st_size);
    }
    e.sort_key = platform::utf8_to_lower(e.name);
    entries.push_back(std::move(e));
    return true;
  };
  // An error partway ends the listing quietly, as its end does.
  const int err = opened != 0 ? opened : platform::list_folder(dir_fd.get(), list_entry);
  // An open failure skips the listing step and arrives here with its own code, so both failures
  // share one message.
  if (err != 0) {
    return ToolOutput::error(
        fmt::format("Failed to read directory {}: {}", shown, platform::os_error_text(err)));
  }
  // Names that differ only in case have equal keys; the stable sort leaves them in the order they
  // were listed.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    bool ad = std::string_view(a.kind) == "dir", bd = std::string_view(b.kind) == "dir";
    if (ad != bd) return ad;
    return a.sort_key < b.sort_key;
  });
  std::string out = fmt::format("Directory: {}\n\n", shown);
  // Entries held back by the policy were never collected, so they appear neither here nor in the
  // count below.
  if (entries.empty()) {
    out += "(empty directory)\n";
  } else {
    for (const Entry& e : entries) {
      fmt::format_to(std::back_inserter(out), "{:<6} {:>8}  {}{}\n", e.kind, format_size(e.size),
                     e.name, std::string_view(e.kind) == "dir" ? "/" : "");
    }
    fmt::format_to(std::back_inserter(out), "\n{} entries\n", entries.size());
  }
  return ToolOutput::ok(std::move(out));
}

}  // namespace kelvra::core::tools::builtin
