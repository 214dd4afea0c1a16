#include "platform/trim.hpp"

#if defined(__GLIBC__)
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#endif

#include <algorithm>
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
  // Something was let go since the allocator's free bytes were last looked at.
  bool released_since_look = false;
  // The last look found free memory worth an idle trim, not trimmed because work was running.
  bool wants_idle_trim = false;
  Clock::time_point last_trim;
  bool trimmed = false;
  // The fewest resident bytes beyond the allocator's use seen since the last trim (its free pages
  // still resident, and what is not its own): what lies above was freed since.
  std::size_t floor = 0;
  Timer timer;
  std::atomic<std::size_t> trims{0};
};

TrimWatch& trim_watch() {
  static auto* watch = new TrimWatch();  // timers may fire while static destructors run
  return *watch;
}

void on_timer();

// Requires the watch's lock.
void arm_locked(TrimWatch& watch, Clock::time_point at) {
  if (watch.armed) return;
  watch.armed = true;
  // The first check is a look at the clock and the pool's counts: on the timer thread itself, so
  // that a busy pool gives it no job to start.
  watch.timer = Timer::at_on_timer_thread(at, [] { on_timer(); });
}

#if defined(__GLIBC__)
// Resident bytes beyond what the allocator hands out: its free pages that stay resident, and what
// is not its own (code, stacks), which a trim leaves as it is.
std::size_t resident_beyond_use() {
  std::size_t resident = 0;
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
      buf[n] = '\0';
      unsigned long long size = 0;
      unsigned long long pages = 0;
      if (std::sscanf(buf, "%llu %llu", &size, &pages) == 2) {
        resident =
            static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      }
    }
  }
  const struct mallinfo2 info = mallinfo2();
  const std::size_t in_use = info.uordblks + info.hblkhd;
  return resident > in_use ? resident - in_use : 0;
}

// On a thread of the pool: the allocator's count costs a pass over the heaps' free lists, and
// giving back costs a pass over their free chunks.
void look(bool idle) {
  TrimWatch& watch = trim_watch();
  const std::size_t beyond = resident_beyond_use();
  {
    std::lock_guard<std::mutex> lock(watch.mu);
    watch.floor = std::min(watch.floor, beyond);
    const std::size_t grown = beyond - watch.floor;
    // A large free is given back even while work runs: a host that is never idle would otherwise
    // keep what its dropped sessions freed for as long as the others work. A smaller one waits
    // for a quiet pool, where trimming costs nobody the page faults of refilling it.
    const bool burst = grown >= kTrimBurstBytes;
    const bool worth = grown >= kTrimWorthBytes;
    if (!burst && !(idle && worth)) {
      watch.wants_idle_trim = worth;
      if (worth) arm_locked(watch, Clock::now() + watch.quiet);
      return;
    }
    const auto now = Clock::now();
    if (watch.trimmed && now - watch.last_trim < kTrimAtMostEvery) {
      watch.released_since_look = true;
      arm_locked(watch, watch.last_trim + kTrimAtMostEvery);
      return;
    }
    watch.trimmed = true;
    watch.last_trim = now;
    watch.wants_idle_trim = false;
  }
  malloc_trim(0);
  watch.trims.fetch_add(1);
  const std::size_t after = resident_beyond_use();
  std::lock_guard<std::mutex> lock(watch.mu);
  watch.floor = after;
}
#else
void look(bool) {}
#endif

void on_timer() {
  TrimWatch& watch = trim_watch();
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(watch.mu);
    watch.armed = false;
    const auto now = Clock::now();
    const bool quiet = now - watch.last_release >= watch.quiet;
    if (quiet) {
      const Runtime::Stats pool = Runtime::get().stats();
      idle = pool.threads <= pool.idle && pool.queued == 0;
    }
    const bool fresh = watch.released_since_look;
    if (!fresh && !(idle && watch.wants_idle_trim)) {
      // Work is running: it may well be allocating again. Look again later.
      if (watch.wants_idle_trim) arm_locked(watch, now + watch.quiet);
      return;
    }
    watch.released_since_look = false;
  }
  Runtime::get().submit(Runtime::Job([idle] { look(idle); }));
}

}  // namespace

void memory_freed_in_bulk() {
  TrimWatch& watch = trim_watch();
  std::lock_guard<std::mutex> lock(watch.mu);
  watch.last_release = Clock::now();
  watch.released_since_look = true;
  arm_locked(watch, watch.last_release + watch.quiet);
}

std::size_t memory_trims() { return trim_watch().trims.load(); }

void internal::set_trim_after_for_testing(Clock::duration after) {
  TrimWatch& watch = trim_watch();
  std::lock_guard<std::mutex> lock(watch.mu);
  watch.quiet = after;
}

}  // namespace kelvra::platform
