#include "platform/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_openat2_disabled{false};  // for tests
std::atomic<bool> g_openat2_missing{false};   // the kernel said ENOSYS once

// Links followed in one resolution before it fails with ELOOP, as the kernel counts.
constexpr int kMaxLinks = 40;
// Folders made in one resolution; a folder that keeps vanishing after being made ends it.
constexpr int kMaxCreated = 4096;

// The names of a path: empty names and "." dropped.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('/', start), text.size());
    if (const std::string_view part = text.substr(start, end - start);
        !part.empty() && part != ".") {
      out.emplace_back(part);
    }
    start = end + 1;
  }
  return out;
}

// Opens the folder `path` (relative to `dir`) in one call of openat2 resolving as `resolve`
// says; -1 with errno set where the kernel refuses or lacks the call.
int openat2_folder(int dir, const char* path, uint64_t resolve) {
  if (g_openat2_disabled.load(std::memory_order_relaxed) ||
      g_openat2_missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = resolve;
  long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) g_openat2_missing.store(true, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

// Opens `relative` (folders only, no link, no escape) below `dir` in one call.
int openat2_beneath(int dir, const std::string& relative) {
  return openat2_folder(dir, relative.c_str(),
                        RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS);
}

// Whether `path` (without trailing separators) is written as a canonical path: absolute, with
// no empty name, "." or "..".
bool written_canonically(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  size_t start = 1;
  for (;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// Opens the folder `path` in one call that fails on any link on the way (ELOOP), magic links
// included.
int open_without_links(const std::string& path) {
  return openat2_folder(AT_FDCWD, path.c_str(), RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

int read_link_at(int dir, const std::string& name, std::string& out) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) >= sizeof buf) return ENAMETOOLONG;
  out.assign(buf, static_cast<size_t>(n));
  return 0;
}

// One folder of the walk, inside the root.
struct Level {
  SharedFd fd;
  std::string name;  // in its parent; for a level opened by openat2, several names joined by "/"
  bool several = false;
};

class Walk {
 public:
  Walk(const BeneathRoot& root, const BeneathOptions& options) : root_(root), options_(options) {}

  // Fills `out`; true when the walk must be repeated without openat2 (a ".." left a level
  // that openat2 opened in one go).
  bool run(std::string_view path, bool allow_openat2, Resolution& out) {
    // The root's own names matter only above it: asked for then.
    auto top = [this]() -> const std::vector<std::string>& { return root_.components(); };
    stack_.push_back({root_.fd(), "", false});
    // The names still to walk, the next one last.
    std::vector<std::string> todo = split(path);
    std::reverse(todo.begin(), todo.end());
    const bool absolute = !path.empty() && path.front() == '/';
    if (absolute) above_ = 0;
    enter_if_back();

    if (allow_openat2 && !absolute && todo.size() >= 2) {
      bool plain = true;
      std::string folders;
      // Every name but the last, in the path's order.
      for (size_t i = todo.size() - 1; i >= 1; --i) {
        if (todo[i] == "..") plain = false;
        if (i + 1 < todo.size()) folders += '/';
        folders += todo[i];
      }
      if (plain) {
        int fd = openat2_beneath(root_.fd()->get(), folders);
        if (fd >= 0) {
          stack_.push_back({std::make_shared<const UniqueFd>(fd), folders, true});
          todo.resize(1);
        }
      }
    }

    int links = 0;
    int created = 0;
    std::vector<std::string> presumed;
    while (!todo.empty()) {
      std::string c = std::move(todo.back());
      todo.pop_back();
      const bool last = todo.empty();
      if (above_) {
        if (c == "..") {
          if (*above_ > 0) --*above_;
          continue;
        }
        if (*above_ < top().size() && c == top()[*above_]) {
          ++*above_;
          enter_if_back();
          continue;
        }
        return fail(out, EXDEV);
      }
      if (c == "..") {
        if (!presumed.empty()) {
          if (options_.missing_dirs == MissingDirs::kPresume) return fail(out, ENOENT);
          presumed.pop_back();
          continue;
        }
        if (stack_.size() > 1) {
          if (stack_.back().several) return true;
          stack_.pop_back();
          continue;
        }
        if (!top().empty()) above_ = top().size() - 1;  // "/.." is "/"
        continue;
      }
      if (!presumed.empty()) {
        presumed.push_back(std::move(c));
        continue;
      }
      const int dir = stack_.back().fd->get();
      struct stat st {};
      if (::fstatat(dir, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err != ENOENT) return fail(out, err);
        if (last) {
          mark_final(out, c, false);
          out.path = entry(stack_.size() - 1, c, nullptr);
          return false;
        }
        switch (options_.missing_dirs) {
          case MissingDirs::kFail:
            return fail(out, ENOENT);
          case MissingDirs::kCreate:
            if (++created > kMaxCreated) return fail(out, ELOOP);
            if (options_.before_create) {
              if (const int refused = options_.before_create(dir, c, canonical(stack_.size()) / c);
                  refused != 0) {
                return fail(out, refused);
              }
            }
            if (::mkdirat(dir, c.c_str(), 0777) != 0 && errno != EEXIST) return fail(out, errno);
            todo.push_back(std::move(c));  // look again: it is there now
            continue;
          default:
            presumed.push_back(std::move(c));
            continue;
        }
      }
      if (last) mark_final(out, c, S_ISLNK(st.st_mode) && options_.follow_final);
      if (S_ISLNK(st.st_mode) && (!last || options_.follow_final)) {
        if (++links > kMaxLinks) return fail(out, ELOOP);
        std::string target;
        if (int err = read_link_at(dir, c, target); err != 0) return fail(out, err);
        if (target.empty()) return fail(out, ENOENT);
        std::vector<std::string> parts = split(target);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
        if (target.front() == '/') {
          stack_.resize(1);
          above_ = 0;
          enter_if_back();
        }
        continue;
      }
      if (last) {
        out.path = entry(stack_.size() - 1, c, &st);
        return false;
      }
      int next = ::openat(dir, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return fail(out, errno);  // not a folder, or swapped for a link meanwhile
      stack_.push_back({std::make_shared<const UniqueFd>(next), std::move(c), false});
    }

    // The path ended on a folder of the walk (or on "." or ".."), or below a presumed one.
    if (above_) return fail(out, EXDEV);
    out.reached_final = true;
    if (!presumed.empty()) {
      std::string name = std::move(presumed.back());
      presumed.pop_back();
      fs::path where = canonical(stack_.size());
      for (const std::string& p : presumed) where /= p;
      out.path = BeneathPath{};
      out.path.name = name;
      out.path.path = where / name;
      out.path.named = out.path.path;
      return false;
    }
    if (stack_.size() == 1) {
      struct stat st {};
      ::fstat(root_.fd()->get(), &st);
      out.path = BeneathPath{};
      out.path.dir = root_.fd();
      out.path.path = root_.path();
      out.path.named = root_.path();
      take_status(out.path, st);
      return false;
    }
    if (stack_.back().several) return true;
    Level self = stack_.back();
    stack_.pop_back();
    struct stat st {};
    ::fstat(self.fd->get(), &st);
    out.path = entry(stack_.size() - 1, self.name, &st);
    out.path.named = out.path.path;
    return false;
  }

 private:
  // Back at the root from above it: the walk continues inside.
  void enter_if_back() {
    if (above_ && *above_ == root_.components().size()) {
      above_.reset();
      stack_.resize(1);
    }
  }

  // The root's path joined with the names of the first `levels` levels, then with `name` when
  // given: as fs::path's "/" joins them (no separator doubled after one that ends a path), built
  // as text and parsed once.
  std::string canonical_text(size_t levels, std::string_view name = {}) const {
    // Made at its full length at once.
    size_t length = root_.path().native().size() + name.size() + 1;
    for (size_t i = 1; i < levels; ++i) length += stack_[i].name.size() + 1;
    std::string p;
    p.reserve(length);
    p = root_.path().native();
    auto add = [&p](std::string_view part) {
      if (!p.empty() && p.back() != '/') p += '/';
      p += part;
    };
    for (size_t i = 1; i < levels; ++i) add(stack_[i].name);
    if (!name.empty()) add(name);
    return p;
  }
  fs::path canonical(size_t levels) const { return fs::path(canonical_text(levels)); }

  // `st`: what lstat said of the entry; null when it does not exist.
  BeneathPath entry(size_t level, const std::string& name, const struct stat* st) const {
    BeneathPath p;
    p.dir = stack_[level].fd;
    p.name = name;
    p.path = fs::path(canonical_text(level + 1, name));
    // Mostly the same place (no final link): copied rather than parsed again.
    p.named = named_.empty() || named_ == p.path.native() ? p.path : fs::path(named_);
    if (st != nullptr) take_status(p, *st);
    return p;
  }

  static void take_status(BeneathPath& p, const struct stat& st) {
    p.exists = true;
    p.mode = st.st_mode;
    p.identity = FileIdentity::of(st);
  }

  // `followed`: the name is a link the walk goes on through. Only then is where it sits another
  // place than the entry made next, and kept apart.
  void mark_final(Resolution& out, const std::string& name, bool followed) {
    if (out.reached_final) return;
    out.reached_final = true;
    if (followed) named_ = canonical_text(stack_.size(), name);
  }

  bool fail(Resolution& out, int err) {
    out.error = err;
    return false;
  }

  const BeneathRoot& root_;
  const BeneathOptions& options_;
  std::vector<Level> stack_;
  std::optional<size_t> above_;  // above the root: how many of its components are matched
  // Where the path's own last name sits, once reached through a link there; empty: the entry.
  std::string named_;
};

}  // namespace

BeneathRoot::BeneathRoot(fs::path dir) : path_(std::move(dir)) {
  const std::string& text = path_.native();
  if (text.find('\0') != std::string::npos) {
    error_ = EINVAL;
    return;
  }
  std::string trimmed = text;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // A text that reads as canonical is opened in one call that refuses a link anywhere on the
  // way: when that succeeds, the folder opened is the one the text names canonically, at that
  // very moment. Anything else (a link, a missing folder, a kernel without openat2) is opened and
  // canonicalised as before, so that it fails with the error it always failed with.
  int fd = written_canonically(trimmed) ? open_without_links(text) : -1;
  const bool checked = fd >= 0;
  if (!checked) fd = ::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  fd_ = std::make_shared<const UniqueFd>(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  if (!checked) {
    char resolved[PATH_MAX];
    if (::realpath(text.c_str(), resolved) == nullptr) {
      error_ = errno;
      return;
    }
    if (trimmed != resolved) {
      error_ = EXDEV;
      return;
    }
  }
}

const std::vector<std::string>& BeneathRoot::components() const {
  std::call_once(components_split_, [this] {
    if (error_ == 0) components_ = split(path_.native());
  });
  return components_;
}

Resolution resolve_beneath(const BeneathRoot& root, std::string_view path,
                           const BeneathOptions& options) {
  Resolution out;
  if (root.error() != 0) {
    out.error = root.error();
    return out;
  }
  if (path.find('\0') != std::string_view::npos) {
    out.error = EINVAL;
    return out;
  }
  if (Walk(root, options).run(path, true, out)) {
    out = Resolution();
    Walk(root, options).run(path, false, out);
  }
  return out;
}

int open_beneath(const BeneathPath& entry, int flags, UniqueFd& out, mode_t mode) {
  if (!entry.dir) return ENOENT;
  const char* name = entry.name.empty() ? "." : entry.name.c_str();
  int fd = ::openat(entry.dir->get(), name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  out = UniqueFd(fd);
  return 0;
}

namespace internal {
void set_openat2_disabled_for_testing(bool disabled) {
  g_openat2_disabled.store(disabled, std::memory_order_relaxed);
}
}  // namespace internal

}  // namespace kelvra::platform
