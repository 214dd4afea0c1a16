// What the tests of the HTTP transports share: waiting for a condition, the listener threads of
// this process, and a gate that holds a local server's handlers until the test lets them go.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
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
