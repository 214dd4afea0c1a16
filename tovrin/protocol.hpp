// The Tovrin Protocol's messages: JSON-RPC 2.0 envelopes and the records they carry.
//
// The client writes requests and notifications and reads responses; it never reads a request nor
// writes a response. On the wire an envelope is compact JSON with its own members in the order
// jsonrpc, id, method, params; every object inside `params` has its keys in ascending byte order:
//
//   {"jsonrpc":"2.0","id":"…","method":"tovrin/event","params":{"agent_id":"…","depth":0,
//    "event_type":"pre_action","payload":{…},"session_id":"…","timestamp":"…+00:00"}}
//
// A harness answers a request with {"jsonrpc":"2.0","id":"…","result":{"decision":"allow"}} or an
// "error" object. Replies are read strictly: exactly one JSON object, no repeated member, `id` a
// string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/declare.hpp"
#include "platform/json/value.hpp"
#include "tovrin/error.hpp"

namespace kelvra::tovrin {

using platform::json::Value;

inline constexpr std::string_view kMethodHandshake = "tovrin/handshake";
inline constexpr std::string_view kMethodEvent = "tovrin/event";

// The largest message the client reads or writes. A harness sending more is not answering.
inline constexpr size_t kMaxMessageBytes = size_t{16} * 1024 * 1024;

struct TovrinRequest {
  std::string jsonrpc;
  std::string id;  // a fresh random UUID per request
  std::string method;
  Value params;

  static TovrinRequest make(std::string_view method, Value params);
};

struct TovrinNotification {
  std::string jsonrpc;
  std::string method;
  Value params;

  static TovrinNotification make(std::string_view method, Value params);
};

struct TovrinErrorObject {
  int32_t code = 0;
  std::string message;
  std::optional<Value> data;
};

struct TovrinResponse {
  std::string jsonrpc;
  std::string id;
  std::optional<Value> result;  // null reads as absent
  std::optional<TovrinErrorObject> error;
};

// The compact JSON text of an envelope; fails (with the writer's description) when a text inside
// is not well-formed UTF-8 or the text would pass kMaxMessageBytes.
TovrinResult<std::string> write_request(const TovrinRequest& request);
TovrinResult<std::string> write_notification(const TovrinNotification& notification);

// Reads one reply. The error is the JSON reader's description ("missing field `id` at line 1
// column 20").
platform::Result<TovrinResponse> read_response(std::string_view text);

// --- payload records --------------------------------------------------------------------------

enum class EventType {
  Handshake,
  PreAction,
  PostAction,
  PrePrompt,
  PostResponse,
  SessionStart,
  SessionEnd,
  Error,
  Query,
  Heartbeat,
};

// "handshake", "pre_action", ...
std::string_view event_type_name(EventType type);
// Whether an event of this type is sent as a request whose reply carries a Decision (handshake,
// pre_action, pre_prompt, query) rather than as a notification.
bool expects_decision(EventType type);

struct TovrinEvent {
  EventType event_type = EventType::Heartbeat;
  std::string session_id;
  std::string agent_id;
  std::string timestamp;  // RFC 3339, UTC written as +00:00
  uint32_t depth = 0;
  Value payload;
  std::optional<std::map<std::string, Value>> metadata;  // left out when absent
};

struct AgentInfo {
  std::string framework;
  std::string version;
  std::vector<std::string> capabilities;
};

struct HandshakeRequest {
  std::string protocol_version;
  AgentInfo agent_info;
  std::string session_id;
  std::string agent_id;
};

struct HarnessInfo {
  std::string name;
  std::string version;
  std::vector<std::string> capabilities;
};

struct HarnessConfig {
  std::optional<uint64_t> timeout_ms;
  std::optional<uint64_t> batch_size;
  std::optional<uint32_t> max_depth;
};

struct HandshakeResponse {
  std::string protocol_version;
  HarnessInfo harness_info;
  std::optional<std::string> session_token;
  std::optional<HarnessConfig> config;
};

// The harness's verdict on an event sent as a request.
struct Decision {
  using Metadata = std::map<std::string, Value>;
  struct Allow {
    std::optional<Value> modified_payload;  // null reads as absent
    std::optional<Metadata> metadata;
  };
  struct Block {
    std::string reason;
    std::optional<Metadata> metadata;
  };
  struct Modify {
    Value modified_payload;  // required; null is a payload
    std::optional<Metadata> metadata;
  };
  struct Defer {
    uint64_t retry_after_ms = 0;
    std::optional<std::string> reason;
  };
  struct Escalate {
    std::string reason;
    std::optional<std::string> escalation_target;
  };

  std::variant<Allow, Block, Modify, Defer, Escalate> value;

  // "Allow { modified_payload: None, metadata: None }" style, for logs.
  std::string debug_string() const;
};

// The records as JSON values (objects with sorted keys), for `params`.
Value to_value(const TovrinEvent& event);
Value to_value(const HandshakeRequest& request);

// Reads a reply's `result`; the error is the JSON reader's description.
platform::Result<HandshakeResponse> read_handshake_response(const Value& result);
platform::Result<Decision> read_decision(const Value& result);

KELVRA_JSON_DECLARE(EventType);
KELVRA_JSON_DECLARE(TovrinEvent);
KELVRA_JSON_DECLARE(AgentInfo);
KELVRA_JSON_DECLARE(HandshakeRequest);
KELVRA_JSON_DECLARE(HarnessInfo);
KELVRA_JSON_DECLARE(HarnessConfig);
KELVRA_JSON_DECLARE(HandshakeResponse);
KELVRA_JSON_DECLARE(Decision);
KELVRA_JSON_DECLARE(TovrinErrorObject);
KELVRA_JSON_DECLARE(TovrinResponse);

}  // namespace kelvra::tovrin
