// What the tests of the HTTP transports share: waiting for a condition, the listener threads of
// this process, and a gate that holds a local server's handlers until the test lets them go.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/mcp/transport/internal/http_exchange.hpp"
#include "platform/time.hpp"

namespace kelvra::core::mcp::testdata {

// Whether `done` comes true within a generous bound.
template <typename Done>
bool eventually(Done done, std::chrono::seconds bound = std::chrono::seconds(15)) {
  const auto until = platform::Clock::now() + bound;
  while (!done()) {
    if (platform::Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline double seconds_since(platform::Clock::time_point start) {
  return std::chrono::duration<double>(platform::Clock::now() - start).count();
}

// A transport of type `T` to `url`, or null after a test failure.
template <typename T>
std::unique_ptr<T> connect(const std::string& url, uint64_t timeout_secs = 20,
                           const std::map<std::string, std::string>& headers = {},
                           transport::HttpTransportOptions options = {}) {
  auto t = T::connect_with_timeout(url, headers, timeout_secs, std::move(options));
  EXPECT_TRUE(t.ok()) << t.error().display();
  return t.ok() ? std::move(t).value() : nullptr;
}

// Whether an error text is `expected`: the whole text, or its start when `expected` ends in "…".
inline ::testing::AssertionResult error_matches(const std::string& shown,
                                                const std::string& expected) {
  const std::string ellipsis = "…";
  const bool ok = expected.ends_with(ellipsis)
                      ? shown.starts_with(expected.substr(0, expected.size() - ellipsis.size()))
                      : shown == expected;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the error is \"" << shown << "\", not \"" << expected << "\"";
}

// Threads of this process named as transport listeners.
inline int listener_threads() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own stream
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == transport::internal::kListenerThreadName) ++count;
  }
  ::closedir(dir);
  return count;
}

// Whether the listener threads of this process come to number `count` within a moment. A joined
// thread can still be listed while the kernel finishes its exit, so an end that has happened is
// polled for.
inline bool listener_threads_come_to(int count) {
  return eventually([&] { return listener_threads() == count; }, std::chrono::seconds(2));
}

// Holds handlers that must stall until the test is over (a server's handler threads have to end
// before it can stop). wait() gives up after a bound of its own.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~Gate() { open(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace kelvra::core::mcp::testdata
