// The HTTP retry policy shared by the LLM provider clients.
//
// A request that fails with a retryable status is sent again after an exponential, jittered
// back-off (or the delay the server asked for), up to max_retries times; any other failure ends it
// at once. The caller classifies each attempt (core/llm/send does for the provider clients);
// with_retry only applies the policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kelvra::core::retry {

struct RetryConfig {
  uint32_t max_retries = 3;
  uint64_t base_delay_ms = 1000;
  uint64_t max_delay_ms = 30000;
  std::vector<uint16_t> retryable_statuses = {429, 500, 502, 503, 529};
  // The clock the back-offs wait on; the nanoseconds of its UTC reading seed the jitter. None
  // means the steady clock.
  std::shared_ptr<const platform::Clock> clock = platform::Clock::steady();

  bool is_retryable_status(uint16_t status) const;

  // Reads a Retry-After header given in seconds (fractions and exponents accepted). An absent
  // header, text that is not a number (an HTTP date, say) and values outside (0, 300] give nothing.
  static std::optional<std::chrono::nanoseconds> parse_retry_after(
      const std::optional<std::string>& header);
};

// One attempt failed with a status worth retrying.
struct Retryable {
  uint16_t status = 0;
  std::string body;
  std::optional<std::chrono::nanoseconds> retry_after;
};

// What one attempt returns: the value, a retryable failure, or a fatal error.
template <typename T>
using AttemptOutcome = std::variant<T, Retryable, platform::Error>;

namespace internal {

// The back-off before retry number n + 1 (n counted from 0) with jitter seeded by the
// nanosecond part of the wall clock.
std::chrono::milliseconds backoff_delay(const RetryConfig& config, uint32_t n,
                                        uint64_t clock_nanos);
// The nanosecond part of the clock's UTC reading.
uint64_t wall_clock_nanos(const platform::Clock& clock);
std::string format_delay(std::chrono::nanoseconds delay);
void log_retrying(uint16_t status, uint32_t attempt, uint32_t attempts,
                  std::chrono::nanoseconds delay);
void log_recovered(uint32_t retries);
platform::Error exhausted(uint32_t attempts, uint16_t status, const std::string& body);

}  // namespace internal

// Runs `attempt` under the policy, waiting between attempts on the policy's clock. Cancelling
// `token` while waiting abandons the remaining attempts and fails with "Request cancelled".
template <typename T>
platform::Result<T> with_retry(
    const RetryConfig& config, const std::function<AttemptOutcome<T>()>& attempt,
    const platform::CancellationToken& token = platform::CancellationToken::none()) {
  const platform::Clock& clock = config.clock ? *config.clock : *platform::Clock::steady();
  uint16_t last_status = 0;
  std::string last_body;
  for (uint32_t n = 0;; ++n) {
    AttemptOutcome<T> outcome = attempt();
    if (outcome.index() == 0) {
      if (n > 0) internal::log_recovered(n);
      return std::move(std::get<0>(outcome));
    }
    if (auto* fatal = std::get_if<platform::Error>(&outcome)) return std::move(*fatal);
    auto& failure = std::get<Retryable>(outcome);
    last_status = failure.status;
    last_body = std::move(failure.body);
    if (n >= config.max_retries) break;
    std::chrono::nanoseconds delay = failure.retry_after
                                         ? *failure.retry_after
                                         : std::chrono::nanoseconds(internal::backoff_delay(
                                               config, n, internal::wall_clock_nanos(clock)));
    internal::log_retrying(last_status, n + 1, config.max_retries + 1, delay);
    if (!clock.sleep_for(std::chrono::duration_cast<platform::Clock::duration>(delay), token))
      return platform::Error(platform::ErrorKind::kCancelled, "Request cancelled");
  }
  return internal::exhausted(config.max_retries + 1, last_status, last_body);
}

}  // namespace kelvra::core::retry
