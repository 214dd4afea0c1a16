/*
 * Implements both guards on one atomic counter: constructors add one or swap 0 for -1, throwing at
 * once on conflict, and destructors undo that. Acquire and release ordering lets a new holder see
 * what an earlier exclusive holder wrote.
 */
#include "python/src/borrow.hpp"

#include <stdexcept>

namespace kelvra::py {

SharedBorrow::SharedBorrow(const Borrowable& object, const char* refusal) : object_(object) {
  std::int64_t n = object_.borrows_.load(std::memory_order_relaxed);
  // A failed exchange reloads `n`, so the sign is tested again before each retry.
  do {
    if (n < 0) throw std::runtime_error(refusal ? refusal : "Already mutably borrowed");
  } while (!object_.borrows_.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed));
}

SharedBorrow::~SharedBorrow() { object_.borrows_.fetch_sub(1, std::memory_order_release); }

ExclusiveBorrow::ExclusiveBorrow(const Borrowable& object, const char* refusal) : object_(object) {
  std::int64_t expected = 0;
  if (!object_.borrows_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
    throw std::runtime_error(refusal ? refusal : "Already borrowed");
  }
}

ExclusiveBorrow::~ExclusiveBorrow() { object_.borrows_.store(0, std::memory_order_release); }

}  // namespace kelvra::py
