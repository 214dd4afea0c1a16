/*
 * Decides whether an operation may start at a given instant, either from a bucket of tokens or
 * from a log of recent admissions. Callers pass in the time, and state is brought up to date only
 * during a call, so no timer runs. RateLimiter forwards to whichever limiter it holds through a
 * shared pointer, so its copies draw on the same permits.
 */
#include "lane/ratelimit.hpp"

#include <cmath>
#include <limits>

namespace kelvra::lane {

TokenBucketLimiter::TokenBucketLimiter(std::uint64_t capacity, double refill_rate, Instant now)
    : capacity_(capacity), tokens_(capacity), refill_rate_(refill_rate), last_refill_(now) {}

void TokenBucketLimiter::refill_locked(Instant now) {
  const double elapsed = std::chrono::duration<double>(now - last_refill_).count();
  // An instant at or before the last refill adds nothing and leaves last_refill_ alone, so time
  // never runs backwards here.
  if (elapsed <= 0) return;
  const double added_f = elapsed * refill_rate_;
  std::uint64_t added = 0;
  if (std::isnan(added_f) || added_f <= 0) {
    added = 0;
  } else if (added_f >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    added = std::numeric_limits<std::uint64_t>::max();
  } else {
    added = static_cast<std::uint64_t>(added_f);
  }
  // Without a whole token the refill time stays, so partial progress accumulates.
  if (added == 0) return;
  std::uint64_t current = tokens_.load();
  std::uint64_t next;
  do {
    // Comparing with the room left avoids overflow in the sum: capacity 10, current 7 and added 5
    // gives 10, since 5 >= 3.
    next = current >= capacity_ || added >= capacity_ - current ? capacity_ : current + added;
  } while (!tokens_.compare_exchange_weak(current, next));
  last_refill_ = now;
}

bool TokenBucketLimiter::try_acquire(Instant now) {
  {
    std::lock_guard<std::mutex> lock(refill_mu_);
    refill_locked(now);
  }
  std::uint64_t current = tokens_.load();
  while (current > 0) {
    // Tokens are taken outside refill_mu_, so a failed exchange reloads current and the loop stops
    // at zero instead of wrapping.
    if (tokens_.compare_exchange_weak(current, current - 1)) return true;
  }
  return false;
}

std::optional<Instant> TokenBucketLimiter::next_permit_at(Instant now) {
  std::lock_guard<std::mutex> lock(refill_mu_);
  refill_locked(now);
  if (tokens_.load() > 0) return now;
  // The negated test also catches NaN, which a zero limit over a zero period produces.
  if (!(refill_rate_ > 0) || std::isinf(refill_rate_)) {
    return std::isinf(refill_rate_) ? std::optional<Instant>(now) : std::nullopt;
  }
  // The instant a whole token has accrued since the last refill (rounded up to a nanosecond).
  const auto wait = std::chrono::duration<double>(1.0 / refill_rate_);
  return last_refill_ + std::chrono::ceil<Duration>(wait);
}

bool SlidingWindowLimiter::try_acquire(Instant now) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!timestamps_.empty() && timestamps_.front() <= now - window_) timestamps_.pop_front();
  if (timestamps_.size() >= max_requests_) return false;
  timestamps_.push_back(now);
  return true;
}

std::optional<Instant> SlidingWindowLimiter::next_permit_at(Instant now) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!timestamps_.empty() && timestamps_.front() <= now - window_) timestamps_.pop_front();
  if (timestamps_.size() < max_requests_) return now;
  // Without this check a zero limit would index one past the end below.
  if (max_requests_ == 0) return std::nullopt;
  return timestamps_[timestamps_.size() - max_requests_] + window_ + Duration(1);
}

RateLimiter RateLimiter::token_bucket(const LaneRateLimit& limit, Instant now) {
  const double seconds = std::chrono::duration<double>(limit.period).count();
  // 10 operations over 2 seconds give 5 tokens per second; a zero period gives infinity.
  const double rate = static_cast<double>(limit.max_operations) / seconds;
  return RateLimiter(std::make_shared<TokenBucketLimiter>(limit.max_operations, rate, now));
}

RateLimiter RateLimiter::sliding_window(std::size_t max_requests, Duration window) {
  return RateLimiter(std::make_shared<SlidingWindowLimiter>(max_requests, window));
}

bool RateLimiter::try_acquire(Instant now) {
  return std::visit([&](const auto& limiter) { return limiter->try_acquire(now); }, kind_);
}

std::optional<Instant> RateLimiter::next_permit_at(Instant now) {
  return std::visit([&](const auto& limiter) { return limiter->next_permit_at(now); }, kind_);
}

}  // namespace kelvra::lane
