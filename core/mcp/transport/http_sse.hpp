// An MCP server reached over HTTP at a base address: each request and notification is a POST to
// "{base}/message" whose reply body answers it, and the server's own notifications arrive on a
// long-lived GET of "{base}/sse" held open by a listener thread.
//
// Every exchange, its body included, is bounded by the transport's time-out and by the caller's
// token; a reply body is capped at 16 MiB. The listener reconnects after a failure or the end of
// its stream, waiting 500 ms, then twice as long each time up to 30 s, and 500 ms again after a
// stream was opened. close() and the destructor stop the listener at once, end exchanges in
// flight and wait for the listener to finish, so nothing outlives the transport. Header values
// never appear in logs or error texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/mcp/transport/internal/http_exchange.hpp"
#include "core/mcp/transport/transport.hpp"

namespace kelvra::core::mcp::transport {

class HttpSseTransport final : public McpTransport {
 public:
  // `url` is the base address (trailing "/" dropped); `headers` go with every request, on top of
  // "Content-Type: application/json". Probes "{base}/health" once (a failure is only logged) and
  // starts the listener.
  static platform::Result<std::unique_ptr<HttpSseTransport>> connect_with_timeout(
      const std::string& url, const std::map<std::string, std::string>& headers,
      uint64_t timeout_secs);

  // The notification a server's event holds: its "data: " lines joined with "\n", read as a
  // JSON-RPC notification. Other fields, comments and data that is not a notification yield
  // nothing.
  static std::optional<McpNotification> parse_sse_event(std::string_view block);

  HttpSseTransport(const HttpSseTransport&) = delete;
  HttpSseTransport& operator=(const HttpSseTransport&) = delete;
  ~HttpSseTransport() override;

  platform::Result<JsonRpcResponse> request(JsonRpcRequest request,
                                            const platform::CancellationToken& token) override;
  platform::Status notify(JsonRpcNotification notification,
                          const platform::CancellationToken& token) override;
  platform::Receiver<McpNotification> notifications() override;
  platform::Status close() override;
  bool is_connected() const override;

  const std::string& base_url() const { return base_url_; }
  // GETs of the event stream the listener has sent so far.
  uint64_t listener_attempts() const { return listener_.attempts(); }

 private:
  HttpSseTransport(std::string base_url, platform::HttpClient client);

  const std::string base_url_;
  const std::string message_url_;
  const platform::HttpClient client_;
  std::atomic<bool> connected_{true};
  platform::CancellationToken stop_;  // cancelled by close(): ends exchanges in flight

  NotificationOutlet notification_rx_;

  internal::EventListener listener_;
};

}  // namespace kelvra::core::mcp::transport
