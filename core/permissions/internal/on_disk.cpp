#include "core/permissions/internal/on_disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "common/tools/call_paths.hpp"
#include "platform/listing.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/walk.hpp"

namespace kelvra::core::permissions::internal {

namespace {

namespace fs = std::filesystem;

// The workspace's root, opened as given when that is its canonical form (as a session gives it),
// else through its canonical form.
std::shared_ptr<const platform::BeneathRoot> open_root(std::string_view workspace) {
  auto root = std::make_shared<const platform::BeneathRoot>(fs::path(workspace));
  if (root->error() != EXDEV) return root;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(workspace), ec);
  return std::make_shared<const platform::BeneathRoot>(ec ? fs::path() : canonical);
}

// `place` relative to `root`, "." for the root itself. A resolution's place is the root's path
// joined with the names walked, so it is mostly cut off it.
std::string relative_place(const fs::path& place, const fs::path& root) {
  const std::string& p = place.native();
  const std::string& r = root.native();
  if (p == r) return std::string(1, '.');
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0) {
    if (r.back() == '/') return p.substr(r.size());
    if (p[r.size()] == '/') return p.substr(r.size() + 1);
  }
  std::string out = place.lexically_relative(root).generic_string();
  if (out.empty()) out = std::string(1, '.');
  return out;
}

int64_t clock_ns(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.current().time_since_epoch())
      .count();
}

}  // namespace

WorkspaceOnDisk::WorkspaceOnDisk(std::string_view workspace,
                                 std::shared_ptr<const platform::Clock> clock)
    : workspace_(workspace),
      owned_(open_root(workspace)),
      root_(owned_.get()),
      clock_(std::move(clock)),
      checked_ns_(clock_ns(*clock_)) {}

WorkspaceOnDisk::WorkspaceOnDisk(std::string_view workspace, const platform::BeneathRoot& root,
                                 std::shared_ptr<const platform::Clock> clock)
    : workspace_(workspace),
      root_(&root),
      clock_(std::move(clock)),
      checked_ns_(clock_ns(*clock_)) {}

std::shared_ptr<const WorkspaceOnDisk> WorkspaceOnDisk::kept() const {
  if (auto self = weak_from_this().lock()) return self;
  auto root = std::static_pointer_cast<const platform::BeneathRoot>(root_->weak_from_this().lock());
  if (root == nullptr) return nullptr;
  auto made = std::make_shared<WorkspaceOnDisk>(workspace_, *root, clock_);
  made->owned_ = std::move(root);
  return made;
}

