#include "platform/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/walk.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::TempDir;

// Runs each test once through openat2 (where the kernel has it) and once through the walk alone.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  // <top>/ws is the root, holding f, sub/f and links of every kind; <top>/ws2, <top>/out and
  // <top>/outdir/secret lie beside it.
  void SetUp() override {
    internal::set_openat2_disabled_for_testing(GetParam());
    top_ = dir_.path();
    ws_ = top_ / "ws";
    fs::create_directories(ws_ / "sub");
    fs::create_directories(top_ / "ws2");
    fs::create_directories(top_ / "outdir");
    std::ofstream(ws_ / "f") << "f";
    std::ofstream(ws_ / "sub" / "f") << "sub/f";
    std::ofstream(top_ / "out") << "out";
    std::ofstream(top_ / "outdir" / "secret") << "secret";
    fs::create_symlink(ws_ / "f", ws_ / "in_abs");
    fs::create_symlink("sub/f", ws_ / "in_rel");
    fs::create_symlink("../ws/f", ws_ / "up_rel");
    fs::create_symlink("in_rel", ws_ / "chain");
    fs::create_symlink(top_ / "out", ws_ / "out_abs");
    fs::create_symlink("../outdir", ws_ / "out_dir");
    fs::create_symlink("sub/new", ws_ / "dangling_in");
    fs::create_symlink(top_ / "nowhere", ws_ / "dangling_out");
    fs::create_symlink("loop", ws_ / "loop");
    fs::create_directory_symlink("/proc/self/root" + top_.string(), ws_ / "magic");
  }
  void TearDown() override { internal::set_openat2_disabled_for_testing(false); }

  TempDir dir_;
  fs::path top_, ws_;
};

