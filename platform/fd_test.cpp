/*
 * Follows both ends of a pipe through move, release, scope exit and explicit close, asking the
 * kernel which descriptors remain open.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace kelvra::platform {
namespace {

// Only EBADF means closed; another fcntl failure still counts as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesOnScopeExitUnlessReleased) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    UniqueFd moved = std::move(read_end);
    EXPECT_FALSE(read_end);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(moved.get(), pipe_fds[0]);
    EXPECT_EQ(write_end.release(), pipe_fds[1]);
  }
  // Descriptor numbers are reused, so nothing may open one between the close and this check.
  EXPECT_FALSE(is_open(pipe_fds[0]));
  EXPECT_TRUE(is_open(pipe_fds[1]));
  UniqueFd again(pipe_fds[1]);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(again);
  EXPECT_FALSE(is_open(pipe_fds[1]));
}

}  // namespace
}  // namespace kelvra::platform
