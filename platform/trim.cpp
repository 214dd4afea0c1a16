#include "platform/trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <mutex>

#include "platform/runtime.hpp"
#include "platform/timer.hpp"

namespace kelvra::platform {
namespace {

struct TrimWatch {
  std::mutex mu;
  Clock::time_point last_release;
  Clock::duration quiet = kTrimAfterQuiet;
  bool armed = false;
  Timer timer;
  std::atomic<std::size_t> trims{0};
};

TrimWatch& trim_watch() {
  static auto* watch = new TrimWatch();  // timers may fire while static destructors run
  return *watch;
}

void check_quiet();

// Requires the watch's lock.
void arm_locked(TrimWatch& watch, Clock::time_point at) {
  watch.armed = true;
  // The check is a look at the clock and the pool's counts: on the timer thread itself, so that a
  // busy pool gives it no job to start.
  watch.timer = Timer::at_on_timer_thread(at, [] { check_quiet(); });
}

void give_back() {
#if defined(__GLIBC__)
  // Looking first costs a pass over the heaps' free lists; trimming with little free would cost
  // the page faults of refilling what it gave back.
  if (mallinfo2().fordblks < kTrimWorthBytes) return;
  malloc_trim(0);
  trim_watch().trims.fetch_add(1);
#endif
}

void check_quiet() {
  TrimWatch& watch = trim_watch();
  {
    std::lock_guard<std::mutex> lock(watch.mu);
    const auto now = Clock::now();
    if (now - watch.last_release < watch.quiet) {
      arm_locked(watch, watch.last_release + watch.quiet);
      return;
    }
    const Runtime::Stats pool = Runtime::get().stats();
    if (pool.threads > pool.idle || pool.queued > 0) {
      // Work is running: it may well be allocating again. Look again later.
      arm_locked(watch, now + watch.quiet);
      return;
    }
    watch.armed = false;
  }
  Runtime::get().submit(Runtime::Job([] { give_back(); }));
}

}  // namespace

void memory_freed_in_bulk() {
  TrimWatch& watch = trim_watch();
  std::lock_guard<std::mutex> lock(watch.mu);
  watch.last_release = Clock::now();
  if (!watch.armed) arm_locked(watch, watch.last_release + watch.quiet);
}

std::size_t memory_trims() { return trim_watch().trims.load(); }

void internal::set_trim_after_for_testing(Clock::duration after) {
  TrimWatch& watch = trim_watch();
  std::lock_guard<std::mutex> lock(watch.mu);
  watch.quiet = after;
}

}  // namespace kelvra::platform
