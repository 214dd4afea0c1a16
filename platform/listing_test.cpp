#include "platform/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/fd.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;

std::map<std::string, unsigned char> listed(int fd, int* err = nullptr) {
  std::map<std::string, unsigned char> out;
  const int got = list_folder(fd, [&](const FolderEntry& e) {
    EXPECT_EQ(e.name.data()[e.name.size()], '\0');
    struct stat st {};
    // The handle stays usable for the entries while they are listed.
    EXPECT_EQ(::fstatat(fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW), 0) << e.name;
    EXPECT_EQ(e.inode, st.st_ino) << e.name;
    out.emplace(std::string(e.name), e.type);
    return true;
  });
  if (err != nullptr) *err = got;
  return out;
}

// Every entry but "." and ".." once, with the type the listing tells (or none), through the
// handle, however often the handle is listed; a handle that is no folder lists nothing.
TEST(ListFolder, ListsEveryEntryOfTheHandlesFolder) {
  const kelvra::testing::TempDir dir;
  const fs::path root = dir.path();
  UniqueFd empty_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(empty_fd);
  EXPECT_TRUE(listed(empty_fd.get()).empty());
  fs::create_directory(root / "sub");
  std::ofstream(root / "file") << "x";
  fs::create_symlink("file", root / "link");
  fs::create_symlink("nowhere", root / "dangling");
  for (int i = 0; i < 300; ++i) std::ofstream(root / std::to_string(i)) << i;
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (int round = 0; round < 2; ++round) {
    int err = -1;
    const auto got = listed(fd.get(), &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got.size(), 304u);
    const std::map<std::string, unsigned char> kinds = {
        {"sub", DT_DIR}, {"file", DT_REG}, {"link", DT_LNK}, {"dangling", DT_LNK}};
    for (const auto& [name, type] : kinds) {
      ASSERT_TRUE(got.contains(name)) << name;
      EXPECT_TRUE(got.at(name) == type || got.at(name) == DT_UNKNOWN) << name;
    }
  }
  // Stopped by the caller: nothing after.
  int seen = 0;
  EXPECT_EQ(list_folder(fd.get(), [&](const FolderEntry&) { return ++seen < 5; }), 0);
  EXPECT_EQ(seen, 5);
  // The folder the handle holds, not what its path names by now.
  fs::rename(root / "sub", root / "moved");
  UniqueFd sub(::open((root / "moved").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::ofstream(root / "moved" / "inside") << "y";
  fs::create_directory(root / "sub");
  ASSERT_TRUE(sub);
  const auto moved = listed(sub.get());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved.begin()->first, "inside");

  UniqueFd plain(::open((root / "file").c_str(), O_RDONLY | O_CLOEXEC));
  int err = 0;
  EXPECT_TRUE(listed(plain.get(), &err).empty());
  EXPECT_EQ(err, ENOTDIR);
  EXPECT_TRUE(listed(-1, &err).empty());
  EXPECT_EQ(err, EBADF);
  // The caller's handle is left open.
  struct stat st {};
  EXPECT_EQ(::fstat(fd.get(), &st), 0);
}

}  // namespace
}  // namespace kelvra::platform