TEST_P(Beneath, ResolvesAsCanonicalisingWouldAndRefusesEveryWayOut) {
  const BeneathRoot root(ws_);
  ASSERT_EQ(root.error(), 0);
  const std::string ws = ws_.string();
  const BeneathOptions keep{.follow_final = false};
  const BeneathOptions presume{.missing_dirs = MissingDirs::kPresume};
  const BeneathOptions climb{.missing_dirs = MissingDirs::kPresumeAndClimb};
  const BeneathOptions plain{};
  struct Case {
    std::string path;
    // Held by address: a table of options by value (each with its hook) makes g++ -O3 see
    // uninitialised copies that are not there.
    const BeneathOptions* options;
    int error;         // 0: resolves
    std::string want;  // the canonical path (when it resolves)
    bool exists;
  };
  const Case cases[] = {
      {"f", &plain, 0, ws + "/f", true},
      {"sub/f", &plain, 0, ws + "/sub/f", true},
      {"./sub//f", &plain, 0, ws + "/sub/f", true},
      {"sub/../f", &plain, 0, ws + "/f", true},
      {"", &plain, 0, ws, true},
      {".", &plain, 0, ws, true},
      {"sub/..", &plain, 0, ws, true},
      {ws + "/sub/f", &plain, 0, ws + "/sub/f", true},
      {"/../" + ws + "/f", &plain, 0, ws + "/f", true},
      {"../ws/f", &plain, 0, ws + "/f", true},
      {"in_abs", &plain, 0, ws + "/f", true},
      {"in_rel", &plain, 0, ws + "/sub/f", true},
      {"up_rel", &plain, 0, ws + "/f", true},
      {"chain", &plain, 0, ws + "/sub/f", true},
      {"dangling_in", &plain, 0, ws + "/sub/new", false},
      {"sub/missing", &plain, 0, ws + "/sub/missing", false},
      {"dangling_out", &keep, 0, ws + "/dangling_out", true},
      {"missing/x", &presume, 0, ws + "/missing/x", false},
      {"missing/../f", &climb, 0, ws + "/f", true},
      // Every way out.
      {"..", &plain, EXDEV, "", false},
      {"../ws2/x", &plain, EXDEV, "", false},
      {"../ws2", &plain, EXDEV, "", false},
      {ws + "2/x", &plain, EXDEV, "", false},
      {"/", &plain, EXDEV, "", false},
      {"/etc/passwd", &plain, EXDEV, "", false},
      {"/proc/self/root" + ws + "/f", &plain, EXDEV, "", false},
      {"magic/ws/f", &plain, EXDEV, "", false},
      {"out_abs", &plain, EXDEV, "", false},
      {"out_dir/secret", &plain, EXDEV, "", false},
      {"dangling_out", &plain, EXDEV, "", false},
      {"sub/../../out", &plain, EXDEV, "", false},
      {"missing/../../out", &climb, EXDEV, "", false},
      // Other failures.
      {"loop", &plain, ELOOP, "", false},
      {"missing/x", &plain, ENOENT, "", false},
      {"missing/../f", &presume, ENOENT, "", false},
      {"f/x", &plain, ENOTDIR, "", false},
      {std::string("f\0/../../out", 12), &plain, EINVAL, "", false},
      {"sub\n/../../out", &plain, ENOENT, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Resolution r = resolve_beneath(root, c.path, *c.options);
    EXPECT_EQ(r.error, c.error);
    if (c.error != 0 || r.error != 0) continue;
    EXPECT_EQ(r.path.path.string(), c.want);
    EXPECT_EQ(r.path.exists, c.exists);
    // The status given is that of the place resolved to (a final link's target), or none.
    struct stat st {};
    if (c.exists && ::lstat(c.want.c_str(), &st) == 0) {
      EXPECT_EQ(r.path.mode, st.st_mode);
      EXPECT_EQ(r.path.identity.device, st.st_dev);
      EXPECT_EQ(r.path.identity.inode, st.st_ino);
      EXPECT_EQ(r.path.identity.links, st.st_nlink);
      EXPECT_EQ(r.path.identity.changed.tv_sec, st.st_ctim.tv_sec);
      EXPECT_EQ(r.path.identity.changed.tv_nsec, st.st_ctim.tv_nsec);
    } else if (!c.exists) {
      EXPECT_EQ(r.path.identity.inode, 0u);
    }
    // What was resolved is what opens: the same file through the handle.
    if (c.exists && S_ISREG(r.path.mode)) {
      std::string text;
      ASSERT_EQ(read_whole_file(r.path, text), 0);
      std::ifstream in(c.want);
      EXPECT_EQ(text, std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
}

TEST_P(Beneath, AFinalLinkIsNamedWhereItStands) {
  const BeneathRoot root(ws_);
  const Resolution r = resolve_beneath(root, "in_rel");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.path.named, ws_ / "in_rel");
  EXPECT_EQ(r.path.path, ws_ / "sub" / "f");
  EXPECT_EQ(r.path.name, "f");
  // An error in following the final link comes after the path's own last name was reached.
  const Resolution out = resolve_beneath(root, "out_abs");
  EXPECT_EQ(out.error, EXDEV);
  EXPECT_TRUE(out.reached_final);
  const Resolution way = resolve_beneath(root, "out_dir/secret");
  EXPECT_FALSE(way.reached_final);
}

TEST_P(Beneath, MakesMissingFoldersOnlyInside) {
  const BeneathRoot root(ws_);
  const BeneathOptions create{.missing_dirs = MissingDirs::kCreate};
  const Resolution r = resolve_beneath(root, "new/deeper/file", create);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(fs::is_directory(ws_ / "new" / "deeper"));
  EXPECT_FALSE(r.path.exists);
  ASSERT_TRUE(atomic_write(r.path, "made").ok());
  std::ifstream in(ws_ / "new" / "deeper" / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "made");
  // Through a link out, nothing is made on the other side.
  EXPECT_EQ(resolve_beneath(root, "out_dir/made/file", create).error, EXDEV);
  EXPECT_FALSE(fs::exists(top_ / "outdir" / "made"));
}

TEST_P(Beneath, RootsMustBeCanonicalDirectories) {
  fs::create_directory_symlink(ws_, top_ / "ws_link");
  EXPECT_EQ(BeneathRoot(top_ / "ws_link").error(), EXDEV);
  EXPECT_EQ(BeneathRoot(ws_ / "sub" / "..").error(), EXDEV);
  EXPECT_EQ(BeneathRoot("relative").error() != 0, true);
  EXPECT_EQ(BeneathRoot(ws_ / "nope").error(), ENOENT);
  EXPECT_EQ(BeneathRoot(ws_ / "f").error(), ENOTDIR);
  EXPECT_EQ(resolve_beneath(BeneathRoot(ws_ / "nope"), "f").error, ENOENT);
  EXPECT_EQ(BeneathRoot(ws_.string() + "/").error(), 0);
}

// A root given with trailing separators names the same folder; the paths resolved below it are
// its text joined with the names walked, as fs::path joins them.
TEST_P(Beneath, PlacesAreTheRootsTextJoinedWithTheNamesWalked) {
  fs::create_directories(ws_ / "sub" / "deeper");
  std::ofstream(ws_ / "sub" / "deeper" / "g") << "g";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"f", "f"},
      {"sub/f", "sub/f"},
      {"sub", "sub"},
      {"in_rel", "sub/f"},
      {"chain", "sub/f"},
      {"sub/deeper/g", "sub/deeper/g"},
      {"sub/../f", "f"},
      {"./sub//deeper/", "sub/deeper"},
      {"sub/new", "sub/new"},
      {ws_.string() + "/sub/deeper/g", "sub/deeper/g"}};
  for (const std::string& given : {ws_.string(), ws_.string() + "/", ws_.string() + "//"}) {
    const BeneathRoot root(given);
    ASSERT_EQ(root.error(), 0) << given;
    for (const auto& [path, place] : cases) {
      const Resolution r = resolve_beneath(root, path);
      ASSERT_TRUE(r.ok()) << given << " " << path;
      EXPECT_EQ(r.path.path.native(), (fs::path(given) / place).native()) << given << " " << path;
    }
  }
}

// Where a path's own last name sits (`named`) is the place the same path reaches with its final
// link kept rather than followed, for every path of up to three names over the root's entries
// (files, folders, links of every kind, missing names, ".", ".."), however the folders on the
// way are presumed: for a final name that is no link, the entry itself.
TEST_P(Beneath, TheLastNameSitsWhereTheSamePathKeepingItsFinalLinkLeads) {
  fs::create_directories(ws_ / "sub" / "deeper");
  fs::create_symlink("sub", ws_ / "to_sub");
  fs::create_symlink("../f", ws_ / "sub" / "up_f");
  fs::create_symlink("deeper", ws_ / "sub" / "to_deeper");
  fs::create_symlink("to_sub/up_f", ws_ / "via");
  const BeneathRoot root(ws_);
  ASSERT_EQ(root.error(), 0);
  const std::vector<std::string> names = {"f",         "sub",         "deeper", "in_rel", "chain",
                                          "up_rel",    "dangling_in", "to_sub", "up_f",   "via",
                                          "to_deeper", "missing",     ".",      ".."};
  std::vector<std::string> paths;
  std::vector<std::string> shorter = {""};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> longer;
    for (const std::string& p : shorter) {
      for (const std::string& n : names) longer.push_back(p.empty() ? n : p + "/" + n);
    }
    paths.insert(paths.end(), longer.begin(), longer.end());
    shorter = std::move(longer);
  }
  size_t compared = 0;
  size_t through_links = 0;
  for (const MissingDirs missing : {MissingDirs::kFail, MissingDirs::kPresume}) {
    const BeneathOptions follow{.follow_final = true, .missing_dirs = missing};
    const BeneathOptions keep{.follow_final = false, .missing_dirs = missing};
    for (const std::string& path : paths) {
      const Resolution followed = resolve_beneath(root, path, follow);
      const Resolution kept = resolve_beneath(root, path, keep);
      if (!followed.ok() || !kept.ok()) continue;
      ++compared;
      if (followed.path.path != kept.path.path) ++through_links;
      EXPECT_EQ(followed.path.named.native(), kept.path.path.native()) << path;
      EXPECT_EQ(kept.path.named.native(), kept.path.path.native()) << path;
    }
  }
  // The table reaches both kinds of last name.
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(through_links, 100u);
}

