/*
 * Connects to a harness over stdio, HTTP or WebSocket and trades handshake and event messages with
 * it. Outgoing records become JSON values, are wrapped in an envelope and go to the transport; a
 * reply passes through `result_of` and then a typed reader. Failures come back as a TovrinError
 * instead of being thrown here. The two identifiers drawn at construction go into the handshake
 * and into events, which lets the harness tie them together.
 */
#include "tovrin/client.hpp"

#include "platform/encoding.hpp"
#include "tovrin/transport/http.hpp"
#include "tovrin/transport/stdio.hpp"
#include "tovrin/transport/websocket.hpp"

namespace kelvra::tovrin {

namespace {

// The braces fill members by position, and session_id and agent_id are both strings, so swapping
// them would still compile.
HandshakeRequest hello(const std::string& session_id, const std::string& agent_id) {
  return {"2.0",
          {"kelvra-tovrin", "2.0.2", {"pre_action", "post_action", "pre_prompt", "query", "batch"}},
          session_id,
          agent_id};
}

// The reply's result, or why there is none. `what` names the exchange in the harness's error.
TovrinResult<Value> result_of(TovrinResponse response, const char* what) {
  // The error is tested first, so a reply holding both members counts as a failure. Only its
  // message survives: "denied" becomes "Handshake failed: denied", while code and data are
  // dropped.
  if (response.error) {
    return TovrinError::protocol(std::string(what) + " failed: " + response.error->message);
  }
  // A `"result":null` also ends here, because null reads as absent.
  if (!response.result) return TovrinError::protocol("Missing result");
  return std::move(*response.result);
}

}  // namespace

std::string event_timestamp(std::chrono::system_clock::time_point now) {
  std::string text = platform::format_rfc3339(now, platform::FractionDigits::kAuto);
  // Only the trailing letter changes: "2023-11-14T22:13:20Z" becomes "2023-11-14T22:13:20+00:00".
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

TovrinClient::TovrinClient(std::shared_ptr<TransportLayer> transport)
    : session_id_(platform::uuid_v4()),
      agent_id_(platform::uuid_v4()),
      transport_(std::move(transport)) {}

TovrinResult<std::unique_ptr<TovrinClient>> TovrinClient::make(Transport transport,
                                                               TransportTimeouts timeouts) {
  std::shared_ptr<TransportLayer> layer;
  if (auto* stdio = std::get_if<Transport::Stdio>(&transport.value)) {
    auto t = StdioTransport::spawn(std::move(stdio->program), std::move(stdio->args), timeouts);
    if (!t.ok()) return std::move(t).error();
    layer = std::move(t).value();
  } else if (auto* http = std::get_if<Transport::Http>(&transport.value)) {
    auto t = HttpTransport::make(std::move(http->url), std::move(http->auth), timeouts);
    if (!t.ok()) return std::move(t).error();
    // This factory yields the transport itself, so it is moved into shared ownership here.
    layer = std::make_shared<HttpTransport>(std::move(t).value());
  } else if (auto* socket = std::get_if<Transport::WebSocket>(&transport.value)) {
    auto t = WebSocketTransport::connect(socket->url, socket->auth, timeouts);
    if (!t.ok()) return std::move(t).error();
    layer = std::move(t).value();
  } else if (std::holds_alternative<Transport::Grpc>(transport.value)) {
    return TovrinError::capability_not_supported("gRPC transport not yet implemented");
  } else {
    return TovrinError::capability_not_supported("Unix socket transport not yet implemented");
  }
  return std::make_unique<TovrinClient>(std::move(layer));
}

// Nothing from the reply is stored in the client; a session token or config reaches the caller
// only through the returned record.
TovrinResult<HandshakeResponse> TovrinClient::handshake() {
  auto request = TovrinRequest::make(kMethodHandshake, to_value(hello(session_id_, agent_id_)));
  auto response = transport_->send_request(request);
  if (!response.ok()) return std::move(response).error();
  auto result = result_of(std::move(response).value(), "Handshake");
  if (!result.ok()) return std::move(result).error();
  auto decoded = read_handshake_response(*result);
  // A harness refusal is a protocol error, while a result of the wrong shape becomes a
  // serialization error, so callers can tell them apart by kind.
  if (!decoded.ok()) return TovrinError::serialization(decoded.error().display());
  return std::move(decoded).value();
}

TovrinResult<Decision> TovrinClient::send_event(EventType type, Value payload) {
  TovrinEvent event;
  event.event_type = type;
  event.session_id = session_id_;
  event.agent_id = agent_id_;
  event.timestamp = event_timestamp(std::chrono::system_clock::now());
  event.depth = 0;
  event.payload = std::move(payload);
  Value params = to_value(event);
  if (!expects_decision(type)) {
    auto sent =
        transport_->send_notification(TovrinNotification::make(kMethodEvent, std::move(params)));
    if (!sent.ok()) return std::move(sent).error();
    // This Allow means that the notification was sent, not that the harness judged the event. A
    // failed send has already returned its error above.
    return Decision{Decision::Allow{}};
  }
  auto response = transport_->send_request(TovrinRequest::make(kMethodEvent, std::move(params)));
  if (!response.ok()) return std::move(response).error();
  auto result = result_of(std::move(response).value(), "Event");
  if (!result.ok()) return std::move(result).error();
  auto decision = read_decision(*result);
  if (!decision.ok()) return TovrinError::serialization(decision.error().display());
  return std::move(decision).value();
}

}  // namespace kelvra::tovrin
