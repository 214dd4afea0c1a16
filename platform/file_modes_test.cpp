/*
 * Checks the permission bits that make_directories and atomic_write leave on new and existing
 * entries, using real files in a temporary folder. The steps build on each other: later writes go
 * into the folders made first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;
using ::kelvra::testing::permission_bits;

TEST(FileModes, NewFilesAndFoldersGetTheModeAskedAndOldOnesKeepTheirs) {
  // A fixed umask makes the modes predictable: the default 0666 becomes 0644, while 0700 and 0600
  // lose no bits.
  const ::kelvra::testing::ScopedUmask mask(022);
  ::kelvra::testing::TempDir dir;
  const fs::path old_dir = dir.path() / "old";
  fs::create_directory(old_dir);
  fs::permissions(old_dir, fs::perms(0755));
  const fs::path deep = old_dir / "a" / "b";
  EXPECT_FALSE(make_directories(deep, 0700));
  EXPECT_EQ(permission_bits(old_dir), 0755);
  EXPECT_EQ(permission_bits(old_dir / "a"), 0700);
  EXPECT_EQ(permission_bits(deep), 0700);
  EXPECT_FALSE(make_directories(deep, 0700));  // already there
  std::ofstream(old_dir / "file") << "x";
  // The walk stops at "file", which exists but is no folder, before trying to make "c".
  EXPECT_EQ(make_directories(old_dir / "file" / "c", 0700),
            std::make_error_code(std::errc::not_a_directory));

  ASSERT_TRUE(atomic_write(deep / "private", "p", 0600).ok());
  EXPECT_EQ(permission_bits(deep / "private"), 0600);
  ASSERT_TRUE(atomic_write(deep / "plain", "p").ok());
  EXPECT_EQ(permission_bits(deep / "plain"), 0644);
  // 0640 differs from both 0644 and the 0600 requested next, so only copying the old bits can
  // produce it.
  fs::permissions(deep / "plain", fs::perms(0640));
  ASSERT_TRUE(atomic_write(deep / "plain", "q", 0600).ok());
  EXPECT_EQ(permission_bits(deep / "plain"), 0640);
}

}  // namespace
}  // namespace kelvra::platform
