// Saved sessions hold the user's prompts and what the tools read: whatever the umask lets
// others see, a session file is the user's alone, in a folder only the user may list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/store/internal/sample_sessions.hpp"
#include "core/store/session_store.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::store {
namespace {

namespace fs = std::filesystem;
using ::kelvra::testing::permission_bits;

TEST(FileSessionStorePrivacy, NewFilesAreTheUsersAloneAndOldOnesKeepTheirMode) {
  const ::kelvra::testing::ScopedUmask mask(022);
  ::kelvra::testing::TempDir dir;
  const fs::path sessions = dir.path() / "state" / "sessions";
  auto store = FileSessionStore::create(sessions);
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_EQ(permission_bits(sessions), 0700);
  EXPECT_EQ(permission_bits(dir.path() / "state"), 0700);
  ASSERT_TRUE((*store)->save(internal::full_session("a")).ok());
  EXPECT_EQ(permission_bits(sessions / "a.json"), 0600);

  // A file a user opened up on purpose stays so when it is saved again.
  fs::permissions(sessions / "a.json", fs::perms(0640));
  ASSERT_TRUE((*store)->save(internal::full_session("a")).ok());
  EXPECT_EQ(permission_bits(sessions / "a.json"), 0640);
  // A folder that was there keeps its mode too.
  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0755));
  ASSERT_TRUE(FileSessionStore::create(open).ok());
  EXPECT_EQ(permission_bits(open), 0755);
}

}  // namespace
}  // namespace kelvra::core::store
