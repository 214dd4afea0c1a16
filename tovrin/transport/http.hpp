// A harness served at one URL: every message is one HTTP POST of its JSON text, and the reply to a
// request is the response body.
#pragma once

#include <optional>
#include <string>

#include "platform/http.hpp"
#include "tovrin/transport/transport.hpp"

namespace kelvra::tovrin {

class HttpTransport final : public TransportLayer {
 public:
  // The time limit of one exchange, from the moment it is sent to the end of the reply body.
  static constexpr std::chrono::milliseconds kTimeout{30000};
  // The handshake is bounded like the other transports' requests: a session waits for it while it
  // opens.
  static constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

  // Builds the HTTP client; no traffic. The URL is not checked here: a bad one fails each call.
  static TovrinResult<HttpTransport> make(std::string url, std::optional<AuthConfig> auth);

  TovrinResult<TovrinResponse> send_request(const TovrinRequest& request) override;
  TovrinResult<void> send_notification(const TovrinNotification& notification) override;
  TovrinResult<void> close() override { return {}; }

 private:
  HttpTransport(std::string url, platform::HttpClient client)
      : url_(std::move(url)), client_(std::move(client)) {}

  std::string url_;
  platform::HttpClient client_;
};

}  // namespace kelvra::tovrin
