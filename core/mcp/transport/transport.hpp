// The channel between an MCP client and one server.
//
// Implementations are shared between threads. Every call that waits takes a cancellation token;
// a request also ends at the transport's own time-out.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/mcp/protocol.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"

namespace kelvra::core::mcp::transport {

inline constexpr const char* kNotConnected = "Transport not connected";
// Room for server notifications nobody has taken yet; when it is full, newer ones are dropped.
inline constexpr size_t kNotificationQueueCapacity = 100;

// Why a transport cannot serve requests now, and since when.
struct TransportTrouble {
  std::string message;
  std::chrono::system_clock::time_point since;
  // The transport is working its way back on its own (an event stream it opens again); false when
  // nothing will change until a new transport is made (a server process that ended).
  bool recovering = false;
};

class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // Sends the request and returns the server's reply to it as decoded (neither "result" nor
  // "error" is looked at). Fails with kNotConnected after close(), and with ErrorKind::kNotFound
  // when the server no longer knows the session the request belongs to (it restarted, or the
  // stream that held the session ended): a new "initialize" then starts a new session.
  virtual platform::Result<JsonRpcResponse> request(JsonRpcRequest request,
                                                    const platform::CancellationToken& token) = 0;
  // Sends a one-way message; returns once the transport has accepted it.
  virtual platform::Status notify(JsonRpcNotification notification,
                                  const platform::CancellationToken& token) = 0;
  // The server's notifications: the queue's receiving end on the first call, an already closed
  // one on every later call.
  virtual platform::Receiver<McpNotification> notifications() = 0;
  // Marks the transport not connected and releases what it holds (child process, connection).
  // Idempotent; never fails.
  virtual platform::Status close() = 0;
  // False after close(), and once the server can no longer answer.
  virtual bool is_connected() const = 0;
  // What keeps the transport from serving requests at the moment; none while it can.
  virtual std::optional<TransportTrouble> trouble() const { return std::nullopt; }
};

// Where a transport keeps the receiving end of its notification queue until someone takes it.
class NotificationOutlet {
 public:
  void put(platform::Receiver<McpNotification> rx) {
    std::lock_guard lock(mu_);
    rx_ = std::move(rx);
  }
  // The receiving end on the first call; an already closed one on every later call.
  platform::Receiver<McpNotification> take() {
    std::lock_guard lock(mu_);
    if (rx_) {
      auto rx = std::move(*rx_);
      rx_.reset();
      return rx;
    }
    // Its sender is dropped here, so it reports closed at once.
    return platform::bounded<McpNotification>(1).second;
  }

 private:
  std::mutex mu_;
  std::optional<platform::Receiver<McpNotification>> rx_;
};

}  // namespace kelvra::core::mcp::transport