TEST_P(Beneath, AtomicWriteStaysInTheResolvedFolder) {
  const BeneathRoot root(ws_);
  Resolution r = resolve_beneath(root, "sub/f");
  ASSERT_TRUE(r.ok());
  // The folder is swapped for a link to the outside after it was resolved: the write still lands
  // in the folder that was opened (now under another name), never outside.
  fs::rename(ws_ / "sub", ws_ / "moved");
  fs::create_directory_symlink(top_ / "outdir", ws_ / "sub");
  ASSERT_TRUE(atomic_write(r.path, "new").ok());
  std::ifstream in(ws_ / "moved" / "f");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  std::set<std::string> outside;
  for (const auto& e : fs::directory_iterator(top_ / "outdir")) {
    outside.insert(e.path().filename());
  }
  EXPECT_EQ(outside, std::set<std::string>{"secret"});
}

TEST_P(Beneath, AWalkDoesNotFollowAFolderSwappedForALink) {
  fs::create_directories(ws_ / "race" / "inner");
  std::ofstream(ws_ / "race" / "inner" / "x") << "x";
  const BeneathRoot root(ws_);
  const Resolution start = resolve_beneath(root, "race");
  ASSERT_TRUE(start.ok());
  WalkOptions options = WalkOptions::no_ignore();
  options.threads = 1;
  std::set<std::string> seen;
  std::vector<std::string> errors;
  walk(
      WalkStart{ws_ / "race", start.path.dir, start.path.name}, options,
      [&](const WalkEntry& e) {
        seen.insert(e.relative);
        if (e.relative == "inner") {
          // Listed but not entered yet: swap it for a link to the outside.
          fs::rename(ws_ / "race" / "inner", ws_ / "race" / "gone");
          fs::create_directory_symlink(top_ / "outdir", ws_ / "race" / "inner");
        }
        return WalkAction::kContinue;
      },
      [&](const Error& e) { errors.push_back(e.display()); });
  EXPECT_EQ(seen, (std::set<std::string>{"", "inner"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Failed to read directory"), std::string::npos) << errors[0];
}

INSTANTIATE_TEST_SUITE_P(Paths, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// How a root's path was checked before it was opened in one call refusing links: opened, then
// the text canonicalised on its own and compared with the text less its trailing separators. The
// check a root makes now must refuse and accept exactly what this did, with the same error.
int canonical_by_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) return EINVAL;
  const int fd = ::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  std::string trimmed = text;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  char resolved[PATH_MAX];
  if (::realpath(text.c_str(), resolved) == nullptr) return errno;
  return trimmed == resolved ? 0 : EXDEV;
}

// Makes the folders `names` one inside the other below `top`, through handles (the whole path
// may be longer than the system takes in one call); returns the path.
std::string make_chain(const fs::path& top, const std::vector<std::string>& names) {
  int dir = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string path = top.string();
  for (const std::string& name : names) {
    ::mkdirat(dir, name.c_str(), 0755);
    const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    path += "/" + name;
  }
  ::close(dir);
  return path;
}

// Removes the entry `name` of the folder `parent` and everything below it, through handles (a
// tree deeper than the system's path limit cannot be removed by its paths).
void remove_tree_at(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || errno != EISDIR) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR* d = ::fdopendir(fd)) {
    std::vector<std::string> entries;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): this directory stream is read by this thread only
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") entries.push_back(n);
    }
    for (const std::string& n : entries) remove_tree_at(::dirfd(d), n.c_str());
    ::closedir(d);
  } else {
    ::close(fd);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

class BeneathRootCheck : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { internal::set_openat2_disabled_for_testing(GetParam()); }
  void TearDown() override {
    internal::set_openat2_disabled_for_testing(false);
    const int top = ::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top >= 0) {
      remove_tree_at(top, "long");
      remove_tree_at(top, std::string(200, 'h').c_str());
      ::close(top);
    }
  }
  TempDir dir_;
};