bool WorkspaceOnDisk::still_there() const {
  const int64_t now = clock_ns(*clock_);
  int64_t last = checked_ns_.load(std::memory_order_relaxed);
  if (now - last < std::chrono::nanoseconds(kRecheckAfter).count()) return true;
  // One question looks; those asked meanwhile go on with the folder they have.
  if (!checked_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return true;
  if (root_->error() != 0) return false;
  struct stat st {};
  return ::stat(root_->path().c_str(), &st) == 0 && st.st_dev == device() && st.st_ino == inode();
}

std::optional<FileOnDisk> WorkspaceOnDisk::locate(std::string_view path) const {
  if (root_->error() != 0) return std::nullopt;
  return place(common::tools::look_up_path(*root_, path));
}

std::optional<FileOnDisk> WorkspaceOnDisk::place(const platform::Resolution& r) const {
  if (!r.ok()) return std::nullopt;
  FileOnDisk file;
  file.relative = relative_place(r.path.path, root_->path());
  file.exists = r.path.exists;
  // The identity is the one the resolution's own lstat gave: the entry the decision is about.
  if (r.path.exists && S_ISREG(r.path.mode)) {
    file.regular = true;
    file.identity = r.path.identity;
  }
  return file;
}

namespace {

// Splits `path` at "/" onto the front of `pending`, in order.
void push_front_components(std::string_view path, std::deque<std::string>& pending) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string joined_components(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}

// The components of an absolute `path` below the root's, when it lies there.
std::optional<std::string> below_root(std::string_view path, const std::string& root) {
  if (path == root) return std::string();
  if (root == "/") return std::string(path.substr(1));
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> WorkspaceOnDisk::links_on_the_way(std::string_view path) const {
  std::vector<std::string> links;
  if (root_->error() != 0) return links;
  const int root_fd = root_->fd()->get();
  const std::string& root_path = root_->path().native();
  std::deque<std::string> pending;
  std::vector<std::string> place;  // canonical, below the root
  if (path.starts_with('/')) {
    const std::optional<std::string> inside = below_root(path, root_path);
    if (!inside) return links;
    push_front_components(*inside, pending);
  } else {
    push_front_components(path, pending);
  }
  int followed = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (place.empty()) return links;  // above the workspace
      place.pop_back();
      continue;
    }
    place.push_back(part);
    const std::string at = joined_components(place);
    struct stat st {};
    if (::fstatat(root_fd, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return links;
    if (!S_ISLNK(st.st_mode)) continue;
    if (++followed > 40) return links;
    links.push_back(at);
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlinkat(root_fd, at.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return links;
    target.resize(static_cast<size_t>(n));
    place.pop_back();
    if (target.starts_with('/')) {
      const std::optional<std::string> inside = below_root(target, root_path);
      if (!inside) return links;
      place.clear();
      push_front_components(*inside, pending);
    } else {
      push_front_components(target, pending);
    }
  }
  return links;
}

namespace {

constexpr const char* kTarget = "kelvra_code_core::permissions";

// How much earlier than the clock a survey counts as made: a file's change time is taken from a
// coarser clock than the one read here.
constexpr long kClockSlackNs = 10'000'000;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool not_before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

struct timespec survey_time() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  now.tv_nsec -= kClockSlackNs;
  if (now.tv_nsec < 0) {
    now.tv_nsec += 1'000'000'000;
    --now.tv_sec;
  }
  return now;
}

// The place of `relative` below the root, for the stat calls of a survey.
const char* at(const std::string& relative) {
  return relative.empty() || relative == "." ? "." : relative.c_str();
}

std::string joined(const std::string& base_place, std::string_view relative) {
  if (relative.empty()) return base_place;
  if (base_place == ".") return std::string(relative);
  std::string out = base_place;
  out.push_back('/');
  out.append(relative);
  return out;
}

// Whether `place` is `folder` or lies below it.
bool at_or_below(const std::string& place, const std::string& folder) {
  if (folder == ".") return true;
  return place.size() >= folder.size() && place.compare(0, folder.size(), folder) == 0 &&
         (place.size() == folder.size() || place[folder.size()] == '/');
}

// Whether the folder `place` (relative, "." the root) may hold a name that lies at or below
// `base`: it is `base`, a folder on the way to it, or a folder below it; with `read_as_slash`, a
// backslash of its names read as "/".
bool on_the_way(std::string_view place, std::string_view base, bool read_as_slash) {
  if (place == "." || base == ".") return true;
  const size_t n = std::min(place.size(), base.size());
  for (size_t i = 0; i < n; ++i) {
    const char c = read_as_slash && place[i] == '\\' ? '/' : place[i];
    if (c != base[i]) return false;
  }
  if (place.size() == base.size()) return true;
  if (place.size() < base.size()) return base[n] == '/';
  return place[n] == '/' || (read_as_slash && place[n] == '\\');
}

using FileId = std::pair<dev_t, ino_t>;

// Places in walking order: the base "." first, each folder right before what lies below it.
struct PlaceLess {
  static int rank(char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; }
  bool operator()(const std::string& a, const std::string& b) const {
    if (a == ".") return b != ".";
    if (b == ".") return false;
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return rank(x) < rank(y); });
  }
};

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.second) * 31 +
                                 static_cast<uint64_t>(id.first));
  }
};

}  // namespace

// One survey of a rule's base: immutable once made, replaced whole by a refresh.
struct Survey {
  // A folder walked (or the base itself when it is a file), with what tells that it changed.
  struct Folder {
    mode_t type = 0;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    struct timespec changed {};
    std::vector<FileId> files;  // the covered regular files named in it
    // Changed so shortly before it was listed that a change right after could leave its times
    // as they are (they are kept in ticks of a coarse clock): listed again at the next look.
    bool racy = false;
  };

  // What one record takes: a folder's beside its place's text, a covered file's in both lists.
  static constexpr size_t kFolderBytes = sizeof(Folder) + sizeof(std::string) + 64;
  static constexpr size_t kFileBytes = 2 * sizeof(FileId) + 32;
  static size_t bytes_of(const std::string& place, const Folder& f) {
    return kFolderBytes + place.size() + f.files.size() * kFileBytes;
  }

