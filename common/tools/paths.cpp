#include "common/tools/paths.hpp"

#include "platform/os_error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::common::tools {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;

// A path as its components: "/" marks an absolute path; empty and (non-leading) "." components
// are dropped, so "/ws/", "/ws/." and "/ws" are the same path and "/ws/." has the parent "/".
struct Components {
  bool absolute = false;
  std::vector<std::string> parts;
};

Components split(std::string_view text) {
  Components c;
  c.absolute = !text.empty() && text.front() == '/';
  size_t i = 0;
  bool first = true;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    bool leading_dot = first && !c.absolute && part == ".";
    if (!part.empty() && (part != "." || leading_dot)) c.parts.emplace_back(part);
    first = false;
    i = j + 1;
  }
  return c;
}

std::string join(const Components& c, size_t count) {
  std::string out;
  if (c.absolute) out.push_back('/');
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) out.push_back('/');
    out.append(c.parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// Joins as a tool expects: a relative path is appended to the workspace, an absolute one
// replaces it.
Components join_to_workspace(const fs::path& workspace, std::string_view path) {
  if (!path.empty() && path.front() == '/') return split(path);
  std::string joined = workspace.string();
  if (!path.empty()) {
    joined += '/';
    joined += path;
  }
  return split(joined);
}

Result<fs::path> canonicalize(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return Error(platform::errno_message(errno));
  return fs::path(resolved);
}

bool is_link(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Follows a chain of symbolic links from `link` to the location a write would reach. Each step
// canonicalises the directory part, so links inside the chain are resolved as the kernel would.
Result<fs::path> final_write_target(const fs::path& link) {
  fs::path current = link;
  for (int hops = 0; hops < 40 && is_link(current); ++hops) {
    std::error_code ec;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return Error(ec.message());
    if (target.is_relative()) target = current.parent_path() / target;
    Components c = split(target.string());
    if (c.parts.empty()) return fs::path("/");
    std::string name = c.parts.back();
    auto parent = canonicalize(join(c, c.parts.size() - 1));
    if (!parent.ok()) return std::move(parent).error();
    if (name == "..") {
      current = parent->parent_path();
    } else {
      current = *parent / name;
    }
  }
  if (is_link(current)) return Error(platform::errno_message(ELOOP));
  return current;
}

Error escapes(std::string_view path) {
  return Error("Path escapes workspace: " + std::string(path));
}

}  // namespace

bool path_lies_inside(const fs::path& path, const fs::path& root) {
  Components p = split(path.string());
  Components r = split(root.string());
  if (p.absolute != r.absolute || p.parts.size() < r.parts.size()) return false;
  for (size_t i = 0; i < r.parts.size(); ++i) {
    if (p.parts[i] != r.parts[i]) return false;
  }
  return true;
}

Result<fs::path> resolve_path(const fs::path& workspace, std::string_view path) {
  Components joined = join_to_workspace(workspace, path);
  auto canonical = canonicalize(join(joined, joined.parts.size()));
  if (!canonical.ok()) {
    return Error("Failed to resolve path: " + canonical.error().message());
  }
  if (!path_lies_inside(*canonical, workspace)) return escapes(path);
  return std::move(canonical).value();
}

Result<fs::path> resolve_path_for_write(const fs::path& workspace, std::string_view path) {
  auto invalid = [&] {
    return Error("Invalid path or parent directory doesn't exist: " + std::string(path));
  };
  Components joined = join_to_workspace(workspace, path);
  if (joined.parts.empty()) return invalid();  // the root has no parent
  std::string parent_text = join(joined, joined.parts.size() - 1);
  std::error_code ec;
  if (!fs::exists(parent_text, ec) || ec) return invalid();
  auto parent = canonicalize(parent_text);
  if (!parent.ok()) return Error("Failed to resolve parent: " + parent.error().message());
  if (!path_lies_inside(*parent, workspace)) return escapes(path);
  const std::string& name = joined.parts.back();
  if (name == "..") return invalid();
  fs::path result = *parent / name;
  if (is_link(result)) {
    auto target = final_write_target(result);
    if (!target.ok() || !path_lies_inside(*target, workspace)) return escapes(path);
  }
  return result;
}

}  // namespace kelvra::common::tools
