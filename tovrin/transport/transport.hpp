// The carriers of Tovrin messages: the interface every transport implements and the setting that
// says which one a client uses.
//
// Every operation may be called from several threads at once. A request blocks until its reply,
// an error or the transport's own time limit; a notification waits for no reply.
#pragma once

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
