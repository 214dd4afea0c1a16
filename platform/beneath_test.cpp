#include "platform/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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

}  // namespace
}  // namespace kelvra::platform
