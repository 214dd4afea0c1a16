// Helpers of the tests in which a process swaps links and names in a workspace while tool calls
// run: the flipping thread, the swaps it makes, a fresh workspace and a fingerprint of a folder.
// Test-only, header-only.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "testing/full_tables.hpp"

namespace kelvra::testing {

// How many calls each row of a swapping table makes, with the flipper racing them all the while.
// The full size (KELVRA_FULL_TABLES=1) is 10,000 calls; an instrumented build runs the same calls
// many times slower and makes a tenth of them, which still gives the flipper thousands of chances
// to land between a decision and an open. The suite's own run makes as many as the instrumented
// build, so that a row takes a fraction of a second and the table stays quick with more rows.
inline int calls_per_row() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kFull = 1'000;
#else
  constexpr int kFull = 10'000;
#endif
  constexpr int kQuick = 1'000;
  return full_tables() ? kFull : std::min(kFull, kQuick);
}

// Calls `flip` with alternating sides, from a thread of its own, until destroyed. With a `pause`,
// it waits that long after each flip to side false (the allowed one) and none after a flip to
// true: for calls that take many steps, of which a refused one ends far sooner than an allowed
// one, so that allowed calls are still made often enough to show that allowed work gets done
// while every allowed stretch still ends in a flip racing the calls in flight.
class Flipper {
 public:
  explicit Flipper(std::function<void(bool)> flip,
                   std::chrono::microseconds pause = std::chrono::microseconds::zero())
      : flip_(std::move(flip)) {
    thread_ = std::thread([this, pause] {
      for (bool side = false; !stop_.load(std::memory_order_relaxed); side = !side) {
        flip_(side);
        if (!side && pause > std::chrono::microseconds::zero()) std::this_thread::sleep_for(pause);
      }
    });
  }
  ~Flipper() {
    stop_ = true;
    thread_.join();
  }
  Flipper(const Flipper&) = delete;
  Flipper& operator=(const Flipper&) = delete;

 private:
  std::function<void(bool)> flip_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Points `link` at `target` by renaming a fresh link over it.
inline void swap_link(const std::filesystem::path& link, const std::string& target) {
  const std::string tmp = link.string() + ".tmp";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), link.c_str());
}

// Makes `name` another name of `source` by renaming a fresh hard link over it.
inline void swap_hard_link(const std::filesystem::path& name, const std::filesystem::path& source) {
  const std::string tmp = name.string() + ".tmp";
  ::unlink(tmp.c_str());
  if (::link(source.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), name.c_str());
}

// The entries below `dir` with their inode and change time, so that a replaced or touched file
// shows as well as a new one.
inline std::set<std::string> stamps(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.insert(e.path().string() + "@" + std::to_string(st.st_ino) + "." +
               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
  }
  return out;
}

// A fresh workspace, in memory where the system offers it: the writing cases make thousands of
// files, each synced to disk by the write's atomic replace.
struct SwapPlace {
  std::filesystem::path root;
  SwapPlace() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "kelvra-swap-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = std::filesystem::canonical(pattern);
  }
  ~SwapPlace() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  SwapPlace(const SwapPlace&) = delete;
  SwapPlace& operator=(const SwapPlace&) = delete;
};

}  // namespace kelvra::testing
