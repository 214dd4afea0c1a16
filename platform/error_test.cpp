#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/result.hpp"

namespace kelvra::platform {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("value must be positive");
  return v;
}

Result<std::string> describe(int v) {
  KELVRA_ASSIGN_OR_RETURN(int n, parse_positive(v).context("Failed to parse value"));
  return "n=" + std::to_string(n);
}

Status check(int v) {
  KELVRA_RETURN_IF_ERROR(describe(v));
  return ok_status();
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

  auto bad = check(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Failed to parse value: value must be positive");

  Result<std::string> from_literal = "text";
  EXPECT_EQ(from_literal.value(), "text");
  EXPECT_EQ(parse_positive(0).value_or(7), 7);

  Result<std::unique_ptr<int>> move_only = std::make_unique<int>(5);
  auto owned = std::move(move_only).value();
  EXPECT_EQ(*owned, 5);
}

}  // namespace
}  // namespace kelvra::platform
