// One supervised session's connection to its harness: the transport and the two identifiers that
// the handshake and every event carry.
//
//   auto client = TovrinClient::make(Transport{Transport::Stdio{"harness", {}}});
//   auto hello = client->handshake();                       // "tovrin/handshake"
//   auto verdict = client->send_event(EventType::PreAction, payload);
//
// Events of the kinds that expect a decision go as requests and return the harness's Decision;
// the others go as notifications and return Allow at once. Neither call retries or adds a time
// limit of its own: the transport's bounds hold.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tovrin/error.hpp"
#include "tovrin/protocol.hpp"
#include "tovrin/transport/transport.hpp"

namespace kelvra::tovrin {

class TovrinClient {
 public:
  // Builds and connects the transport; sends nothing.
  static TovrinResult<std::unique_ptr<TovrinClient>> make(Transport transport,
                                                          TransportTimeouts timeouts = {});
  // Over a transport already built (tests, other carriers).
  explicit TovrinClient(std::shared_ptr<TransportLayer> transport);

  TovrinResult<HandshakeResponse> handshake();
  TovrinResult<Decision> send_event(EventType type, Value payload);

  const std::string& session_id() const { return session_id_; }
  const std::string& agent_id() const { return agent_id_; }
  const std::shared_ptr<TransportLayer>& transport() const { return transport_; }

 private:
  std::string session_id_;
  std::string agent_id_;
  std::shared_ptr<TransportLayer> transport_;
};

// The current time as an event writes it: RFC 3339 in UTC with "+00:00", a fraction only when it
// is not zero (3, 6 or 9 digits).
std::string event_timestamp(std::chrono::system_clock::time_point now);

}  // namespace kelvra::tovrin
