// A harness reached over one WebSocket connection: each message is one text message, and each
// text message received that reads as a reply goes to the request with the same id.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/websocket.hpp"
#include "tovrin/transport/internal/pending.hpp"
#include "tovrin/transport/transport.hpp"

namespace kelvra::tovrin {

class WebSocketTransport final : public TransportLayer {
 public:
  // The credential goes into the URL's query: "token" for a bearer token, "api_key" for a key,
  // percent-encoded, after "?" or, when the URL has a query already, "&".
  static std::string url_with_credential(const std::string& url,
                                         const std::optional<AuthConfig>& auth);

  static TovrinResult<std::unique_ptr<WebSocketTransport>> connect(
      const std::string& url, const std::optional<AuthConfig>& auth,
      TransportTimeouts timeouts = {});

  TovrinResult<TovrinResponse> send_request(const TovrinRequest& request) override;
  TovrinResult<void> send_notification(const TovrinNotification& notification) override;
  // Sends a close message without code or reason; replies stop once the harness answers it.
  TovrinResult<void> close() override;

 private:
  WebSocketTransport() = default;
  TovrinResult<void> send(std::string text);

  std::shared_ptr<internal::PendingReplies> pending_;
  std::unique_ptr<platform::WebSocketClient> client_;
  TransportTimeouts timeouts_;
};

}  // namespace kelvra::tovrin
