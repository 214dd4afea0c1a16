#include "core/permissions/internal/on_disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/log.hpp"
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

namespace {

constexpr const char* kTarget = "kelvra_code_core::permissions";

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The place of `relative` below the root, for the stat calls of a survey.
const char* at(const std::string& relative) { return relative.empty() ? "." : relative.c_str(); }

std::string joined(const std::string& base_place, std::string_view relative) {
  if (relative.empty()) return base_place;
  if (base_place == ".") return std::string(relative);
  std::string out = base_place;
  out.push_back('/');
  out.append(relative);
  return out;
}

}  // namespace

bool CoveredFiles::still_current(const WorkspaceOnDisk& disk, const Survey& survey,
                                 const std::string& base_place) {
  if (survey.base_place != base_place) return false;
  const int root = disk.root().fd()->get();
  for (const FolderStamp& f : survey.folders) {
    struct stat st {};
    const std::string rel = f.relative == "." ? std::string() : f.relative;
    if (::fstatat(root, at(rel), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        (st.st_mode & S_IFMT) != f.type || st.st_dev != f.device || st.st_ino != f.inode ||
        !same_time(st.st_mtim, f.modified) || !same_time(st.st_ctim, f.changed)) {
      return false;
    }
  }
  return true;
}

CoveredFiles::Survey CoveredFiles::survey(
    const WorkspaceOnDisk& disk, const std::string& base_place,
    const std::function<bool(std::string_view relative)>& covered) {
  Survey out;
  out.base_place = base_place;
  const platform::BeneathRoot& root = disk.root();
  const platform::Resolution r = platform::resolve_beneath(root, base_place);
  if (!r.ok() || !r.path.exists || !r.path.dir) return out;
  platform::WalkOptions options = platform::WalkOptions::no_ignore();
  options.threads = 1;
  size_t seen = 0;
  platform::walk(platform::WalkStart{root.path() / fs::path(base_place), r.path.dir, r.path.name},
                 options, [&](const platform::WalkEntry& entry) {
                   if (++seen > kMaxSurveyEntries) {
                     out.too_large = true;
                     return platform::WalkAction::kStop;
                   }
                   if (entry.kind != platform::EntryKind::kFile &&
                       entry.kind != platform::EntryKind::kDirectory) {
                     return platform::WalkAction::kContinue;
                   }
                   struct stat st {};
                   const bool known = entry.name.empty()
                                          ? ::fstat(entry.dir->get(), &st) == 0
                                          : ::fstatat(entry.dir->get(), entry.name.c_str(), &st,
                                                      AT_SYMLINK_NOFOLLOW) == 0;
                   if (!known) return platform::WalkAction::kContinue;
                   const std::string relative = joined(base_place, entry.relative);
                   // The folders, and a base that is a file, tell by their times when the survey is
                   // out of date: a name made, removed or renamed changes its folder's.
                   if (S_ISDIR(st.st_mode) || entry.depth == 0) {
                     out.folders.push_back({relative, static_cast<mode_t>(st.st_mode & S_IFMT),
                                            st.st_dev, st.st_ino, st.st_mtim, st.st_ctim});
                   }
                   if (S_ISREG(st.st_mode) && covered(relative)) {
                     out.files.emplace(st.st_dev, st.st_ino);
                   }
                   return platform::WalkAction::kContinue;
                 });
  if (out.too_large) {
    out.files.clear();
    out.folders.clear();
  }
  return out;
}

bool CoveredFiles::holds(const WorkspaceOnDisk& disk, const std::string& key, std::string_view base,
                         dev_t device, ino_t inode,
                         const std::function<bool(std::string_view relative)>& covered) {
  if (disk.root().error() != 0) return false;
  const std::string full_key = disk.root().path().native() + '\0' + key;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = surveys_.find(full_key);
  if (it != surveys_.end() && it->second.too_large) return false;
  if (it == surveys_.end() || now - it->second.checked >= kRecheckAfter) {
    // Where the base leads is looked up again with the stamp: a base that is a link may have
    // been pointed elsewhere.
    const std::optional<FileOnDisk> located = disk.locate(base);
    if (!located || !located->exists) return false;
    const std::string& base_place = located->relative;
    if (it == surveys_.end() || !still_current(disk, it->second, base_place)) {
      Survey made = survey(disk, base_place, covered);
      if (made.too_large) {
        KLOG_WARN(kTarget) << "The folder '" << base_place << "' holds more than "
                           << kMaxSurveyEntries
                           << " entries: a file's other names there are not looked for, and "
                              "the rule on it is judged by paths alone";
      }
      it = surveys_.insert_or_assign(full_key, std::move(made)).first;
    }
    it->second.checked = now;
  }
  return it->second.files.count({device, inode}) > 0;
}

}  // namespace kelvra::core::permissions::internal
