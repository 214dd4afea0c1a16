#include "core/permissions/internal/on_disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/walk.hpp"

namespace kelvra::core::permissions::internal {

namespace {

namespace fs = std::filesystem;

// The workspace's root, opened as given when that is its canonical form (as a session gives it),
// else through its canonical form.
platform::BeneathRoot open_root(std::string_view workspace) {
  platform::BeneathRoot root{fs::path(workspace)};
  if (root.error() != EXDEV) return root;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(workspace), ec);
  return platform::BeneathRoot(ec ? fs::path() : canonical);
}

bool stat_entry(const platform::SharedFd& dir, const std::string& name, struct stat& st) {
  if (!dir || !*dir || name.empty()) return false;
  return ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

WorkspaceOnDisk::WorkspaceOnDisk(std::string_view workspace) : root_(open_root(workspace)) {}

std::optional<FileOnDisk> WorkspaceOnDisk::locate(std::string_view path) const {
  if (root_.error() != 0) return std::nullopt;
  const platform::Resolution r = platform::resolve_beneath(
      root_, path, {.follow_final = true, .missing_dirs = platform::MissingDirs::kPresume});
  if (!r.ok()) return std::nullopt;
  FileOnDisk file;
  file.relative = r.path.path.lexically_relative(root_.path()).generic_string();
  if (file.relative.empty()) file.relative = std::string(1, '.');
  file.exists = r.path.exists;
  struct stat st {};
  if (r.path.exists && S_ISREG(r.path.mode) && stat_entry(r.path.dir, r.path.name, st) &&
      S_ISREG(st.st_mode)) {
    file.regular = true;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.links = st.st_nlink;
  }
  return file;
}

bool WorkspaceOnDisk::holds_second_name(
    std::string_view base, const FileOnDisk& file,
    const std::function<bool(std::string_view relative)>& wanted) const {
  if (root_.error() != 0 || !file.regular) return false;
  const platform::Resolution r = platform::resolve_beneath(root_, base);
  if (!r.ok() || !r.path.exists || !r.path.dir) return false;
  std::string prefix;
  if (base != "." && !base.empty()) {
    prefix.assign(base);
    prefix.push_back('/');
  }
  platform::WalkOptions options = platform::WalkOptions::no_ignore();
  options.threads = 1;
  bool found = false;
  platform::walk(platform::WalkStart{root_.path() / fs::path(base), r.path.dir, r.path.name},
                 options, [&](const platform::WalkEntry& entry) {
                   if (entry.kind != platform::EntryKind::kFile)
                     return platform::WalkAction::kContinue;
                   std::string relative;
                   if (entry.relative.empty()) {
                     relative.assign(base);
                   } else {
                     relative.reserve(prefix.size() + entry.relative.size());
                     relative.append(prefix).append(entry.relative);
                   }
                   if (!wanted(relative)) return platform::WalkAction::kContinue;
                   struct stat st {};
                   if (stat_entry(entry.dir, entry.name, st) && st.st_dev == file.device &&
                       st.st_ino == file.inode) {
                     found = true;
                     return platform::WalkAction::kStop;
                   }
                   return platform::WalkAction::kContinue;
                 });
  return found;
}

}  // namespace kelvra::core::permissions::internal
