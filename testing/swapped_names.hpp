// Helpers of the tests in which a process swaps links and names in a workspace while tool calls
// run: the flipping thread, the swaps it makes, a fresh workspace and a fingerprint of a folder.
// Test-only, header-only.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kelvra::testing {

// The calls each row of a swapping table makes. An instrumented build runs the same calls many
// times slower; a tenth of them still gives the flipper thousands of chances to land between a
// decision and an open.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSwappedNameCalls = 1'000;
#else
inline constexpr int kSwappedNameCalls = 10'000;
#endif

// Calls `flip` with alternating sides, from a thread of its own, until destroyed.
class Flipper {
 public:
  explicit Flipper(std::function<void(bool)> flip) : flip_(std::move(flip)) {
    thread_ = std::thread([this] {
      for (bool side = false; !stop_.load(std::memory_order_relaxed); side = !side) flip_(side);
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
