/*
 * Checks the retry policy: header parsing, back-off ranges, log lines, final errors and
 * cancellation. A scripted attempt hands out prepared outcomes in order, and a recording clock
 * notes each wait without sleeping, so runs are fast and the jitter can be recomputed exactly. The
 * cancellation test is the exception: it keeps the real steady clock, because it must interrupt a
 * wait that is truly in progress.
 */
#include "core/retry/retry.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "platform/log.hpp"

namespace kelvra::core::retry {
namespace {

using namespace std::chrono_literals;
using Outcome = AttemptOutcome<std::string>;

TEST(RetryConfig, ParseRetryAfter) {
  struct Case {
    std::optional<std::string> header;
    // The accepted range is checked at both ends: 300 passes while 301 and 0 do not. The exponent
    // form 2.5e1 is 25 seconds.
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {" 2 ", 2s},
      {"0.25", 250ms},
      {"300", 300s},
      {"2.5e1", 25s},
      {"301", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryConfig::parse_retry_after(c.header), c.want) << c.header.value_or("<absent>");
  }
}

TEST(RetryConfig, DefaultsAndStatuses) {
  RetryConfig config;
  EXPECT_EQ(config.max_retries, 3u);
  EXPECT_EQ(config.base_delay_ms, 1000u);
  EXPECT_EQ(config.max_delay_ms, 30000u);
  EXPECT_EQ(config.retryable_statuses, (std::vector<uint16_t>{429, 500, 502, 503, 529}));
  EXPECT_TRUE(config.is_retryable_status(529));
  EXPECT_FALSE(config.is_retryable_status(400));
}

TEST(Backoff, ExponentialCappedAndJittered) {
  RetryConfig config;
  for (uint64_t nanos : {0ull, 1ull, 123456789ull, 999999999ull}) {
    // The base of 1000 doubled twice is 4000, and a quarter of that is 1000, so any clock value
    // must land in 3000 to 5000.
    auto d = internal::backoff_delay(config, 2, nanos).count();  // 4000 ms before jitter
    EXPECT_GE(d, 3000);
    EXPECT_LE(d, 5000);
    // With the factor held at 1024 the delay would be 1024000 ms; the cap makes it 30000, and the
    // jitter of 7500 either way gives these bounds.
    auto capped = internal::backoff_delay(config, 40, nanos).count();  // exponent stays at 10
    EXPECT_GE(capped, 22500);
    EXPECT_LE(capped, 37500);
  }
  RetryConfig tiny;
  tiny.base_delay_ms = 1;
  EXPECT_EQ(internal::backoff_delay(tiny, 0, 777).count(), 1) << "below 4 ms there is no jitter";
  EXPECT_EQ(internal::backoff_delay(tiny, 1, 777).count(), 2);
  RetryConfig huge;
  huge.base_delay_ms = UINT64_MAX / 2;
  huge.max_delay_ms = UINT64_MAX;
  // Half the 64-bit maximum times 1024 cannot be represented, so this takes the saturating branch.
  EXPECT_GT(internal::backoff_delay(huge, 11, 0).count(), 0) << "saturates instead of wrapping";
}

// Plays back outcomes and counts the calls. The queue must hold one outcome for each attempt the
// policy will make, since taking the front of an empty deque is undefined. The returned function
// points to this object, so the script has to outlive it.
struct Script {
  std::deque<Outcome> outcomes;
  int calls = 0;
  std::function<Outcome()> attempt() {
    return [this] {
      ++calls;
      Outcome o = std::move(outcomes.front());
      outcomes.pop_front();
      return o;
    };
  }
};

// A clock that records each wait and lets it pass at once.
class RecordingClock final : public platform::Clock {
 public:
  // Time moves only through recorded waits, so both readings are a fixed start plus their sum.
  time_point current() const override { return start_ + total(); }
  utc_point utc_current() const override {
    // Starts on a whole second, which makes the nanosecond part, and with it the first jitter
    // seed, 0.
    return utc_point(std::chrono::seconds(1'700'000'000)) +
           std::chrono::duration_cast<utc_point::duration>(total());
  }
  bool sleep_for(duration d, const platform::CancellationToken& token) const override {
    // A cancelled wait returns false and is not recorded, so waits() lists only those that went
    // through.
    if (token.is_cancelled()) return false;
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    return true;
  }
  std::optional<time_point> wait_deadline(time_point) const override { return std::nullopt; }

  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mu_);
    return {waits_.begin(), waits_.end()};
  }

