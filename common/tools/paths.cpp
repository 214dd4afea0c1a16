#include "common/tools/paths.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include "platform/glob.hpp"
#include "platform/os_error.hpp"
#include "platform/quote.hpp"

namespace kelvra::common::tools {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;

// A path as its components: "/" marks an absolute path; empty and "." components are dropped.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

Components split(std::string_view text) {
  Components c;
  c.absolute = !text.empty() && text.front() == '/';
  for (std::string_view part : platform::split_path_components(text)) {
    if (part != ".") c.parts.push_back(part);
  }
  return c;
}

Error escapes(std::string_view path) {
  return Error(platform::ErrorKind::kPermissionDenied,
               "Path escapes workspace: " + platform::echo_excerpt(path));
}

// The kind of a failure the system gave: a path that names nothing, or any other failure.
platform::ErrorKind failure_kind(int err) {
  return err == ENOENT || err == ENOTDIR ? platform::ErrorKind::kNotFound
                                         : platform::ErrorKind::kIo;
}

Result<WorkspacePath> resolve_for_read(const platform::BeneathRoot& root, std::string_view path,
                                       const platform::Resolution* made) {
  auto failed = [&](int err) {
    return Error(failure_kind(err), "Failed to resolve path: " + platform::echo_excerpt(path) +
                                        ": " + platform::errno_message(err));
  };
  if (root.error() == EXDEV) return escapes(path);
  if (root.error() != 0) return failed(root.error());
  // A lookup made before is read where it lies, and only what is handed out copied.
  platform::Resolution own;
  if (made == nullptr) own = platform::resolve_beneath(root, path);
  const platform::Resolution& r = made != nullptr ? *made : own;
  if (r.error == EXDEV) return escapes(path);
  if (r.error != 0) return failed(r.error);
  if (!r.path.exists) return failed(ENOENT);
  if (made != nullptr) return WorkspacePath{r.path, r.path.path};
  fs::path shown = own.path.path;
  return WorkspacePath{std::move(own.path), std::move(shown)};
}

Result<WorkspacePath> resolve_for_write(const platform::BeneathRoot& root, std::string_view path,
                                        const platform::Resolution* made) {
  auto invalid = [&] {
    return Error(platform::ErrorKind::kNotFound,
                 "Invalid path or parent directory doesn't exist: " + platform::echo_excerpt(path));
  };
  auto unresolved = [&](int err) {
    return Error(failure_kind(err), "Failed to resolve parent: " + platform::errno_message(err));
  };
  Components c = split(path);
  if (!c.parts.empty() && c.parts.back() == "..") return invalid();  // no last component
  const bool root_is_top = root.components().empty();
  if (c.parts.empty() && (c.absolute || root_is_top)) return invalid();
  if (root.error() == EXDEV) return escapes(path);
  if (root.error() != 0) return unresolved(root.error());
  platform::Resolution r = made != nullptr ? *made : platform::resolve_beneath(root, path);
  if (r.error != 0) {
    // Past the last component the error came from following a final link, which must lead to
    // a place inside.
    if (r.reached_final || r.error == EXDEV) return escapes(path);
    if (r.error == ENOENT || r.error == ENOTDIR) return invalid();
    return unresolved(r.error);
  }
  fs::path shown = r.path.named;
  // The workspace itself: its parent, where it would be written, is outside.
  if (shown == root.path()) return root_is_top ? invalid() : escapes(path);
  return WorkspacePath{std::move(r.path), std::move(shown)};
}

}  // namespace

Result<WorkspacePath> resolve_in_workspace(const fs::path& workspace, std::string_view path,
                                           PathAccess access) {
  return resolve_in_workspace(platform::BeneathRoot(workspace), path, access);
}

Result<WorkspacePath> resolve_in_workspace(const platform::BeneathRoot& root, std::string_view path,
                                           PathAccess access, const CallPaths* looked) {
  const platform::Resolution* made =
      looked != nullptr && looked->root().get() == &root ? looked->take(path) : nullptr;
  // A resolution made before serves only where nothing on the way was presumed.
  if (made != nullptr && (!made->ok() || !made->path.dir)) made = nullptr;
  return access == PathAccess::kRead ? resolve_for_read(root, path, made)
                                     : resolve_for_write(root, path, made);
}

bool path_lies_inside(const fs::path& path, const fs::path& root) {
  Components p = split(path.native());
  Components r = split(root.native());
  if (p.absolute != r.absolute || p.parts.size() < r.parts.size()) return false;
  for (size_t i = 0; i < r.parts.size(); ++i) {
    if (p.parts[i] != r.parts[i]) return false;
  }
  return true;
}

}  // namespace kelvra::common::tools
