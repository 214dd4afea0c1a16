// The carriers of Tovrin messages: the interface every transport implements and the setting that
// says which one a client uses.
//
// Every operation may be called from several threads at once. A request blocks until its reply,
// an error or the transport's own time limit; a notification waits for no reply.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovrin/auth.hpp"
#include "tovrin/error.hpp"
#include "tovrin/protocol.hpp"

namespace kelvra::tovrin {

class TransportLayer {
 public:
  virtual ~TransportLayer() = default;

  virtual TovrinResult<TovrinResponse> send_request(const TovrinRequest& request) = 0;
  virtual TovrinResult<void> send_notification(const TovrinNotification& notification) = 0;
  virtual TovrinResult<void> close() = 0;
};

// How long a transport waits. The defaults are the ones in force; a test passes shorter ones to
// reach a time-out in milliseconds.
struct TransportTimeouts {
  // The handshake, on every transport: a session waits for it while it opens.
  std::chrono::milliseconds handshake{10000};
  // Any other request on a stream (stdio, WebSocket) waiting for its reply once it is written.
  std::chrono::milliseconds reply{10000};
  // Writing one message into a stdio child's input (a child that stops reading cannot hold a
  // sender, or the write lock, for longer), or sending one WebSocket message or the close.
  std::chrono::milliseconds send{10000};
  // Connecting a WebSocket, with TLS and the opening handshake.
  std::chrono::milliseconds connect{10000};
  // Any other HTTP exchange, from the moment it is sent to the end of the reply body.
  std::chrono::milliseconds http_exchange{30000};

  // The bound on a request with `method` waiting for its reply on a stream.
  std::chrono::milliseconds stream_reply(const std::string& method) const {
    return method == kMethodHandshake ? handshake : reply;
  }
};

// Which harness to reach, and how.
struct Transport {
  struct Stdio {
    std::string program;
    std::vector<std::string> args;
  };
  struct Http {
    std::string url;
    std::optional<AuthConfig> auth;
  };
  struct WebSocket {
    std::string url;  // ws:// or wss://
    std::optional<AuthConfig> auth;
  };
  struct Grpc {
    std::string url;
    std::optional<AuthConfig> auth;
  };
  struct UnixSocket {
    std::string path;
  };

  std::variant<Stdio, Http, WebSocket, Grpc, UnixSocket> value;
};

}  // namespace kelvra::tovrin
