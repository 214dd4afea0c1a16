/*
 * Builds a small tree of files, folders and symlinks in a temporary directory and pins which paths
 * the resolver accepts for reading and for writing, with the exact text of the refusals. The
 * fixture makes the tree anew for each of its tests. A call goes through for_read or for_write,
 * which reduce the result to its path, and then through ok or err, which check the outcome and
 * turn it into text to compare. The two tests at the end stand apart from the fixture: one
 * compares plain path strings, the other checks that two overloads of a lookup agree.
 */
#include "common/tools/paths.hpp"
#include "common/tools/call_paths.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace kelvra::common::tools {
namespace {

namespace fs = std::filesystem;

// A real tree:  <root>/proj (the workspace) with sub/, x, and links;  <root>/proj2,
// <root>/proj-feat and <root>/x beside it.
class PathsTest : public ::testing::Test {
 protected:
  // Folders come first because an ofstream does not create missing parents, and touch would fail
  // without a word.
  void SetUp() override {
    ws_ = root_ / "proj";
    fs::create_directories(ws_ / "sub");
    fs::create_directories(root_ / "proj2");
    fs::create_directories(root_ / "proj-feat");
    touch(ws_ / "x");
    touch(root_ / "x");
    touch(root_ / "proj2" / "secret");
    fs::create_symlink(root_ / "x", ws_ / "link_out");
    fs::create_symlink(ws_ / "x", ws_ / "link_in");
    fs::create_symlink(root_ / "proj2", ws_ / "dir_out");
    // A symlink may be made without its target. Neither dangling target is ever created, so these
    // two links test the case where a write would bring the target into being.
    fs::create_symlink(root_ / "nowhere", ws_ / "dangling_out");
    // A relative target counts from the folder of the link, so this one leads to proj/sub/new,
    // inside the workspace.
    fs::create_symlink("sub/new", ws_ / "dangling_in");
    // Two hops: chain_out leads to link_out, still inside, and that leads to <root>/x, outside.
    fs::create_symlink("link_out", ws_ / "chain_out");
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  // The path the resolver reports, or its refusal.
  static platform::Result<fs::path> shown(platform::Result<WorkspacePath> r) {
    if (!r.ok()) return r.error();
    // The explicit move is needed: a member of a parameter is not moved implicitly on return.
    return std::move(r->shown);
  }
  static platform::Result<fs::path> for_read(const fs::path& ws, std::string_view path) {
    return shown(resolve_in_workspace(ws, path, PathAccess::kRead));
  }
  static platform::Result<fs::path> for_write(const fs::path& ws, std::string_view path) {
    return shown(resolve_in_workspace(ws, path, PathAccess::kWrite));
  }

  std::string ok(platform::Result<fs::path> r) {
    // gtest evaluates the streamed message only when the check fails, so error() is not asked of a
    // good result.
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? r->string() : "";
  }
  std::string err(platform::Result<fs::path> r) {
    EXPECT_FALSE(r.ok()) << *r;
    return r.ok() ? "" : r.error().display();
  }

  ::kelvra::testing::TempDir tmp_{"kelvra-paths"};
  // Members are initialised in declaration order, so tmp_ has to stay above root_. ws_ is empty
  // until SetUp.
  fs::path root_ = tmp_.path(), ws_;
};

TEST_F(PathsTest, ResolveForReading) {
  std::string ws = ws_.string();
  EXPECT_EQ(ok(for_read(ws_, "x")), ws + "/x");
  EXPECT_EQ(ok(for_read(ws_, ws + "/x")), ws + "/x");
  EXPECT_EQ(ok(for_read(ws_, "sub/../x")), ws + "/x");
  EXPECT_EQ(ok(for_read(ws_, "")), ws);
  EXPECT_EQ(ok(for_read(ws_, ".")), ws);
  // Reading reports where the link leads; writing to the same link reports the link's own name.
  EXPECT_EQ(ok(for_read(ws_, "link_in")), ws + "/x");

  EXPECT_EQ(err(for_read(ws_, "../x")), "Path escapes workspace: ../x");
  EXPECT_EQ(err(for_read(ws_, (root_ / "x").string())),
            "Path escapes workspace: " + (root_ / "x").string());
  // proj2 and proj-feat begin with the text "proj", so a plain prefix comparison would let them
  // through.
  EXPECT_EQ(err(for_read(ws_, "../proj2/secret")), "Path escapes workspace: ../proj2/secret");
  EXPECT_EQ(err(for_read(ws_, "../proj-feat")), "Path escapes workspace: ../proj-feat");
  EXPECT_EQ(err(for_read(ws_, "link_out")), "Path escapes workspace: link_out");
  EXPECT_EQ(err(for_read(ws_, "dir_out/secret")), "Path escapes workspace: dir_out/secret");
  EXPECT_EQ(err(for_read(ws_, "missing")),
            // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs in this test
            std::string("Failed to resolve path: missing: ") + std::strerror(ENOENT));
  // A workspace given through a link is not canonical: everything escapes.
  fs::create_symlink(ws_, root_ / "ws_link");
  EXPECT_EQ(err(for_read(root_ / "ws_link", "x")), "Path escapes workspace: x");
}

TEST_F(PathsTest, ResolveForWriting) {
  std::string ws = ws_.string();
  EXPECT_EQ(ok(for_write(ws_, "new.txt")), ws + "/new.txt");
  EXPECT_EQ(ok(for_write(ws_, "sub/new.txt")), ws + "/sub/new.txt");
  EXPECT_EQ(ok(for_write(ws_, ws + "/x")), ws + "/x");
  EXPECT_EQ(ok(for_write(ws_, "link_in")), ws + "/link_in");
  // The target does not exist yet, but its folder does and lies inside, so the write is allowed.
  EXPECT_EQ(ok(for_write(ws_, "dangling_in")), ws + "/dangling_in");

  EXPECT_EQ(err(for_write(ws_, "nodir/new.txt")),
            "Invalid path or parent directory doesn't exist: nodir/new.txt");
  // The path ends in ".." and so names no file to create, which is refused as an invalid path
  // although it stays inside.
  EXPECT_EQ(err(for_write(ws_, "sub/..")),
            "Invalid path or parent directory doesn't exist: sub/..");
  // The workspace itself can be read but is no target for a write.
  EXPECT_EQ(err(for_write(ws_, "")), "Path escapes workspace: ");
  EXPECT_EQ(err(for_write(ws_, ".")), "Path escapes workspace: .");
  EXPECT_EQ(err(for_write(ws_, "../x")), "Path escapes workspace: ../x");
  EXPECT_EQ(err(for_write(ws_, "../proj2/f")), "Path escapes workspace: ../proj2/f");
  EXPECT_EQ(err(for_write(ws_, "dir_out/f")), "Path escapes workspace: dir_out/f");
  // The last component is a link: its target decides.
  EXPECT_EQ(err(for_write(ws_, "link_out")), "Path escapes workspace: link_out");
  EXPECT_EQ(err(for_write(ws_, "dangling_out")), "Path escapes workspace: dangling_out");
  // Following a single hop would stop at link_out, inside the workspace, and wrongly accept this.
  EXPECT_EQ(err(for_write(ws_, "chain_out")), "Path escapes workspace: chain_out");
  // The root has no last component to write, so this fails as an invalid path even though it
  // equals the workspace.
  EXPECT_EQ(err(for_write("/", "/")), "Invalid path or parent directory doesn't exist: /");
}

TEST(PathLiesInside, ComponentWise) {
  EXPECT_TRUE(path_lies_inside("/w/proj", "/w/proj"));
  EXPECT_TRUE(path_lies_inside("/w/proj/a/b", "/w/proj/"));
  EXPECT_FALSE(path_lies_inside("/w/proj2", "/w/proj"));
  EXPECT_FALSE(path_lies_inside("/w/proj-feat/x", "/w/proj"));
  EXPECT_FALSE(path_lies_inside("/w", "/w/proj"));
  EXPECT_FALSE(path_lies_inside("w/proj", "/w/proj"));
}

// Whether lookups were made below a workspace answers the same for the workspace as text and as a
// path, over roots given with and without trailing or doubled separators and workspaces written
// every such way, another folder, a relative form and nothing.
TEST(CallPathsBelow, TextAndPathAnswerAlike) {
  kelvra::testing::TempDir dir;
  const std::string ws = (dir.path() / "ws").string();
  fs::create_directories(ws);
  fs::create_directories(dir.path() / "other");
  // Doubles the separator in the middle: /tmp/a/ws becomes /tmp/a//ws.
  const std::string mid = ws.substr(0, ws.rfind('/')) + "//" + ws.substr(ws.rfind('/') + 1);
  const std::vector<std::string> forms = {
      ws,        ws + "/", ws + "//", mid, mid + "/", (dir.path() / "other").string(),
      ws + "/.", "ws",     "",        "/"};
  // Counts the positive answers, because two overloads that both said false throughout would also
  // agree.
  size_t matched = 0;
  for (const std::string& root_text : {ws, ws + "/", ws + "//"}) {
    const CallPaths looked(std::make_shared<const platform::BeneathRoot>(root_text), {});
    ASSERT_EQ(looked.root()->error(), 0) << root_text;
    for (const std::string& w : forms) {
      const bool as_path = looked.below(fs::path(w));
      EXPECT_EQ(looked.below(w), as_path) << root_text << " below " << w;
      matched += as_path;
    }
  }
  EXPECT_GT(matched, 3u);
  // The folder was never created, so the root cannot be opened, and even its own text is not below
  // it.
  const CallPaths unopened(std::make_shared<const platform::BeneathRoot>(ws + "/nope"), {});
  EXPECT_FALSE(unopened.below(ws + "/nope"));
}

}  // namespace
}  // namespace kelvra::common::tools