 private:
  // Takes the lock itself, so it must not be called with mu_ held: std::mutex is not recursive.
  duration total() const {
    std::lock_guard lock(mu_);
    duration sum{0};
    for (auto d : waits_) sum += d;
    return sum;
  }
  const time_point start_ = Clock::now();
  // Mutable because the clock's interface is const, yet sleep_for has to record.
  mutable std::mutex mu_;
  mutable std::vector<duration> waits_;
};

// The policy on a recording clock.
struct Recorded {
  // Every config made by with() shares this clock, so waits from several runs add up in one list.
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  RetryConfig with(RetryConfig config) const {
    config.clock = clock;
    return config;
  }
  std::vector<std::chrono::nanoseconds> waits() const { return clock->waits(); }
};

TEST(WithRetry, RetriesUntilSuccess) {
  Script script;
  for (int i = 0; i < 3; ++i) script.outcomes.push_back(Retryable{503, "busy", std::nullopt});
  script.outcomes.push_back(std::string("done"));
  Recorded sleeps;
  // Has to exist before the run so that it sees the run's log records.
  platform::LogCapture logs;
  auto result = with_retry<std::string>(sleeps.with(RetryConfig{}), script.attempt());
  ASSERT_TRUE(result.ok());
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.target == "kelvra_code_core::retry") {
      lines.push_back(std::string(platform::level_name(r.level)) + " " + r.message);
    }
  }
  // Three warnings, one per failed attempt, and one closing info line.
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    std::string prefix = "warn LLM API request failed with 503 Service Unavailable (attempt " +
                         std::to_string(i + 1) + "/4), retrying in ";
    // Searching backwards from position 0 can only match at the start. The delay after the prefix
    // is jittered and left unchecked.
    EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
  }
  EXPECT_EQ(lines[3], "info LLM API request succeeded after 3 retries");
  EXPECT_EQ(*result, "done");
  EXPECT_EQ(script.calls, 4);
  const auto waits = sleeps.waits();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_GE(waits[2], 3000ms);
  EXPECT_LE(waits[2], 5000ms);
  // The jitter is seeded by the policy's clock, whose UTC reading moved on by each wait.
  uint64_t utc_nanos = 0;
  // Replays the clock to predict each wait. At n = 0 the seed is 0, so the delay is 1000 - 250 =
  // 750 ms; the second seed is therefore 750000000, and so on, keeping only the part below one
  // second.
  for (uint32_t n = 0; n < 3; ++n) {
    EXPECT_EQ(waits[n], internal::backoff_delay(RetryConfig{}, n, utc_nanos)) << n;
    utc_nanos = (utc_nanos + static_cast<uint64_t>(waits[n].count())) % 1'000'000'000;
  }
}

TEST(WithRetry, FailuresAndLimits) {
  Recorded sleeps;
  {
    Script script;
    script.outcomes.push_back(platform::Error("Anthropic API error at x (400 Bad Request): no"));
    auto r = with_retry<std::string>(sleeps.with(RetryConfig{}), script.attempt());
    ASSERT_FALSE(r.ok());
    // A fatal error ends the run after one call and is passed on unchanged.
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(r.error().display(), "Anthropic API error at x (400 Bad Request): no");
  }
  {
    RetryConfig none;
    // No retries still means one attempt, and the message counts attempts, not retries.
    none.max_retries = 0;
    Script script;
    script.outcomes.push_back(Retryable{529, "overloaded", std::nullopt});
    auto r = with_retry<std::string>(sleeps.with(none), script.attempt());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "LLM API request failed after 1 attempts. Last status: 529 <unknown status code> "
              "Body: overloaded");
  }
  {
    Script script;
    for (int i = 0; i < 3; ++i) script.outcomes.push_back(Retryable{429, "slow", std::nullopt});
    // The last failure differs from the earlier ones to show that the error reports the final
    // status and body.
    script.outcomes.push_back(Retryable{500, "last body", std::nullopt});
    auto r = with_retry<std::string>(sleeps.with(RetryConfig{}), script.attempt());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(script.calls, 4);
    EXPECT_EQ(r.error().display(),
              "LLM API request failed after 4 attempts. Last status: 500 Internal Server Error "
              "Body: last body");
  }
  // All three waits belong to the last run: the fatal and the zero-retry runs wait for nothing,
  // and no wait follows a final attempt.
  EXPECT_EQ(sleeps.waits().size(), 3u);
}

TEST(WithRetry, RetryAfterIsUsedUnchanged) {
  RetryConfig config;
  // Far below the 10 seconds the server asks for, which shows that the cap applies only to the
  // computed back-off.
  config.max_delay_ms = 100;
  Script script;
  script.outcomes.push_back(Retryable{429, "", std::chrono::nanoseconds(10s)});
  script.outcomes.push_back(std::string("ok"));
  Recorded sleeps;
  auto r = with_retry<std::string>(sleeps.with(config), script.attempt());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sleeps.waits(), std::vector<std::chrono::nanoseconds>{10s});
}

TEST(WithRetry, CancelDuringTheWaitAbandonsTheRest) {
  RetryConfig config;
  // The cap brings this to 30000 ms, so even with the lowest jitter the wait would last 22.5 s.
  // Finishing within 5 s proves that the cancel cut it short.
  config.base_delay_ms = 60000;
  Script script;
  script.outcomes.push_back(Retryable{503, "", std::nullopt});
  platform::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto start = platform::Clock::now();
  auto r = with_retry<std::string>(config, script.attempt(), token);
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  // The script holds one outcome, and the count confirms that no second attempt followed the
  // cancel.
  EXPECT_EQ(script.calls, 1);
  EXPECT_LT(platform::Clock::now() - start, 5s);
}

TEST(FormatDelay, SecondsOrMilliseconds) {
  EXPECT_EQ(internal::format_delay(2s), "2s");
  // Trailing zeros go but the significant decimal stays.
  EXPECT_EQ(internal::format_delay(1500ms), "1.5s");
  EXPECT_EQ(internal::format_delay(250ms), "250ms");
}

}  // namespace
}  // namespace kelvra::core::retry
