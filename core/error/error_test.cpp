/*
 * Exercises CodeError and the lock helpers with no outside resource. A table checks the kind and
 * display text the factories produce, a second test follows wrapped failures through source(), and
 * a third throws while holding the write lock, then reads and writes again from the main thread.
 */
#include "core/error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvra::core::error {
namespace {

TEST(CodeError, DisplaysEveryKind) {
  struct Case {
    CodeError error;
    CodeErrorKind kind;
    // Compared exactly: an empty config message leaves the prefix with its trailing space, and
    // Internal has no prefix, so context A around B reads "A: B".
    std::string text;
  } cases[] = {
      {CodeError::config("missing file"), CodeErrorKind::Config, "Config error: missing file"},
      {CodeError::config(""), CodeErrorKind::Config, "Config error: "},
      {CodeError::llm("boom"), CodeErrorKind::Llm, "LLM error: boom"},
      {CodeError::tool("bash", "timed out"), CodeErrorKind::Tool, "Tool error: bash: timed out"},
      {CodeError::session("gone"), CodeErrorKind::Session, "Session error: gone"},
      {CodeError::security("x"), CodeErrorKind::Security, "Security error: x"},
      {CodeError::context("x"), CodeErrorKind::Context, "Context error: x"},
      {CodeError::mcp("x"), CodeErrorKind::Mcp, "MCP error: x"},
      {CodeError::queue("x"), CodeErrorKind::Queue, "Queue error: x"},
      {CodeError::io(IoFailure::from_errno(ENOENT)), CodeErrorKind::Io,
       "IO error: No such file or directory"},
      {CodeError::serialization(platform::Error("missing field `id` at line 1 column 2")),
       CodeErrorKind::Serialization, "Serialization error: missing field `id` at line 1 column 2"},
      {CodeError::internal(platform::Error("B").context("A")), CodeErrorKind::Internal, "A: B"},
      {CodeError::internal(platform::Error("alone")), CodeErrorKind::Internal, "alone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(CodeError, SourceIsTheWrappedFailure) {
  EXPECT_FALSE(CodeError::session("gone").source().has_value());
  EXPECT_FALSE(CodeError::tool("t", "m").source().has_value());
  EXPECT_EQ(CodeError::io(IoFailure::from_errno(EACCES)).source()->display(), "Permission denied");
  // Each context() call adds an outer layer, so source() must report "outer" as its message while
  // root_cause() still reaches "root", the innermost.
  auto chain = platform::Error("root").context("middle").context("outer");
  auto source = CodeError::internal(chain).source();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->message(), "outer");
  EXPECT_EQ(source->root_cause(), "root");
}

TEST(LockRecovery, LockStaysUsableAndKeepsDataAfterAHolderThrows) {
  std::shared_mutex lock;
  std::vector<int> history;
  std::thread failing([&] {
    try {
      auto guard = write_or_recover(lock);
      history.push_back(1);
      throw std::runtime_error("holder failed");
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
      // The throw is the point: it ends the holder's scope by unwinding.
    }
  });
  // Joining first makes the push of 1 finished and visible before the main thread looks.
  failing.join();
  {
    auto guard = read_or_recover(lock);
    EXPECT_EQ(history, std::vector<int>{1});
  }
  {
    // The scope above has ended the shared hold; asking for the exclusive lock while the same
    // thread still held it would be undefined behaviour.
    auto guard = write_or_recover(lock);
    history.push_back(2);
  }
  auto guard = read_or_recover(lock);
  EXPECT_EQ(history, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace kelvra::core::error