// Every path of up to three names over folders that each hold a folder, a file, links of every
// kind (relative, absolute, to a link, to a file, dangling, back up, to itself, through
// /proc/self/root, to a folder named like a removed one, a link named so), a missing name, with
// ".", "..", empty names and trailing separators between them; paths near and over the system's
// length limit; a folder removed or renamed while open, named through /proc. Run with openat2 and
// without it (as on an older kernel).
TEST_P(BeneathRootCheck, RefusesAndAcceptsExactlyWhatCanonicalisingTheTextDid) {
  const fs::path top = dir_.path();
  const std::vector<std::string> names = {"d", "l",  "a", "ll", "f",           "fl",
                                          "x", "u",  "s", "e",  "e (deleted)", "g (deleted)",
                                          ".", "..", "",  "m",  "nope"};
  std::vector<fs::path> folders = {top, top / "d", top / "d" / "d", top / "d" / "d" / "d"};
  for (const fs::path& f : folders) {
    fs::create_directories(f / "d");
    fs::create_directories(f / "e (deleted)");
    fs::create_directory_symlink("e (deleted)", f / "e");  // a link to its own name, "removed"
    fs::create_directory_symlink("d", f / "g (deleted)");
    std::ofstream(f / "f") << "f";
    fs::create_directory_symlink("d", f / "l");
    fs::create_directory_symlink(f / "d", f / "a");
    fs::create_directory_symlink("l", f / "ll");
    fs::create_symlink("f", f / "fl");
    fs::create_symlink("nowhere", f / "x");
    fs::create_directory_symlink("../d", f / "u");
    fs::create_directory_symlink(".", f / "s");
    fs::create_directory_symlink("/proc/self/root" + (f / "d").string(), f / "m");
  }
  std::vector<std::string> paths = {"/", "//", "///", "/.", "/..", "", ".", "..", "./", "relative"};
  std::vector<std::string> tails = {""};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> longer;
    for (const std::string& t : tails) {
      for (const std::string& n : names) longer.push_back(t + "/" + n);
    }
    for (const std::string& t : longer) {
      for (const char* end : {"", "/", "//", "/."}) {
        paths.push_back(top.string() + t + end);
        if (depth < 2) paths.push_back(t.substr(1) + end);  // relative to the working folder
      }
    }
    tails = std::move(longer);
  }

  // Near the length limit: a folder whose canonical path is PATH_MAX - 1 bytes long (the longest
  // a call takes) and around it, and one past the limit reached through links.
  const std::string base = make_chain(top, {"long"});
  for (size_t want : {size_t{PATH_MAX - 3}, size_t{PATH_MAX - 2}, size_t{PATH_MAX - 1},
                      size_t{PATH_MAX}, size_t{PATH_MAX + 1}}) {
    std::vector<std::string> chain;
    size_t length = base.size();
    while (want - length - 1 > 255) {
      chain.emplace_back(200, static_cast<char>('a' + chain.size() % 26));
      length += 201;
    }
    chain.emplace_back(want - length - 1, 'z');
    const std::string deep = make_chain(fs::path(base), chain);
    ASSERT_EQ(deep.size(), want);
    paths.push_back(deep);
    paths.push_back(deep + "/");
  }
  {
    std::vector<std::string> half(12, std::string(200, 'h'));
    const std::string first = make_chain(top, half);
    const std::string second = make_chain(fs::path(first), half);
    ASSERT_GT(second.size(), size_t{PATH_MAX});
    fs::create_directory_symlink(fs::path(first).lexically_relative(top), top / "to_half");
    fs::create_directory_symlink(fs::path(second).lexically_relative(first),
                                 fs::path(first) / "on");
    paths.push_back((top / "to_half").string());
    paths.push_back((top / "to_half" / "on").string());
  }

  // Folders removed or renamed while open, and named through their handle in /proc.
  std::vector<UniqueFd> held;
  auto open_folder = [&](const fs::path& p) {
    held.emplace_back(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return "/proc/self/fd/" + std::to_string(held.back().get());
  };
  fs::create_directories(top / "gone");
  const std::string gone = open_folder(top / "gone");
  fs::remove(top / "gone");
  fs::create_directories(top / "gone2");
  const std::string gone_named = open_folder(top / "gone2");
  fs::remove(top / "gone2");
  fs::create_directories(top / "gone2 (deleted)");  // where its /proc name leads
  fs::create_directories(top / "gone3");
  const std::string gone_again = open_folder(top / "gone3");
  fs::remove(top / "gone3");
  fs::create_directories(top / "gone3");  // made again under the same name
  fs::create_directories(top / "was");
  const std::string renamed = open_folder(top / "was");
  fs::rename(top / "was", top / "now");
  for (const std::string& p : {gone, gone_named, gone_again, renamed}) {
    paths.push_back(p);
    paths.push_back(p + "/");
  }
  for (const char* p : {"gone", "gone2", "gone2 (deleted)", "gone3", "was", "now"}) {
    paths.push_back((top / p).string());
  }

  size_t accepted = 0;
  for (const std::string& p : paths) {
    const int was = canonical_by_text(p);
    EXPECT_EQ(BeneathRoot(p).error(), was) << p;
    accepted += was == 0;
  }
  // The table holds both kinds: canonical paths accepted, the rest refused.
  EXPECT_GT(accepted, 50u);
  EXPECT_GT(paths.size() - accepted, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Roots, BeneathRootCheck, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Realpath" : "Openat2"; });

}  // namespace
}  // namespace kelvra::platform
