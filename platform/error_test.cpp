/*
 * Checks that an error's kind, mark and messages survive wrapping, copying and passage through
 * Result, and that errno values map to the expected kinds. Three small helpers form a call chain,
 * check over describe over parse_positive, so that one failure at the bottom crosses both
 * propagation macros. The remaining tests build errors directly and compare what they report.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kelvra::platform {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("value must be positive");
  return v;
}

Result<std::string> describe(int v) {
  // The context is attached to the whole result before the macro tests it; a success passes
  // through unchanged and its int lands in n.
  KELVRA_ASSIGN_OR_RETURN(int n, parse_positive(v).context("Failed to parse value"));
  return "n=" + std::to_string(n);
}

Status check(int v) {
  // Drops the string on success and passes on only the error, adding no context of its own.
  KELVRA_RETURN_IF_ERROR(describe(v));
  return ok_status();
}

TEST(Error, KindIsKeptThroughEveryContext) {
  EXPECT_EQ(Error("plain").kind(), ErrorKind::kOther);
  Error e = Error(ErrorKind::kTimedOut, "Timed out").context("Failed to fetch").context("Run");
  EXPECT_TRUE(e.is(ErrorKind::kTimedOut));
  EXPECT_EQ(e.display(), "Run: Failed to fetch: Timed out");
  Result<int> r = Result<int>(Error(ErrorKind::kCancelled, "Cancelled")).context("Failed to wait");
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  // Equality covers the kind too: the texts match, but kIo differs from the default kOther.
  EXPECT_NE(Error(ErrorKind::kIo, "x"), Error("x"));
  EXPECT_EQ(error_kind_name(ErrorKind::kPermissionDenied), "permission denied");
}

// A mark tells one case of a kind from the others whatever the texts say, and stays through
// contexts and copies.
TEST(Error, MarkIsKeptAndToldByTheObjectNotItsName) {
  // Static storage keeps the addresses valid for every error that holds them, and has_mark
  // compares nothing but addresses.
  static constexpr ErrorMark kOurs{"ours"};
  static constexpr ErrorMark kLookalike{"ours"};
  const Error marked = Error(ErrorKind::kTimedOut, "Timed out").mark(kOurs).context("Run");
  const Error plain = Error(ErrorKind::kTimedOut, "Timed out").context("Run");
  EXPECT_TRUE(marked.has_mark(kOurs));
  EXPECT_FALSE(marked.has_mark(kLookalike));
  EXPECT_FALSE(plain.has_mark(kOurs));
  EXPECT_TRUE(marked.is(ErrorKind::kTimedOut));
  EXPECT_EQ(marked.display(), plain.display());
  // The texts and kinds are equal, so the mark pointer alone makes these two differ.
  EXPECT_NE(marked, plain);
  Result<int> r = Result<int>(marked).context("Outer");
  EXPECT_TRUE(r.error().has_mark(kOurs));
  Error remarked = marked;
  // Marking the copy replaces its single pointer, so kOurs no longer matches there.
  remarked.mark(kLookalike);
  EXPECT_TRUE(remarked.has_mark(kLookalike));
  EXPECT_FALSE(remarked.has_mark(kOurs));
}

TEST(ErrnoError, KindFollowsTheErrnoValue) {
  struct Case {
    int err;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::kNotFound},
      {ENOTDIR, ErrorKind::kNotFound},
      {EACCES, ErrorKind::kPermissionDenied},
      {EPERM, ErrorKind::kPermissionDenied},
      {EEXIST, ErrorKind::kAlreadyExists},
      {EINVAL, ErrorKind::kInvalidArgument},
      {ETIMEDOUT, ErrorKind::kTimedOut},
      {ECANCELED, ErrorKind::kCancelled},
      {EIO, ErrorKind::kIo},
      {ENOSPC, ErrorKind::kIo},
  };
  for (const auto& c : cases) {
    const Error e = errno_error(c.err);
    // The errno is streamed so that a failing row of the table can be identified.
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(e.message(), errno_message(c.err));
    EXPECT_EQ(os_error_text(c.err),
              errno_message(c.err) + " (os error " + std::to_string(c.err) + ")");
  }
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Error, ChainDisplaysOutermostFirst) {
  Error e = Error("No such file or directory").context("Failed to read config file");
  EXPECT_EQ(e.display(), "Failed to read config file: No such file or directory");
  EXPECT_EQ(e.message(), "Failed to read config file");
  EXPECT_EQ(e.root_cause(), "No such file or directory");
}

TEST(Result, PropagatesValuesAndContexts) {
  auto good = describe(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "n=3");

  // -1 fails in parse_positive, gains its context in describe and leaves check as it came, hence
  // exactly two messages below.
  auto bad = check(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Failed to parse value: value must be positive");

  Result<std::string> from_literal = "text";
  EXPECT_EQ(from_literal.value(), "text");
  // 0 is the boundary: it fails the v <= 0 test, so the fallback 7 comes back.
  EXPECT_EQ(parse_positive(0).value_or(7), 7);

  Result<std::unique_ptr<int>> move_only = std::make_unique<int>(5);
  // unique_ptr cannot be copied, so value() is called on an rvalue to move the pointer out.
  auto owned = std::move(move_only).value();
  EXPECT_EQ(*owned, 5);
}

}  // namespace
}  // namespace kelvra::platform
