// Holds a local server's handlers until the test opens the gate: a slow peer without a fixed
// sleep. Header-only, like local_http_server.hpp. A handler waits at most 20 seconds, so a server
// can always stop even when a test forgets to open the gate; open it before the server stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvra::testing {

class HandlerGate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace kelvra::testing
