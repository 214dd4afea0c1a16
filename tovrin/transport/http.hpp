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
  // Builds the HTTP client; no traffic. The URL is not checked here: a bad one fails each call.
  static TovrinResult<HttpTransport> make(std::string url, std::optional<AuthConfig> auth,
                                          TransportTimeouts timeouts = {});

  TovrinResult<TovrinResponse> send_request(const TovrinRequest& request) override;
  TovrinResult<void> send_notification(const TovrinNotification& notification) override;
  TovrinResult<void> close() override { return {}; }

 private:
  HttpTransport(std::string url, platform::HttpClient client, TransportTimeouts timeouts)
      : url_(std::move(url)), client_(std::move(client)), timeouts_(timeouts) {}

  std::string url_;
  platform::HttpClient client_;
  TransportTimeouts timeouts_;
};

}  // namespace kelvra::tovrin
