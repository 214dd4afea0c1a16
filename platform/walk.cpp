#include "platform/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/glob.hpp"
#include "platform/ignore.hpp"
#include "platform/listing.hpp"
#include "platform/os_error.hpp"

namespace kelvra::platform {
namespace {

// The ignore rules every directory of one git repository shares.
struct Repo {
  size_t depth = 0;  // components of the repository's top directory
  IgnoreRules exclude;
  IgnoreRules global;
};

// The rules of one directory that holds ignore files; directories without any share their
// parent's node.
struct Node {
  std::shared_ptr<const Node> parent;
  size_t depth = 0;  // components of this directory's absolute path
  IgnoreRules dot_ignore;
  IgnoreRules gitignore;
  std::shared_ptr<const Repo> repo;  // the repository the gitignore belongs to
};

struct RawEntry {
  std::string name;
  EntryKind kind;
};

// A directory as read: its open handle, its entries in the order the system listed them, and
// the rules that judge them.
struct Listing {
  SharedFd self;
  std::vector<RawEntry> entries;
  std::shared_ptr<const Node> node;
  std::shared_ptr<const Repo> repo;
};

struct Job {
  SharedFd parent;             // the folder holding this one
  std::string name;            // this folder's name in it ("." for the start itself)
  std::filesystem::path path;  // as reported
  std::string absolute;        // normalised absolute path, for the ignore rules
  std::string relative;
  size_t depth = 0;
  std::shared_ptr<const Node> node;
  std::shared_ptr<const Repo> repo;
  std::shared_ptr<const std::vector<uint32_t>> position;  // the listing indices down to it
  // Set for a part of a directory already read: its entries from `begin` to `end` are still to
  // be visited.
  std::shared_ptr<const Listing> listing;
  size_t begin = 0;
  size_t end = 0;
};

// Entries of one directory visited by one thread at a time, when several walk: a huge
// directory is shared out in parts of this size.
constexpr size_t kPart = 256;

bool is_dir_kind(EntryKind k) { return k == EntryKind::kDirectory; }

EntryKind kind_of(mode_t mode) {
  return S_ISDIR(mode)   ? EntryKind::kDirectory
         : S_ISREG(mode) ? EntryKind::kFile
         : S_ISLNK(mode) ? EntryKind::kSymlink
                         : EntryKind::kOther;
}

// The rules of the ignore file `name` in the open folder `dir` (shown as `folder`/`name`), read
// without following a link.
IgnoreRules load_at(int dir, const char* name, const std::filesystem::path& folder) {
  return IgnoreRules::load_at(dir, name, folder / name);
}

// The exclude file of a repository whose ".git" folder sits in the open folder `dir`.
IgnoreRules load_exclude_at(int dir, const std::filesystem::path& folder) {
  UniqueFd git(::openat(dir, ".git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!git) return {};
  UniqueFd info(::openat(git.get(), "info", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!info) return {};
  return load_at(info.get(), "exclude", folder / ".git" / "info");
}

std::filesystem::path git_common_dir(const std::filesystem::path& dir) {
  std::filesystem::path dot_git = dir / ".git";
  std::error_code ec;
  if (std::filesystem::is_directory(dot_git, ec)) return dot_git;
  // A worktree or submodule: ".git" is a file "gitdir: <path>", and a worktree's git directory
  // names the shared one in its "commondir" file.
  FILE* f = std::fopen(dot_git.c_str(), "r");
  if (f == nullptr) return dot_git;
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  std::string_view text(buf, n);
  if (text.rfind("gitdir:", 0) != 0) return dot_git;
  text.remove_prefix(7);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::filesystem::path git_dir(text);
  if (git_dir.is_relative()) git_dir = dir / git_dir;
  FILE* c = std::fopen((git_dir / "commondir").c_str(), "r");
  if (c == nullptr) return git_dir;
  n = std::fread(buf, 1, sizeof(buf) - 1, c);
  std::fclose(c);
  std::string_view common(buf, n);
  while (!common.empty() && (common.back() == '\n' || common.back() == '\r'))
    common.remove_suffix(1);
  std::filesystem::path common_dir(common);
  if (common_dir.is_relative()) common_dir = git_dir / common_dir;
  return common_dir;
}

class Walker {
 public:
  Walker(const WalkOptions& options, const WalkVisitor& visit, const WalkErrorSink& on_error,
         const CancellationToken& cancel)
      : options_(options), visit_(visit), on_error_(on_error), cancel_(cancel) {}

  void run(const WalkStart& start) {
    const std::filesystem::path& root = start.path;
    SharedFd parent = start.dir;
    // The start's own name, "." for the folder held itself. (Assigned from a one-character string
    // rather than a literal, which trips a false -Wrestrict in GCC 12.)
    const std::string self(1, '.');
    std::string name = start.name.empty() ? self : start.name;
    struct stat st {};
    int rc = 0;
    if (parent) {
      rc = ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    } else {
      int fd = ::open(root.c_str(), O_PATH | O_CLOEXEC);
      if (fd >= 0) {
        parent = std::make_shared<const UniqueFd>(fd);
        name = self;
        rc = ::fstat(fd, &st);
      } else {
        rc = -1;
      }
    }
    if (rc != 0) {
      int err = errno;
      report(Error(fmt::format("Failed to read {}: {}", root.string(), os_error_text(err))));
      return;
    }
    WalkEntry top;
    top.path = root;
    top.kind = S_ISDIR(st.st_mode)   ? EntryKind::kDirectory
               : S_ISREG(st.st_mode) ? EntryKind::kFile
                                     : EntryKind::kOther;
    top.depth = 0;
    top.dir = start.dir;
    top.name = start.name;
    WalkAction action = call_visitor(top);
    if (action != WalkAction::kContinue || top.kind != EntryKind::kDirectory) return;

    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(root, ec).lexically_normal();
    std::string abs = absolute.string();
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();

    Job job;
    job.parent = std::move(parent);
    job.name = std::move(name);
    job.path = root;
    job.absolute = abs;
    job.depth = 0;
    job.position = std::make_shared<const std::vector<uint32_t>>();
    setup_parents(abs, job);
    stack_.push_back(std::move(job));

    threads_ = options_.threads;
    if (threads_ == 0) threads_ = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    share_parts_ = threads_ > 1;
    work();
    // Helpers are only started by a worker that is still active, so none can be added now.
    for (auto& t : helpers_) t.join();
  }

 private:
  bool git_rules_wanted() const {
    return options_.git_ignore || options_.git_exclude || options_.git_global;
  }

  // The repository whose top is `dir`; `dir_fd`, when given, is that folder open, through which
  // its ".git" folder is read.
  std::shared_ptr<const Repo> make_repo(const std::string& dir, int dir_fd = -1) {
    auto repo = std::make_shared<Repo>();
    repo->depth = split_path_components(dir).size();
    if (options_.git_exclude) {
      struct stat st {};
      if (dir_fd >= 0 && ::fstatat(dir_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode)) {
        repo->exclude = load_exclude_at(dir_fd, dir);
      } else {
        repo->exclude = IgnoreRules::load(git_common_dir(dir) / "info" / "exclude");
      }
    }
    if (options_.git_global) {
      std::optional<std::filesystem::path> file = options_.global_excludes_file;
      if (!file) {
        std::call_once(global_once_, [this] { global_file_ = global_git_excludes_file(); });
        file = global_file_;
      }
      if (file) repo->global = IgnoreRules::load(*file, /*follow_link=*/true);
    }
    return repo;
  }

  // The ignore file `name` of the open folder `dir` (at `folder`), when the walk's owner lets
  // it be read.
  IgnoreRules load_in(int dir, const std::string& name, const std::string& folder) {
    if (options_.may_read_ignore_file &&
        !options_.may_read_ignore_file(std::filesystem::path(folder) / name, dir, name)) {
      return {};
    }
    return load_at(dir, name.c_str(), folder);
  }

  // The same for a folder above the root, read by its path (`prefix` empty for "/"); only one
  // that is there is asked about.
  IgnoreRules load_named(const std::string& prefix, const std::string& name) {
    std::filesystem::path file = prefix + "/" + name;
    if (options_.may_read_ignore_file) {
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0) return {};
      if (!options_.may_read_ignore_file(file, -1, name)) return {};
    }
    return IgnoreRules::load(file);
  }

  // The rules of the directories above the root (and of the root's repository).
  void setup_parents(const std::string& abs, Job& job) {
    std::vector<std::string_view> comps = split_path_components(abs);
    std::vector<std::string> dirs;  // "/" , "/a", "/a/b", ... up to the root
    std::string cur;
    dirs.push_back("/");
    for (std::string_view c : comps) {
      cur += "/";
      cur += c;
      dirs.push_back(cur);
    }
    // The repository: the nearest directory at or above the root holding ".git".
    // One at the root itself is found again when the root's entries are read.
    std::optional<size_t> repo_index;
    if (git_rules_wanted()) {
      for (size_t i = dirs.size(); i-- > 0;) {
        struct stat st {};
        std::string probe = dirs[i] == "/" ? "/.git" : dirs[i] + "/.git";
        if (::lstat(probe.c_str(), &st) == 0) {
          if (i + 1 < dirs.size()) repo_index = i;
          break;
        }
      }
    }
    std::shared_ptr<const Repo> repo;
    if (repo_index) repo = make_repo(dirs[*repo_index]);
    std::shared_ptr<const Node> node;
    // The root's own ignore files are read when its directory is, below.
    for (size_t i = 0; i + 1 < dirs.size(); ++i) {
      if (!options_.parents) break;
      const std::string& d = dirs[i];
      std::string prefix = d == "/" ? "" : d;
      IgnoreRules dot = options_.dot_ignore ? load_named(prefix, ".ignore") : IgnoreRules();
      IgnoreRules git;
      bool in_repo = repo_index && i >= *repo_index;
      if (in_repo && options_.git_ignore) git = load_named(prefix, ".gitignore");
      if (dot.empty() && git.empty()) continue;
      auto n = std::make_shared<Node>();
      n->parent = node;
      n->depth = split_path_components(d).size();
      n->dot_ignore = std::move(dot);
      n->gitignore = std::move(git);
      n->repo = in_repo ? repo : nullptr;
      node = std::move(n);
    }
    job.repo = repo;
    job.node = std::move(node);
  }

  IgnoreMatch judge(std::span<const std::string_view> full, bool is_dir, const Node* node,
                    const Repo* repo) const {
    IgnoreMatch dot = IgnoreMatch::kNone;
    IgnoreMatch git = IgnoreMatch::kNone;
    for (const Node* n = node; n != nullptr; n = n->parent.get()) {
      if (n->depth >= full.size()) continue;
      std::span<const std::string_view> rel(full.begin() + static_cast<ptrdiff_t>(n->depth),
                                            full.end());
      if (dot == IgnoreMatch::kNone && !n->dot_ignore.empty()) {
        dot = n->dot_ignore.match(rel, is_dir);
        if (dot != IgnoreMatch::kNone) return dot;
      }
      if (git == IgnoreMatch::kNone && repo != nullptr && n->repo.get() == repo &&
          !n->gitignore.empty()) {
        git = n->gitignore.match(rel, is_dir);
      }
    }
    if (git != IgnoreMatch::kNone) return git;
    if (repo != nullptr && repo->depth < full.size()) {
      std::span<const std::string_view> rel(full.begin() + static_cast<ptrdiff_t>(repo->depth),
                                            full.end());
      IgnoreMatch m = repo->exclude.match(rel, is_dir);
      if (m != IgnoreMatch::kNone) return m;
      return repo->global.match(rel, is_dir);
    }
    return IgnoreMatch::kNone;
  }

  void process(Job& job, std::vector<Job>& children) {
    std::shared_ptr<const Listing> listing = job.listing;
    size_t begin = job.begin;
    size_t end = job.end;
    if (!listing) {
      listing = list(job);
      if (!listing) return;
      begin = 0;
      end = listing->entries.size();
      // The rest of a huge directory for other threads; with one thread, in order here.
      if (share_parts_) {
        for (size_t from = kPart; from < end; from += kPart) {
          Job part = job;
          part.listing = listing;
          part.begin = from;
          part.end = std::min(end, from + kPart);
          children.push_back(std::move(part));
        }
        end = std::min(end, kPart);
      }
    }
    visit_part(job, *listing, begin, end, children);
  }

  // Reads the directory of `job`; null when it cannot be read.
  std::shared_ptr<const Listing> list(const Job& job) {
    // Opened through the folder that listed it, never through a link: a folder swapped for a
    // link since it was listed is not read.
    const int self_fd = ::openat(job.parent->get(), job.name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    auto listing = std::make_shared<Listing>();
    std::vector<RawEntry>& entries = listing->entries;
    bool has_dot_ignore = false, has_gitignore = false, has_git = false;
    const int err = self_fd < 0 ? errno : list_folder(self_fd, [&](const FolderEntry& d) {
      const std::string_view name = d.name;
      EntryKind kind = EntryKind::kOther;
      switch (d.type) {
        case DT_DIR:
          kind = EntryKind::kDirectory;
          break;
        case DT_REG:
          kind = EntryKind::kFile;
          break;
        case DT_LNK:
          kind = EntryKind::kSymlink;
          break;
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(self_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            kind = kind_of(st.st_mode);
          break;
        }
        default:
          break;
      }
      if (name == ".ignore" && kind != EntryKind::kDirectory) has_dot_ignore = true;
      if (name == ".gitignore" && kind != EntryKind::kDirectory) has_gitignore = true;
      if (name == ".git") has_git = true;
      entries.push_back({std::string(name), kind});
      return true;
    });
    if (err != 0) {
      if (self_fd >= 0) ::close(self_fd);
      report(Error(
          fmt::format("Failed to read directory {}: {}", job.path.string(), os_error_text(err))));
      return nullptr;
    }
    listing->self = std::make_shared<const UniqueFd>(self_fd);

    std::shared_ptr<const Node> node = job.node;
    std::shared_ptr<const Repo> repo = job.repo;
    if (has_git && git_rules_wanted()) repo = make_repo(job.absolute, self_fd);
    bool git_here = has_gitignore && repo != nullptr && options_.git_ignore;
    bool dot_here = has_dot_ignore && options_.dot_ignore;
    if (git_here || dot_here) {
      auto n = std::make_shared<Node>();
      n->parent = node;
      n->depth = split_path_components(job.absolute).size();
      if (dot_here) n->dot_ignore = load_in(self_fd, ".ignore", job.absolute);
      if (git_here) n->gitignore = load_in(self_fd, ".gitignore", job.absolute);
      n->repo = repo;
      node = std::move(n);
    }
    listing->node = std::move(node);
    listing->repo = std::move(repo);
    return listing;
  }

  // Visits the entries of `listing` from `begin` to `end`, adding the directories to enter to
  // `children`.
  void visit_part(const Job& job, const Listing& listing, size_t begin, size_t end,
                  std::vector<Job>& children) {
    const SharedFd& self = listing.self;
    const std::shared_ptr<const Node>& node = listing.node;
    const std::shared_ptr<const Repo>& repo = listing.repo;
    std::vector<std::string_view> full = split_path_components(job.absolute);
    full.emplace_back();
    for (size_t index = begin; index < end; ++index) {
      const RawEntry& e = listing.entries[index];
      if (stop_.load(std::memory_order_relaxed)) return;
      if (!options_.hidden && e.name.front() == '.') continue;
      if (options_.skip_git_dir && e.name == ".git") continue;
      if (node != nullptr || repo != nullptr) {
        full.back() = e.name;
        if (judge(full, is_dir_kind(e.kind), node.get(), repo.get()) == IgnoreMatch::kIgnore) {
          continue;
        }
      }
      WalkEntry out;
      out.path = job.path / e.name;
      out.relative = job.relative.empty() ? e.name : job.relative + "/" + e.name;
      out.kind = e.kind;
      out.depth = job.depth + 1;
      out.dir = self;
      out.name = e.name;
      out.position.folder = job.position;
      out.position.index = static_cast<uint32_t>(index);
      WalkAction action = call_visitor(out);
      if (action == WalkAction::kStop) return;
      if (action == WalkAction::kContinue && e.kind == EntryKind::kDirectory) {
        Job child;
        child.parent = self;
        child.name = e.name;
        child.path = std::move(out.path);
        child.absolute = job.absolute == "/" ? "/" + e.name : job.absolute + "/" + e.name;
        child.relative = std::move(out.relative);
        child.depth = out.depth;
        child.node = node;
        child.repo = repo;
        auto position = std::make_shared<std::vector<uint32_t>>();
        position->reserve(job.position->size() + 1);
        *position = *job.position;
        position->push_back(static_cast<uint32_t>(index));
        child.position = std::move(position);
        children.push_back(std::move(child));
      }
    }
  }

  void work() {
    std::vector<Job> children;
    while (true) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_.load() || !stack_.empty() || active_ == 0; });
        if (stop_.load() || stack_.empty()) {
          cv_.notify_all();
          return;
        }
        job = std::move(stack_.back());
        stack_.pop_back();
        ++active_;
      }
      if (cancel_.is_cancelled()) stop_.store(true);
      if (!stop_.load(std::memory_order_relaxed)) process(job, children);
      {
        std::lock_guard<std::mutex> lock(mu_);
        --active_;
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
          stack_.push_back(std::move(*it));
        }
        children.clear();
        // More directories waiting than threads reading: one more helper, up to the limit. A
        // small walk thus never starts a thread.
        if (stack_.size() > 1 && helpers_.size() + 1 < threads_ && !stop_.load()) {
          try {
            helpers_.emplace_back([this] { work(); });
          } catch (const std::system_error&) {
            threads_ = helpers_.size() + 1;  // fewer threads is slower, not wrong
          }
        }
      }
      cv_.notify_all();
    }
  }

