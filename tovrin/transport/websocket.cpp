/*
 * Carries Tovrin messages over one WebSocket. connect puts the credential into the URL, opens the
 * client and installs two callbacks that feed a table of pending replies. A request enters its id
 * in that table, goes out as text and waits there until on_text delivers the matching reply or the
 * time limit passes; a notification takes the same send path but skips the table. connect sets
 * client_ and pending_ before it hands out the object, and the other methods use both without a
 * check.
 */
#include "tovrin/transport/websocket.hpp"

namespace kelvra::tovrin {

namespace {

// Every byte but the unreserved ones as %XX, so that a credential cannot add parameters or end
// the query.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // c is unsigned so that c >> 4 stays within 0 to 15 for bytes above 0x7F: 0xE9 becomes %E9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string WebSocketTransport::url_with_credential(const std::string& url,
                                                    const std::optional<AuthConfig>& auth) {
  if (!auth) return url;
  std::string name;
  std::string value;
  if (const auto* key = std::get_if<AuthMethod::ApiKey>(&auth->method.value)) {
    name = "api_key";
    value = key->key;
  } else if (const auto* bearer = std::get_if<AuthMethod::BearerToken>(&auth->method.value)) {
    name = "token";
    value = bearer->token;
  } else {
    return url;
  }
  // A fragment would swallow the query: the parameter goes before it.
  size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
  char sep = base.find('?') == std::string::npos ? '?' : '&';
  return base + sep + name + "=" + percent_encode(value) + fragment;
}

TovrinResult<std::unique_ptr<WebSocketTransport>> WebSocketTransport::connect(
    const std::string& url, const std::optional<AuthConfig>& auth, TransportTimeouts timeouts) {
  std::unique_ptr<WebSocketTransport> transport(new WebSocketTransport());
  transport->timeouts_ = timeouts;
  transport->pending_ = std::make_shared<internal::PendingReplies>();
  platform::WebSocketOptions options;
  options.connect_timeout = timeouts.connect;
  options.max_message_bytes = kMaxMessageBytes;
  // The callbacks share ownership of the table and never touch the transport, so they may run
  // before client_ is set or after the transport is gone. Text that does not read as a reply is
  // dropped.
  auto on_text = [pending = transport->pending_](std::string text) {
    auto response = read_response(text);
    if (response.ok()) pending->deliver(std::move(response).value());
  };
  auto on_end = [pending = transport->pending_] { pending->close(); };
  auto client = platform::WebSocketClient::connect(url_with_credential(url, auth), options,
                                                   std::move(on_text), std::move(on_end));
  if (!client.ok()) {
    return TovrinError::transport("WebSocket connection failed: " + client.error().display());
  }
  transport->client_ = std::move(client).value();
  return transport;
}

TovrinResult<void> WebSocketTransport::send(std::string text) {
  auto sent = client_->send_text(std::move(text), platform::deadline_after(timeouts_.send));
  if (!sent.ok()) return TovrinError::transport("Failed to send: " + sent.error().display());
  return {};
}

TovrinResult<TovrinResponse> WebSocketTransport::send_request(const TovrinRequest& request) {
  // The id is entered before sending because the reply may arrive before send returns. Both
  // failure paths below take it out again, since nobody will wait for it.
  auto receiver = pending_->add(request.id);
  auto text = write_request(request);
  if (!text.ok()) {
    pending_->remove(request.id);
    return std::move(text).error();
  }
  if (auto sent = send(std::move(text).value()); !sent.ok()) {
    pending_->remove(request.id);
    return std::move(sent).error();
  }
  // The wait gets its own limit after the send: by default up to 10 s to send, then 10 s for the
  // reply.
  return pending_->wait(request.id, receiver, timeouts_.stream_reply(request.method));
}

TovrinResult<void> WebSocketTransport::send_notification(const TovrinNotification& notification) {
  auto text = write_notification(notification);
  if (!text.ok()) return std::move(text).error();
  return send(std::move(text).value());
}

TovrinResult<void> WebSocketTransport::close() {
  // pending_ is left alone here; on_end closes it.
  auto closed = client_->close(platform::deadline_after(timeouts_.send));
  if (!closed.ok()) return TovrinError::transport("Failed to close: " + closed.error().display());
  return {};
}

}  // namespace kelvra::tovrin
