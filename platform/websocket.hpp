// A WebSocket client (RFC 6455), plain (ws://) or over TLS (wss://, checked against the system's
// trusted certificates, or the file SSL_CERT_FILE names).
//
//   auto ws = WebSocketClient::connect(url, {}, [](std::string text) { ... }, [] { ... });
//   ws.value()->send_text("{...}", deadline_after(10s));
//
// Text messages go to `on_text` and the end of the connection (a close message from the peer, an
// error, a message over the size cap) to `on_end`, once; both run on the connection's own I/O
// thread, one call at a time. Binary messages are passed over; pings are answered.
//
// Error texts never hold the URL: it may carry a credential.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kelvra::platform {

struct WebSocketOptions {
  // Resolving, connecting, the TLS handshake and the opening handshake together.
  std::chrono::milliseconds connect_timeout{30000};
  // Larger incoming messages end the connection.
  std::size_t max_message_bytes = std::size_t{16} * 1024 * 1024;
};

class WebSocketClient {
 public:
  using TextCallback = std::function<void(std::string text)>;
  using EndCallback = std::function<void()>;

  static Result<std::unique_ptr<WebSocketClient>> connect(std::string_view url,
                                                          WebSocketOptions options,
                                                          TextCallback on_text, EndCallback on_end);

  // Closes the connection (a close message, then the socket, within about a second) and stops
  // its thread.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Sends one text message and waits until it has been written. Calls are serialised; one that
  // does not finish by `deadline` breaks the connection.
  Status send_text(std::string text, Deadline deadline = kNoDeadline);
  // Sends a close message without status code or reason; does not wait for the peer's answer.
  Status close(Deadline deadline = kNoDeadline);

  struct Impl;

 private:
  explicit WebSocketClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvra::platform
