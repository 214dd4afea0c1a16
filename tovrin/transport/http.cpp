/*
 * Turns each protocol message into one HTTP POST and what comes back into a reply or an error. The
 * credential is checked and made a default header once, in make, so the calls share one client and
 * add only the URL and body. A request then runs through serializing, sending, the status check,
 * the capped read and parsing. A failed send or a status outside 200 to 299 gives a transport
 * error, while a body that cannot be read or parsed after a good status gives a protocol error.
 */
#include "tovrin/transport/http.hpp"

#include <algorithm>

#include "platform/http_status.hpp"
#include "platform/utf8.hpp"

namespace kelvra::tovrin {

namespace {

// Tab, visible ASCII, and any byte from 0x80: what a header value may hold.
bool usable_header_value(std::string_view v) {
  // The loop variable must be unsigned: as a signed char, byte 0xC3 would be negative and fail the
  // test against 0x20. Line breaks (0x0A, 0x0D) fall below 0x20 and are refused.
  for (unsigned char c : v) {
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

platform::HttpRequest post(const std::string& url, std::string body) {
  platform::HttpRequest request;
  request.method = platform::HttpMethod::kPost;
  request.url = url;
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

// The client stops a reply one byte past the message cap (see make), so a harness cannot make
// it hold or decode more; a body that long is refused here.
platform::Result<std::string> read_capped(platform::HttpResponseStream& stream,
                                          platform::Deadline deadline) {
  auto body = stream.read_all(platform::CancellationToken::none(), deadline);
  // A body of exactly 16777216 bytes passes and one of 16777217 is refused. A read error is
  // returned as it came.
  if (body.ok() && body->size() > kMaxMessageBytes) {
    return platform::Error(platform::ErrorKind::kParse,
                           "reply is larger than " + std::to_string(kMaxMessageBytes) + " bytes");
  }
  return body;
}

}  // namespace

TovrinResult<HttpTransport> HttpTransport::make(std::string url, std::optional<AuthConfig> auth,
                                                TransportTimeouts timeouts) {
  platform::HttpClientOptions options;
  // Each exchange has its own deadline; this only keeps any one from outliving the longer bound.
  options.timeout = std::max(timeouts.handshake, timeouts.http_exchange);
  options.max_body_bytes = kMaxMessageBytes;
  options.default_headers.add("Content-Type", "application/json");
  if (auth) {
    if (const auto* key = std::get_if<AuthMethod::ApiKey>(&auth->method.value)) {
      if (!usable_header_value(key->key)) return TovrinError::authentication("Invalid API key");
      options.default_headers.add("X-API-Key", key->key);
    } else if (const auto* bearer = std::get_if<AuthMethod::BearerToken>(&auth->method.value)) {
      std::string value = "Bearer " + bearer->token;
      if (!usable_header_value(value)) {
        return TovrinError::authentication("Invalid bearer token");
      }
      options.default_headers.add("Authorization", std::move(value));
    }
  }
  auto client = platform::HttpClient::create(std::move(options));
  if (!client.ok()) {
    return TovrinError::transport("Failed to create HTTP client: " + client.error().display());
  }
  return HttpTransport(std::move(url), std::move(client).value(), timeouts);
}

TovrinResult<TovrinResponse> HttpTransport::send_request(const TovrinRequest& request) {
  auto text = write_request(request);
  if (!text.ok()) return std::move(text).error();
  // Fixed once, before sending, and used again for the body: if the headers take 150 ms of a 200
  // ms handshake bound, the body has 50 ms left.
  const platform::Deadline deadline = platform::deadline_after(
      request.method == kMethodHandshake ? timeouts_.handshake : timeouts_.http_exchange);
  auto stream = client_.send(post(url_, std::move(text).value()),
                             platform::CancellationToken::none(), deadline);
  if (!stream.ok())
    return TovrinError::transport("HTTP request failed: " + stream.error().display());
  const uint16_t status = stream->status();
  // A 204 passes here, but its empty body then fails in read_response.
  if (status < 200 || status > 299) {
    auto body = read_capped(*stream, deadline);
    // An error page may hold any bytes, hence the lossy decoding. If the body cannot be read, the
    // status is still reported, with nothing after the dash.
    std::string shown = body.ok() ? platform::utf8_lossy(*body) : std::string();
    return TovrinError::transport("HTTP error: " + platform::status_display(status) + " - " +
                                  shown);
  }
  auto body = read_capped(*stream, deadline);
  if (!body.ok()) {
    return TovrinError::protocol("Failed to parse response: " + body.error().display());
  }
  auto response = read_response(*body);
  if (!response.ok()) {
    return TovrinError::protocol("Failed to parse response: " + response.error().display());
  }
  return std::move(response).value();
}

// Success means that the harness answered, not that it accepted the message. The exchange bound
// applies whatever the method, with no longer or shorter one for a handshake.
TovrinResult<void> HttpTransport::send_notification(const TovrinNotification& notification) {
  auto text = write_notification(notification);
  if (!text.ok()) return std::move(text).error();
  const platform::Deadline deadline = platform::deadline_after(timeouts_.http_exchange);
  auto stream = client_.send(post(url_, std::move(text).value()),
                             platform::CancellationToken::none(), deadline);
  if (!stream.ok()) {
    return TovrinError::transport("HTTP notification failed: " + stream.error().display());
  }
  // Any status will do. The body is read (and dropped) so that the connection can be reused.
  (void)read_capped(*stream, deadline);
  return {};
}

}  // namespace kelvra::tovrin