  std::string base;        // the base as the rule writes it, relative to the root
  std::string base_place;  // where the base led, relative to the root
  std::map<std::string, Folder, PlaceLess> folders;  // by place, relative to the root
  std::unordered_set<FileId, FileIdHash> files;
  size_t bytes = 0;  // what the folders' records take
  bool too_large = false;

  // Whether the folder `place` is entered: it may hold a name the rule covers.
  bool wanted(const std::string& place) const {
    return on_the_way(place, base, true) || on_the_way(place, base_place, false);
  }
  void gather() {
    files.clear();
    for (const auto& [place, f] : folders) files.insert(f.files.begin(), f.files.end());
  }
  void put(const std::string& place, Folder folder) {
    bytes += bytes_of(place, folder);
    auto [it, made] = folders.try_emplace(place);
    if (!made) bytes -= bytes_of(place, it->second);
    it->second = std::move(folder);
  }
  void clear() {
    folders.clear();
    bytes = 0;
  }
  // Drops `folder` and everything below it.
  void drop(const std::string& folder) {
    if (folder == ".") {
      clear();
      return;
    }
    auto it = folders.lower_bound(folder);
    while (it != folders.end() && at_or_below(it->first, folder)) {
      bytes -= bytes_of(it->first, it->second);
      it = folders.erase(it);
    }
  }
};

