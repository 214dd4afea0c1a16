/*
 * Holds the parts of the retry policy that don't depend on the result type: reading the server's
 * delay, computing the back-off, and wording the log lines and the final error. The with_retry
 * template in the header calls them in turn. A server delay replaces the back-off entirely and so
 * skips its cap and jitter.
 */
#include "core/retry/retry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/http_status.hpp"
#include "platform/log.hpp"

namespace kelvra::core::retry {

bool RetryConfig::is_retryable_status(uint16_t status) const {
  return std::find(retryable_statuses.begin(), retryable_statuses.end(), status) !=
         retryable_statuses.end();
}

std::optional<std::chrono::nanoseconds> RetryConfig::parse_retry_after(
    const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // std::from_chars does not accept a leading plus sign, so one is dropped here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double seconds = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::general);
  // The whole text must be consumed, so "10 s" is refused instead of read as 10.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also parses "inf" and "nan", which the finite check turns away.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 300) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

namespace internal {

constexpr const char* kTarget = "kelvra_code_core::retry";

// Doubles the base delay per retry, caps it, then spreads it by up to a quarter either way. With
// base 1000 and n = 2 the delay is 4000 and the result lies in 3000 to 5000. The jitter comes
// after the cap, so a cap of 30000 can yield up to 37500.
std::chrono::milliseconds backoff_delay(const RetryConfig& config, uint32_t n,
                                        uint64_t clock_nanos) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The exponent stops at 10, so the factor is at most 1024 and the shift stays in range for large
  // n.
  uint64_t factor = uint64_t{1} << std::min<uint32_t>(n, 10);
  // Dividing the maximum by the factor detects overflow before multiplying; a product that would
  // not fit becomes the maximum.
  uint64_t b = config.base_delay_ms > kMax / factor ? kMax : config.base_delay_ms * factor;
  b = std::min(b, config.max_delay_ms);
  if (b >= 4) {
    uint64_t q = b / 4;
    // Mixing in n gives successive retries different seeds even if the clock reads the same. The
    // unsigned product may wrap, which is harmless for a seed.
    uint64_t seed = (static_cast<uint64_t>(n) * 0x517cc1b727220a95ULL) ^ clock_nanos;
    b = b - q + seed % (2 * q + 1);
  }
  // Half the unsigned maximum is the largest int64_t, so the cast cannot turn negative.
  return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(b, kMax / 2)));
}

uint64_t wall_clock_nanos(const platform::Clock& clock) {
  auto since_epoch = clock.utc_current().time_since_epoch();
  // A clock set before 1970 gives 0, since the remainder of a negative count would be negative.
  if (since_epoch.count() < 0) return 0;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return static_cast<uint64_t>(nanos % 1000000000);
}

// Three decimals with trailing zeros cut: 1500 ms becomes "1.500" and then "1.5s", and 2 s loses
// its point as well. Anything under one second is shown in ms.
std::string format_delay(std::chrono::nanoseconds delay) {
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  double ns = static_cast<double>(delay.count());
  if (delay >= std::chrono::seconds(1)) return trim(fmt::format("{:.3f}", ns / 1e9)) + "s";
  return trim(fmt::format("{:.3f}", ns / 1e6)) + "ms";
}

void log_retrying(uint16_t status, uint32_t attempt, uint32_t attempts,
                  std::chrono::nanoseconds delay) {
  KLOG_WARN(kTarget) << fmt::format(
      "LLM API request failed with {} (attempt {}/{}), retrying in {}",
      platform::status_display(status), attempt, attempts, format_delay(delay));
}

void log_recovered(uint32_t retries) {
  KLOG_INFO(kTarget) << "LLM API request succeeded after " << retries << " retries";
}

platform::Error exhausted(uint32_t attempts, uint16_t status, const std::string& body) {
  return platform::Error(
      fmt::format("LLM API request failed after {} attempts. Last status: {} Body: {}", attempts,
                  platform::status_display(status), body));
}

}  // namespace internal
}  // namespace kelvra::core::retry
