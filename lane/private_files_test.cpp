// The queue's storage holds the commands' payloads: its files are the user's alone, in a folder
// only the user may list, whatever the umask.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "lane/storage.hpp"
#include "platform/encoding.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::lane {
namespace {

namespace fs = std::filesystem;
using ::kelvra::testing::permission_bits;

TEST(LocalStoragePrivacy, StorageFilesAreTheUsersAlone) {
  const ::kelvra::testing::ScopedUmask mask(022);
  ::kelvra::testing::TempDir dir;
  const fs::path base = dir.path() / "queue" / "lanes";
  auto storage = LocalStorage::create(base);
  ASSERT_TRUE(storage.ok()) << storage.error().message();
  const StoredCommand command{"c1",        "bash",
                              "skill",     nlohmann::json{{"prompt", "private"}},
                              0,           *platform::parse_rfc3339("2024-05-01T10:30:00Z"),
                              std::nullopt};
  ASSERT_TRUE((*storage)->save_command(command).ok());
  const UtcTime at = *platform::parse_rfc3339("2024-05-01T10:31:00Z");
  ASSERT_TRUE(
      (*storage)->save_dead_letter(StoredDeadLetter{"c1", "bash", "skill", "failed", 1, at}).ok());
  EXPECT_EQ(permission_bits(dir.path() / "queue"), 0700);
  EXPECT_EQ(permission_bits(base), 0700);
  EXPECT_EQ(permission_bits((*storage)->commands_path()), 0600);
  EXPECT_EQ(permission_bits((*storage)->dead_letters_path()), 0600);
}

}  // namespace
}  // namespace kelvra::lane
