// The channel between an MCP client and one server.
//
// Implementations are shared between threads. Every call that waits takes a cancellation token;
// a request also ends at the transport's own time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/mcp/protocol.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kelvra::core::mcp::transport {

inline constexpr const char* kNotConnected = "Transport not connected";
// Room for server notifications nobody has taken yet; when it is full, newer ones are dropped.
inline constexpr size_t kNotificationQueueCapacity = 100;

// What an HTTP transport waits for besides its time-out, and the clock its listener's back-off is
// measured on. The defaults are what servers are met with; a test shortens them, or hands in a
// manual clock and moves it itself.
struct HttpTransportOptions {
  // The time-out of a request, in place of the whole seconds the transport is made with.
  std::optional<std::chrono::milliseconds> timeout;
  // The listener's wait after its first failed attempt (and after a stream that was open), and
  // the most that wait grows to, doubling after each failure.
  std::chrono::milliseconds first_reconnect_delay{500};
  std::chrono::milliseconds max_reconnect_delay{30'000};
  // How long a listener's stream may stay silent (not a byte, not a comment) before it is taken
  // for dead and opened again. A stream has no limit on its whole length.
  std::chrono::milliseconds stream_idle_timeout{300'000};
  // The longest closing waits on a server that does not answer what ends its session.
  std::chrono::milliseconds close_wait{3'000};
  // The announcing HTTP+SSE form: how long a request waits for an open stream's first event before
  // it takes the server for one that announces no endpoint, and for the stream to open at all.
  std::chrono::milliseconds endpoint_grace{1'000};
  std::chrono::milliseconds stream_open_wait{10'000};
  // How old the tool list of a server that may restart unseen (hides_restarts()) grows before the
  // start of a run lists it anew: at most one listing of it per this long.
  std::chrono::milliseconds relist_interval{30'000};
  // What the listener's waits between attempts are measured on.
  std::shared_ptr<const platform::Clock> clock = platform::Clock::steady();
};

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
  // How long one request waits for its reply at most; none when nothing bounds it.
  virtual std::optional<std::chrono::milliseconds> request_timeout() const { return std::nullopt; }
  // How often the transport has seen the server's process or connection end, for a server whose
  // restart no session shows (a server without sessions): the tools it lists may have changed
  // meanwhile. Only ever grows; 0 for a transport that cannot tell.
  virtual uint64_t restarts_seen() const { return 0; }
  // Whether the server can restart with nothing the transport sees (a server without sessions,
  // restarted while no stream was open and no request under way): its tools may then have
  // changed unseen, and are listed anew now and then (McpClient::relist_if_older).
  virtual bool hides_restarts() const { return false; }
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
