#include "python/src/borrow.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::py {
namespace {

// The message a new borrow of `object` is refused with, or none when it is granted.
template <typename Borrow>
std::optional<std::string> refusal(const Borrowable& object) {
  try {
    Borrow borrow(object);
    return std::nullopt;
  } catch (const std::runtime_error& e) {
    return std::string(e.what());
  }
}

TEST(Borrow, ConflictingBorrowsAreRefusedWithTheirMessages) {
  Borrowable object;
  {
    SharedBorrow first(object);
    EXPECT_EQ(refusal<SharedBorrow>(object), std::nullopt);
    EXPECT_EQ(refusal<ExclusiveBorrow>(object), "Already borrowed");
  }
  {
    ExclusiveBorrow first(object);
    EXPECT_EQ(refusal<SharedBorrow>(object), "Already mutably borrowed");
    EXPECT_EQ(refusal<ExclusiveBorrow>(object), "Already borrowed");
  }
  // Everything released: both kinds are granted again.
  EXPECT_EQ(refusal<ExclusiveBorrow>(object), std::nullopt);
  EXPECT_EQ(refusal<SharedBorrow>(object), std::nullopt);
}

TEST(Borrow, ACopyStartsUnborrowed) {
  Borrowable object;
  ExclusiveBorrow held(object);
  Borrowable copy = object;  // NOLINT(performance-unnecessary-copy-initialization): the subject
  EXPECT_EQ(refusal<ExclusiveBorrow>(copy), std::nullopt);
}

TEST(Borrow, WritersOnSeveralThreadsNeverOverlap) {
  Borrowable object;
  long long pair[2] = {0, 0};  // changed only together, under an exclusive borrow
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        try {
          ExclusiveBorrow borrow(object);
          ++pair[0];
          ++pair[1];
        } catch (const std::runtime_error&) {  // NOLINT(bugprone-empty-catch): refused
        }
        try {
          SharedBorrow borrow(object);
          if (pair[0] != pair[1]) torn = true;
        } catch (const std::runtime_error&) {  // NOLINT(bugprone-empty-catch): refused
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(pair[0], pair[1]);
}

}  // namespace
}  // namespace kelvra::py
