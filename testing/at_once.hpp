// Runs pieces of work on threads of their own, released together once every thread has started,
// so that what they do overlaps as closely as threads allow: for tests of races. Header-only and
// on the standard library alone, as temp_dir.hpp, so that the lowest libraries' tests can use it.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace kelvra::testing {

inline void run_at_once(const std::vector<std::function<void()>>& work) {
  std::atomic<size_t> started{0};
  std::vector<std::thread> threads;
  threads.reserve(work.size());
  for (const std::function<void()>& piece : work) {
    threads.emplace_back([&started, &piece, total = work.size()] {
      started.fetch_add(1);
      while (started.load() < total) std::this_thread::yield();
      piece();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace kelvra::testing
