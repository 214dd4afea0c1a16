// Rate limits of a lane: how many of its commands may start per period.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "lane/clock.hpp"
#include "lane/retry.hpp"

namespace kelvra::lane {

struct LaneRateLimit {
  std::uint64_t max_operations = 0;
  Duration period{0};
};

// Starts full; refills refill_rate tokens per second, whole tokens only, up to the capacity.
class TokenBucketLimiter {
 public:
  TokenBucketLimiter(std::uint64_t capacity, double refill_rate, Instant now);

  // Takes one token when there is one.
  bool try_acquire(Instant now);
  // When the next token is due (now when one is there already; none when it never refills).
  std::optional<Instant> next_permit_at(Instant now);

  std::uint64_t tokens() const { return tokens_.load(); }

 private:
  void refill_locked(Instant now);

  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> tokens_;
  const double refill_rate_;  // tokens per second
  std::mutex refill_mu_;
  Instant last_refill_;
};

// At most max_requests admissions in any window.
class SlidingWindowLimiter {
 public:
  SlidingWindowLimiter(std::size_t max_requests, Duration window)
      : max_requests_(max_requests), window_(window) {}

  bool try_acquire(Instant now);
  std::optional<Instant> next_permit_at(Instant now);

 private:
  std::mutex mu_;
  std::deque<Instant> timestamps_;  // oldest first
  const std::size_t max_requests_;
  const Duration window_;
};

class RateLimiter {
 public:
  // A token bucket holding max_operations, refilled at max_operations per period.
  static RateLimiter token_bucket(const LaneRateLimit& limit, Instant now);
  static RateLimiter sliding_window(std::size_t max_requests, Duration window);

  // Whether one command may start now; takes the permit when it may. Callers ask only once they
  // know a command will start, so a refusal or an idle lane spends nothing.
  bool try_acquire(Instant now);
  // When try_acquire could next succeed; none when never.
  std::optional<Instant> next_permit_at(Instant now);

 private:
  using Kind =
      std::variant<std::shared_ptr<TokenBucketLimiter>, std::shared_ptr<SlidingWindowLimiter>>;
  explicit RateLimiter(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

}  // namespace kelvra::lane