  WalkAction call_visitor(const WalkEntry& entry) {
    WalkAction action = WalkAction::kStop;
    try {
      action = visit_(entry);
    } catch (const std::exception& e) {
      report(Error(fmt::format("Walk stopped by its visitor: {}", e.what())));
    } catch (...) {
      report(Error("Walk stopped by its visitor"));
    }
    if (action == WalkAction::kStop) stop_.store(true);
    return action;
  }

  void report(const Error& error) {
    if (!on_error_) return;
    std::lock_guard<std::mutex> lock(error_mu_);
    try {
      on_error_(error);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
      // An error sink that throws loses its report, never the walk.
    }
  }

  const WalkOptions& options_;
  const WalkVisitor& visit_;
  const WalkErrorSink& on_error_;
  const CancellationToken& cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> stack_;
  size_t active_ = 0;
  std::atomic<bool> stop_{false};
  size_t threads_ = 1;
  bool share_parts_ = false;          // set before any thread starts
  std::vector<std::thread> helpers_;  // guarded by mu_
  std::mutex error_mu_;
  std::once_flag global_once_;
  std::optional<std::filesystem::path> global_file_;
};

}  // namespace

void walk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& visit,
          const WalkErrorSink& on_error, const CancellationToken& cancel) {
  walk(WalkStart{root, nullptr, ""}, options, visit, on_error, cancel);
}

void walk(const WalkStart& root, const WalkOptions& options, const WalkVisitor& visit,
          const WalkErrorSink& on_error, const CancellationToken& cancel) {
  Walker walker(options, visit, on_error, cancel);
  walker.run(root);
}

int open_walk_entry(const WalkEntry& entry, int flags, UniqueFd& out) {
  int fd = entry.dir ? ::openat(entry.dir->get(), entry.name.empty() ? "." : entry.name.c_str(),
                                flags | O_NOFOLLOW | O_CLOEXEC)
                     : ::open(entry.path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  out = UniqueFd(fd);
  return 0;
}

}  // namespace kelvra::platform
