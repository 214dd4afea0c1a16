// What the agent remembers is the user's: the items and their index are the user's alone, in
// folders only the user may list, whatever the umask.
#include <gtest/gtest.h>

#include <filesystem>

#include "memory/file_store.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::memory {
namespace {

namespace fs = std::filesystem;
using ::kelvra::testing::permission_bits;

TEST(FileMemoryStorePrivacy, ItemsAndIndexAreTheUsersAlone) {
  const ::kelvra::testing::ScopedUmask mask(022);
  ::kelvra::testing::TempDir dir;
  const fs::path root = dir.path() / "memory";
  auto store = FileMemoryStore::create(root);
  ASSERT_TRUE(store.ok()) << store.error().display();
  MemoryItem item = MemoryItem::make("the user's secret plan");
  item.id = "plan";
  ASSERT_TRUE((*store)->store(item).ok());
  EXPECT_EQ(permission_bits(root), 0700);
  EXPECT_EQ(permission_bits(root / "items"), 0700);
  const fs::path file = (*store)->item_path("plan");
  EXPECT_EQ(file.parent_path(), root / "items");
  EXPECT_EQ(permission_bits(file), 0600);
  EXPECT_EQ(permission_bits(root / "index.json"), 0600);
  EXPECT_EQ(permission_bits(root / "index.lock"), 0600);
  // A file already there keeps its mode when it is written again.
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE((*store)->store(item).ok());
  EXPECT_EQ(permission_bits(file), 0644);
}

}  // namespace
}  // namespace kelvra::memory