namespace {

bool stamp_of(int root, const std::string& place, Survey::Folder& out) {
  struct stat st {};
  if (::fstatat(root, at(place), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  out.type = st.st_mode & S_IFMT;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.modified = st.st_mtim;
  out.changed = st.st_ctim;
  return true;
}

bool same_stamp(const Survey::Folder& a, const Survey::Folder& b) {
  return a.type == b.type && a.device == b.device && a.inode == b.inode &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

// Walks `place` (a folder of the survey, relative to the root) into `survey`: the folders below it
// that it wants and the covered files named in them. With `keep`, a folder below `place` that the
// survey knows under the same identity is not entered: its own stamps tell about it. False when
// the survey's records grew past kMaxSurveyBytes.
bool walk_into(const WorkspaceOnDisk& disk, const std::string& place,
               const CoveredFiles::Covered& covered, bool keep, Survey& survey) {
  const platform::BeneathRoot& root = disk.root();
  const platform::Resolution r = platform::resolve_beneath(root, place, {.follow_final = false});
  if (!r.ok() || !r.path.exists || !r.path.dir) return true;
  platform::WalkOptions options = platform::WalkOptions::no_ignore();
  options.threads = 1;
  size_t bytes = survey.bytes;
  bool fits = true;
  const struct timespec listed = survey_time();
  std::map<std::string, Survey::Folder, PlaceLess> found;
  platform::walk(
      platform::WalkStart{root.path() / fs::path(place), r.path.dir, r.path.name}, options,
      [&](const platform::WalkEntry& entry) {
        if (bytes > CoveredFiles::kMaxSurveyBytes) {
          fits = false;
          return platform::WalkAction::kStop;
        }
        const std::string relative = joined(place, entry.relative);
        const std::string parent =
            entry.depth == 0 ? std::string()
            : entry.depth == 1
                ? place
                : joined(place,
                         std::string_view(entry.relative).substr(0, entry.relative.rfind('/')));
        if (entry.kind == platform::EntryKind::kDirectory || entry.depth == 0) {
          if (entry.depth > 0 && !survey.wanted(relative)) return platform::WalkAction::kSkip;
          struct stat st {};
          const bool known = entry.name.empty() ? ::fstat(entry.dir->get(), &st) == 0
                                                : ::fstatat(entry.dir->get(), entry.name.c_str(),
                                                            &st, AT_SYMLINK_NOFOLLOW) == 0;
          if (!known) return platform::WalkAction::kSkip;
          if (S_ISDIR(st.st_mode) || entry.depth == 0) {
            if (keep && entry.depth > 0) {
              auto old = survey.folders.find(relative);
              if (old != survey.folders.end() && old->second.device == st.st_dev &&
                  old->second.inode == st.st_ino && old->second.type == (st.st_mode & S_IFMT)) {
                return platform::WalkAction::kSkip;
              }
            }
            Survey::Folder& f = found[relative];
            bytes += Survey::kFolderBytes + relative.size();
            f.type = st.st_mode & S_IFMT;
            f.device = st.st_dev;
            f.inode = st.st_ino;
            f.modified = st.st_mtim;
            f.changed = st.st_ctim;
            f.racy = not_before(st.st_mtim, listed) || not_before(st.st_ctim, listed);
            // A base that is a file is its own entry.
            if (S_ISREG(st.st_mode) && covered(relative)) {
              f.files.emplace_back(st.st_dev, st.st_ino);
              bytes += Survey::kFileBytes;
            }
          }
          return platform::WalkAction::kContinue;
        }
        if (entry.kind != platform::EntryKind::kFile || !covered(relative)) {
          return platform::WalkAction::kContinue;
        }
        struct stat st {};
        if (::fstatat(entry.dir->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
          auto p = found.find(parent);
          if (p != found.end()) {
            p->second.files.emplace_back(st.st_dev, st.st_ino);
            bytes += Survey::kFileBytes;
          }
        }
        return platform::WalkAction::kContinue;
      });
  if (!fits) return false;
  // What was walked replaces what the survey held there; folders kept stay as they were.
  for (auto& [relative, folder] : found) {
    // The folder listed again keeps the subfolders passed over; one entered anew replaces all
    // that the survey held below it.
    if (!(keep && relative == place)) survey.drop(relative);
    survey.put(relative, std::move(folder));
  }
  return survey.bytes <= CoveredFiles::kMaxSurveyBytes;
}

// A full survey of the folders that lead to `base` (as written) and to `base_place` (where it
// leads), and of all below them, from the root.
std::shared_ptr<Survey> full_survey(const WorkspaceOnDisk& disk, const std::string& base,
                                    const std::string& base_place,
                                    const CoveredFiles::Covered& covered) {
  auto out = std::make_shared<Survey>();
  out->base = base;
  out->base_place = base_place;
  if (!walk_into(disk, ".", covered, false, *out)) {
    out->clear();
    out->too_large = true;
  }
  out->gather();
  return out;
}

// Whether a name of the regular file `id` that `covered` accepts is in `place` (a folder,
// relative to the root) or, for the folders below it that `known` does not hold and `shape`
// wants, below it. Names are matched by the inode the listing gives, and only those are looked
// at. Each entry listed takes one of `budget`; none left, the look ends.
bool named_in(const WorkspaceOnDisk& disk, const std::string& place, const FileId& id,
              const CoveredFiles::Covered& covered, const Survey& shape, const Survey* known,
              size_t& budget) {
  const platform::Resolution r =
      platform::resolve_beneath(disk.root(), place, {.follow_final = false});
  if (!r.ok() || !r.path.exists || !r.path.dir) return false;
  if (S_ISREG(r.path.mode)) {
    // A base that is a file, replaced since.
    struct stat st {};
    return ::fstatat(r.path.dir->get(), r.path.name.empty() ? "." : r.path.name.c_str(), &st,
                     AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && st.st_dev == id.first && st.st_ino == id.second && covered(place);
  }
  if (!S_ISDIR(r.path.mode)) return false;
  platform::UniqueFd fd;
  if (platform::open_beneath(r.path, O_RDONLY | O_DIRECTORY, fd) != 0) return false;
  std::vector<std::string> below;
  bool found = false;
  const int listed = platform::list_folder(fd.get(), [&](const platform::FolderEntry& d) {
    const std::string_view name = d.name;
    if (budget == 0) return false;
    --budget;
    const bool maybe_dir = d.type == DT_DIR || d.type == DT_UNKNOWN;
    if (d.inode != id.second && !maybe_dir) return true;
    struct stat st {};
    if (::fstatat(fd.get(), name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    const std::string relative = joined(place, name);
    if (S_ISREG(st.st_mode) && st.st_dev == id.first && st.st_ino == id.second &&
        covered(relative)) {
      found = true;
      return false;
    }
    if (!S_ISDIR(st.st_mode) || !shape.wanted(relative)) return true;
    // A folder the survey knows under the same identity has stamps of its own.
    bool kept = false;
    if (known != nullptr) {
      auto old = known->folders.find(relative);
      kept = old != known->folders.end() && old->second.inode == st.st_ino &&
             old->second.device == st.st_dev;
    }
    if (!kept) below.push_back(relative);
    return true;
  });
  if (listed != 0) return false;
  if (found) return true;
  for (const std::string& folder : below) {
    if (named_in(disk, folder, id, covered, shape, nullptr, budget)) return true;
  }
  return false;
}

// Whether the regular file `id` has a name the rule covers that `last` does not know of: looked
// for in the folders whose stamps changed since and in the folders new below them. Nothing is
// kept: the refreshes do that. Nothing when more changed than one question lists.
std::optional<bool> named_since(const WorkspaceOnDisk& disk, const Survey& last, const FileId& id,
                                const CoveredFiles::Covered& covered) {
  const int root = disk.root().fd()->get();
  size_t budget = CoveredFiles::kMaxLookupEntries;
  std::string gone;
  for (const auto& [place, folder] : last.folders) {
    if (!gone.empty() && at_or_below(place, gone)) continue;
    Survey::Folder now;
    if (!stamp_of(root, place, now) || now.type != folder.type || now.device != folder.device ||
        now.inode != folder.inode) {
      gone = place;
      if (named_in(disk, place, id, covered, last, nullptr, budget)) return true;
    } else if (folder.racy || !same_stamp(now, folder)) {
      if (named_in(disk, place, id, covered, last, &last, budget)) return true;
    }
    if (budget == 0) return std::nullopt;
  }
  return false;
}

// The survey brought up to date: each folder's stamps compared, a folder that changed listed
// again (its new subfolders walked whole, those it no longer has dropped). Null when nothing
// changed.
std::shared_ptr<Survey> refreshed(const WorkspaceOnDisk& disk, const Survey& last,
                                  const CoveredFiles::Covered& covered) {
  const int root = disk.root().fd()->get();
  std::vector<std::string> changed;
  std::vector<std::string> gone;
  for (const auto& [place, folder] : last.folders) {
    // Below a folder that is gone, a new walk decides.
    if (!gone.empty() && at_or_below(place, gone.back())) continue;
    Survey::Folder now;
    if (!stamp_of(root, place, now) || now.type != folder.type || now.device != folder.device ||
        now.inode != folder.inode) {
      gone.push_back(place);
    } else if (folder.racy || !same_stamp(now, folder)) {
      changed.push_back(place);
    }
  }
  if (changed.empty() && gone.empty()) return nullptr;
  auto out = std::make_shared<Survey>(last);
  bool fits = true;
  for (const std::string& place : gone) {
    out->drop(place);
    fits = fits && walk_into(disk, place, covered, false, *out);
  }
  for (const std::string& place : changed) {
    // Its subfolders that are no longer there go; the walk keeps those still there.
    const std::string below = place == "." ? std::string() : place + "/";
    for (auto it = out->folders.upper_bound(place); it != out->folders.end();) {
      if (!at_or_below(it->first, place)) break;
      const bool direct = it->first.find('/', below.size()) == std::string::npos;
      struct stat st {};
      if (direct && (::fstatat(root, at(it->first), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                     st.st_ino != it->second.inode || st.st_dev != it->second.device)) {
        const std::string dropped = it->first;
        out->drop(dropped);
        it = out->folders.upper_bound(dropped);
        continue;
      }
      ++it;
    }
    fits = fits && walk_into(disk, place, covered, true, *out);
  }
  if (!fits) {
    out->clear();
    out->too_large = true;
  }
  out->gather();
  return out;
}

}  // namespace

struct CoveredFiles::State {
  struct Entry {
    std::shared_ptr<const Survey> survey;
    // Every name made before this time at or below the base is in the survey.
    struct timespec made {};
    platform::Clock::time_point checked;  // when the survey was last found current
    platform::Clock::time_point asked;    // when a question last came
    // The folder it is made in, by its identity: the handle itself is the asking question's, so
    // that nothing kept here holds a descriptor while no question is asked.
    dev_t device = 0;
    ino_t inode = 0;
    std::string base;
    Covered covered;
    bool refreshing = false;
    bool warned = false;
  };

  // The folders one rule's surveys are kept for at once: a workspace whose path is given to
  // another folder in turn keeps a survey of each, and one asked about no more is dropped once
  // others came after it.
  static constexpr size_t kFoldersPerKey = 4;

  // Tells this state from every other one of the process, also one made later at its address.
  const uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  std::mutex mu;
  std::condition_variable changed;
  size_t running = 0;
  // By key, then by folder. Shared with the questions and refreshes that work on one: dropped
  // here, an entry lives on until they are done.
  std::map<std::string, std::vector<std::shared_ptr<Entry>>, std::less<>> entries;

  // The entry of `key` for the folder `disk` holds, made when there is none. Under the lock.
  std::shared_ptr<Entry> entry_for(const std::string& key, const WorkspaceOnDisk& disk) {
    std::vector<std::shared_ptr<Entry>>& kept = entries[key];
    for (const std::shared_ptr<Entry>& e : kept) {
      if (e->device == disk.device() && e->inode == disk.inode()) return e;
    }
    if (kept.size() >= kFoldersPerKey) {
      auto oldest = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a->asked < b->asked;
      });
      kept.erase(oldest);
    }
    auto made = std::make_shared<Entry>();
    made->device = disk.device();
    made->inode = disk.inode();
    kept.push_back(made);
    return made;
  }

  static inline std::atomic<uint64_t> next_id{1};

  explicit State(std::shared_ptr<const platform::Clock> c) : clock(std::move(c)) {}
  const std::shared_ptr<const platform::Clock> clock;

  // A survey brought up to date, or made.
  struct Made {
    std::shared_ptr<const Survey> survey;  // null when the last one is still current
    struct timespec made {};
    platform::Clock::time_point checked;
  };

  // Runs without the lock. `last` null: a first survey.
  static Made bring_up_to_date(const platform::Clock& clock, const WorkspaceOnDisk& disk,
                               const std::string& base, const Survey* last,
                               const Covered& covered) {
    Made out;
    out.made = survey_time();
    // Where the base leads is looked up again: a base that is a link may have been pointed
    // elsewhere. One that is not there may still have names beside it that read as lying below
    // it.
    const std::optional<FileOnDisk> located = disk.locate(base);
    const std::string place = located ? located->relative : base;
    if (last == nullptr || place != last->base_place || last->too_large) {
      out.survey = full_survey(disk, base, place, covered);
    } else {
      out.survey = refreshed(disk, *last, covered);
    }
    out.checked = clock.current();
    return out;
  }

  // Puts what was made in place unless something newer is there already. Under the lock.
  void install(Entry& e, const Made& made) {
    if (made.checked < e.checked) return;
    if (made.survey != nullptr) e.survey = made.survey;
    e.made = made.made;
    e.checked = made.checked;
    if (e.survey != nullptr && e.survey->too_large && !e.warned) {
      e.warned = true;
      KLOG_WARN(kTarget) << "The folder '" << e.base
                         << "' is too large to survey for the other names of the files a rule "
                            "covers (its records would pass "
                         << (kMaxSurveyBytes >> 20)
                         << " MiB): a file there with more than one name is taken to be covered";
    }
  }
};

CoveredFiles::CoveredFiles(std::shared_ptr<const platform::Clock> clock)
    : state_(std::make_shared<State>(std::move(clock))) {}

void CoveredFiles::wait_for_refreshes() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->running == 0; });
}

namespace {

// A survey a thread took from a state, answered from without the state's lock until `until`.
struct Taken {
  uint64_t state = 0;
  std::string key;
  dev_t device = 0;
  ino_t inode = 0;
  std::shared_ptr<const Survey> survey;
  struct timespec made {};
  platform::Clock::time_point until;
};

// Few: a walk asks about one rule or two, and what is held here stays alive until replaced.
constexpr size_t kTakenPerThread = 4;

struct TakenSurveys {
  std::array<Taken, kTakenPerThread> taken;
  size_t next = 0;

  Taken* find(uint64_t state, const std::string& key, const WorkspaceOnDisk& disk) {
    for (Taken& t : taken) {
      if (t.state == state && t.device == disk.device() && t.inode == disk.inode() &&
          t.key == key) {
        return &t;
      }
    }
    return nullptr;
  }
  Taken& slot(uint64_t state, const std::string& key, const WorkspaceOnDisk& disk) {
    if (Taken* t = find(state, key, disk)) return *t;
    Taken& t = taken[next++ % taken.size()];
    t.state = state;
    t.key = key;
    t.device = disk.device();
    t.inode = disk.inode();
    return t;
  }
};

thread_local TakenSurveys taken_surveys;

// The answer a survey gives about `id` by itself: true or false, or nothing when the file may
// have been given a covered name since the survey was made.
std::optional<bool> survey_says(const Survey& survey, const struct timespec& made, const FileId& id,
                                const platform::FileIdentity& file, bool unknown) {
  if (survey.too_large) return file.links != 1;
  if (survey.files.count(id) > 0) return true;
  if (!unknown && !not_before(file.changed, made)) return false;
  return std::nullopt;
}

}  // namespace

bool CoveredFiles::holds(const WorkspaceOnDisk& disk, const std::string& key, std::string_view base,
                         const platform::FileIdentity& file,
                         const std::function<Covered()>& covered) {
  if (disk.root().error() != 0) return false;
  const FileId id{file.device, file.inode};
  // A change time not given (zero) could be any.
  const bool unknown = file.changed.tv_sec == 0 && file.changed.tv_nsec == 0;
  if (Taken* t = taken_surveys.find(state_->id, key, disk);
      t != nullptr && t->survey != nullptr && state_->clock->current() < t->until) {
    if (const std::optional<bool> said = survey_says(*t->survey, t->made, id, file, unknown)) {
      return *said;
    }
  }
  std::shared_ptr<const Survey> survey;  // set only when the file is to be looked for now
  std::shared_ptr<State::Entry> entry;
  Covered test;
  std::string base_text;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    entry = state_->entry_for(key, disk);
    State::Entry& e = *entry;
    e.asked = state_->clock->current();
    if (e.survey == nullptr && !e.refreshing) {
      // The first question waits for the first survey: there is nothing to answer from yet.
      // Questions asked meanwhile wait for the same one.
      e.base = std::string(base);
      e.covered = covered();
      e.refreshing = true;
      const Covered first = e.covered;
      lock.unlock();
      const State::Made first_made =
          State::bring_up_to_date(*state_->clock, disk, std::string(base), nullptr, first);
      lock.lock();
      state_->install(e, first_made);
      e.refreshing = false;
      state_->changed.notify_all();
    }
    state_->changed.wait(lock, [&] { return e.survey != nullptr; });
    // A base too large to survey is tried again far less often: until then its files are judged
    // by their link counts.
    const auto recheck = e.survey->too_large
                             ? std::chrono::duration_cast<platform::Clock::duration>(kRetryTooLarge)
                             : std::chrono::duration_cast<platform::Clock::duration>(kRecheckAfter);
    if (!e.refreshing && state_->clock->current() - e.checked >= recheck) {
      // Brought up to date off this thread; this question is answered from what is known.
      if (std::shared_ptr<const WorkspaceOnDisk> kept = disk.kept()) {
        e.refreshing = true;
        ++state_->running;
        platform::spawn_blocking([state = state_, entry, disk = std::move(kept), base = e.base,
                                  test = e.covered, last = e.survey] {
          const State::Made m =
              State::bring_up_to_date(*state->clock, *disk, base, last.get(), test);
          std::lock_guard<std::mutex> done(state->mu);
          state->install(*entry, m);
          entry->refreshing = false;
          --state->running;
          state->changed.notify_all();
        });
      }
    }
    Taken& t = taken_surveys.slot(state_->id, key, disk);
    t.survey = e.survey;
    t.made = e.made;
    t.until = e.checked + recheck;
    if (const std::optional<bool> said = survey_says(*e.survey, e.made, id, file, unknown)) {
      return *said;
    }
    survey = e.survey;
    test = e.covered;
    base_text = e.base;
  }
  // A name given to the file since the survey was made is in a folder that changed since: those
  // are looked at now. Where the base leads now: pointed elsewhere, it is surveyed anew.
  const std::optional<FileOnDisk> located = disk.locate(base_text);
  if ((located ? located->relative : base_text) == survey->base_place) {
    // More changed than one question lists: a file with more than one name is taken to be
    // covered until a refresh has caught up.
    return named_since(disk, *survey, id, test).value_or(file.links != 1);
  }
  const State::Made now =
      State::bring_up_to_date(*state_->clock, disk, base_text, survey.get(), test);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->install(*entry, now);
  }
  if (now.survey == nullptr) return false;
  return now.survey->too_large ? file.links != 1 : now.survey->files.count(id) > 0;
}

}  // namespace kelvra::core::permissions::internal
