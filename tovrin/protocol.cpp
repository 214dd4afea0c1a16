/*
 * Converts protocol messages between C++ records and JSON text, and renders decisions for logs.
 * Outgoing data takes two steps: a record becomes a Value through its field table, then the
 * envelope writer puts that Value under `params` and checks the finished text. Incoming data
 * mirrors this: `read_response` parses the envelope and leaves `result` as a loose Value, which
 * `read_handshake_response` or `read_decision` then checks against the expected record. The field
 * tables hold the wire names and say which members may be missing, so a change to a record's
 * members needs a matching change there.
 */
#include "tovrin/protocol.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/encoding.hpp"
#include "platform/json/json.hpp"
#include "platform/json/writer.hpp"

namespace kelvra::tovrin {

namespace json = platform::json;

// The id is drawn here, so sending the same content again through a new `make` gives a different
// id.
TovrinRequest TovrinRequest::make(std::string_view method, Value params) {
  return {"2.0", platform::uuid_v4(), std::string(method), std::move(params)};
}

// There is no id to fill in: under JSON-RPC 2.0 a message without one is a notification, and the
// receiver must not answer it.
TovrinNotification TovrinNotification::make(std::string_view method, Value params) {
  return {"2.0", std::string(method), std::move(params)};
}

namespace {

// Writes {"jsonrpc":…,["id":…,]"method":…,"params":…}; `params` keeps its keys sorted, as a
// free value always does.
TovrinResult<std::string> write_envelope(const std::string& jsonrpc, const std::string* id,
                                         const std::string& method, const Value& params) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string(jsonrpc);
  // A null pointer marks a notification, and the member is then left out altogether. Writing
  // `"id":null` instead would not make it a notification under JSON-RPC.
  if (id) {
    w.key("id");
    w.string(*id);
  }
  w.key("method");
  w.string(method);
  w.key("params");
  w.value(params);
  w.end_object();
  // A text that would not read back as given (ill-formed UTF-8, a float that is not finite) is
  // not sent: the harness would judge something other than what the agent does.
  if (!w.faithful()) return TovrinError::serialization("cannot write " + w.first_loss());
  // The size is known only once the whole text is built, so this bounds what is sent, not the
  // memory used to build it. A text of exactly 16777216 bytes still passes; one byte more is
  // refused.
  if (out.size() > kMaxMessageBytes) {
    return TovrinError::serialization(
        fmt::format("message of {} bytes is larger than {} bytes", out.size(), kMaxMessageBytes));
  }
  return out;
}

}  // namespace

TovrinResult<std::string> write_request(const TovrinRequest& request) {
  return write_envelope(request.jsonrpc, &request.id, request.method, request.params);
}

TovrinResult<std::string> write_notification(const TovrinNotification& notification) {
  return write_envelope(notification.jsonrpc, nullptr, notification.method, notification.params);
}

// The length is checked before parsing, so an oversized reply is refused without being parsed. It
// is reported as a parse error, which lets callers treat it like any other unreadable reply. A
// successful read proves only the envelope's shape: `result` and `error` may both be absent, and
// the caller has to decide what that means.
platform::Result<TovrinResponse> read_response(std::string_view text) {
  if (text.size() > kMaxMessageBytes) {
    return platform::Error(
        platform::ErrorKind::kParse,
        fmt::format("reply of {} bytes is larger than {} bytes", text.size(), kMaxMessageBytes));
  }
  return json::from_text<TovrinResponse>(text);
}

// A harness error must carry both code and message; `data` may be missing. The code has to fit a
// signed 32-bit integer, so 2147483648 makes the whole reply unreadable and is not wrapped to a
// negative number.
KELVRA_JSON_DEFINE(TovrinErrorObject,
                   json::record<TovrinErrorObject>(
                       "TovrinErrorObject", json::field("code", &TovrinErrorObject::code),
                       json::field("message", &TovrinErrorObject::message),
                       json::optional("data", &TovrinErrorObject::data)))

KELVRA_JSON_DEFINE(TovrinResponse,
                   json::record<TovrinResponse>("TovrinResponse",
                                                json::field("jsonrpc", &TovrinResponse::jsonrpc),
                                                json::field("id", &TovrinResponse::id),
                                                json::optional("result", &TovrinResponse::result),
                                                json::optional("error", &TovrinResponse::error)))

// --- payload records --------------------------------------------------------------------------

namespace {
// The one table of wire names for event types, used for naming, reading and writing alike. Being a
// function-local static, it is built once on first use, so code running during static
// initialization elsewhere can call it too. A new EventType needs an entry here before it has a
// name on the wire.
const auto& event_type_enum() {
  static const auto e =
      json::string_enum<EventType>("EventType", {
                                                    {"handshake", EventType::Handshake},
                                                    {"pre_action", EventType::PreAction},
                                                    {"post_action", EventType::PostAction},
                                                    {"pre_prompt", EventType::PrePrompt},
                                                    {"post_response", EventType::PostResponse},
                                                    {"session_start", EventType::SessionStart},
                                                    {"session_end", EventType::SessionEnd},
                                                    {"error", EventType::Error},
                                                    {"query", EventType::Query},
                                                    {"heartbeat", EventType::Heartbeat},
                                                });
  return e;
}
}  // namespace

std::string_view event_type_name(EventType type) { return event_type_enum().name_of(type); }

// This choice decides whether `send_event` waits for a verdict. Types not listed fall to the
// default and are sent as notifications, for which the caller gets Allow without the harness being
// asked. A new type that must be able to block something therefore has to be added to the cases
// above the default.
bool expects_decision(EventType type) {
  switch (type) {
    case EventType::Handshake:
    case EventType::PreAction:
    case EventType::PrePrompt:
    case EventType::Query:
      return true;
    default:
      return false;
  }
}

// Reading and writing share the same table, so the text written for a type is the text that reads
// back as it.
void json_read(json::Reader& reader, EventType& out) { event_type_enum().read(reader, out); }
void json_write(json::Writer& writer, const EventType& value) {
  event_type_enum().write(writer, value);
}

// Absent metadata is omitted instead of being written as null, so such an event has six members. A
// map that is present but empty still counts as present and makes seven. The order of the fields
// here does not set the order on the wire, since the resulting Value keeps its keys sorted.
KELVRA_JSON_DEFINE(
    TovrinEvent,
    json::record<TovrinEvent>("TovrinEvent", json::field("event_type", &TovrinEvent::event_type),
                              json::field("session_id", &TovrinEvent::session_id),
                              json::field("agent_id", &TovrinEvent::agent_id),
                              json::field("timestamp", &TovrinEvent::timestamp),
                              json::field("depth", &TovrinEvent::depth),
                              json::field("payload", &TovrinEvent::payload),
                              json::optional("metadata", &TovrinEvent::metadata).omit_if_absent()))

KELVRA_JSON_DEFINE(AgentInfo,
                   json::record<AgentInfo>("AgentInfo",
                                           json::field("framework", &AgentInfo::framework),
                                           json::field("version", &AgentInfo::version),
                                           json::field("capabilities", &AgentInfo::capabilities)))

KELVRA_JSON_DEFINE(HandshakeRequest,
                   json::record<HandshakeRequest>(
                       "HandshakeRequest",
                       json::field("protocol_version", &HandshakeRequest::protocol_version),
                       json::field("agent_info", &HandshakeRequest::agent_info),
                       json::field("session_id", &HandshakeRequest::session_id),
                       json::field("agent_id", &HandshakeRequest::agent_id)))

KELVRA_JSON_DEFINE(HarnessInfo,
                   json::record<HarnessInfo>("HarnessInfo", json::field("name", &HarnessInfo::name),
                                             json::field("version", &HarnessInfo::version),
                                             json::field("capabilities",
                                                         &HarnessInfo::capabilities)))

KELVRA_JSON_DEFINE(HarnessConfig,
                   json::record<HarnessConfig>(
                       "HarnessConfig", json::optional("timeout_ms", &HarnessConfig::timeout_ms),
                       json::optional("batch_size", &HarnessConfig::batch_size),
                       json::optional("max_depth", &HarnessConfig::max_depth)))

KELVRA_JSON_DEFINE(HandshakeResponse,
                   json::record<HandshakeResponse>(
                       "HandshakeResponse",
                       json::field("protocol_version", &HandshakeResponse::protocol_version),
                       json::field("harness_info", &HandshakeResponse::harness_info),
                       json::optional("session_token", &HandshakeResponse::session_token),
                       json::optional("config", &HandshakeResponse::config)))

KELVRA_JSON_DEFINE(
    Decision,
    json::tagged_union<Decision>(
        "Decision", "decision", &Decision::value,
        json::alternative("allow", json::variant_record<Decision::Allow>(
                                       "Decision::Allow",
                                       json::optional("modified_payload",
                                                      &Decision::Allow::modified_payload),
                                       json::optional("metadata", &Decision::Allow::metadata))),
        json::alternative("block",
                          json::variant_record<Decision::Block>(
                              "Decision::Block", json::field("reason", &Decision::Block::reason),
                              json::optional("metadata", &Decision::Block::metadata))),
        json::alternative("modify",
                          json::variant_record<Decision::Modify>(
                              "Decision::Modify",
                              json::field("modified_payload", &Decision::Modify::modified_payload),
                              json::optional("metadata", &Decision::Modify::metadata))),
        json::alternative("defer",
                          json::variant_record<Decision::Defer>(
                              "Decision::Defer",
                              json::field("retry_after_ms", &Decision::Defer::retry_after_ms),
                              json::optional("reason", &Decision::Defer::reason))),
        json::alternative("escalate", json::variant_record<Decision::Escalate>(
                                          "Decision::Escalate",
                                          json::field("reason", &Decision::Escalate::reason),
                                          json::optional("escalation_target",
                                                         &Decision::Escalate::escalation_target)))))

Value to_value(const TovrinEvent& event) { return json::to_value(event); }
Value to_value(const HandshakeRequest& request) { return json::to_value(request); }

// Takes the `result` already lifted out of the envelope. Missing optional parts are accepted, but
// a part that is present must fit its record: a `max_depth` of 4294967296 fails the whole read
// because the field has 32 bits.
platform::Result<HandshakeResponse> read_handshake_response(const Value& result) {
  return json::from_value<HandshakeResponse>(result);
}

// The "decision" member picks the alternative, and the other members are then read against that
// alternative's fields. So {"decision":"block"} fails for want of a reason, while
// {"decision":"allow"} is complete. Names match exactly: "Allow" is an unknown variant and gives
// an error, not a default verdict.
platform::Result<Decision> read_decision(const Value& result) {
  return json::from_value<Decision>(result);
}

namespace {
// Going through the JSON writer quotes and escapes the text, so a line break inside it stays on
// one log line. A present text "None" prints as Some("None") and can't be mistaken for an absent
// one.
std::string debug_opt_text(const std::optional<std::string>& s) {
  return s ? "Some(" + json::dump(Value(nlohmann::json(*s))) + ")" : "None";
}
std::string debug_opt_value(const std::optional<Value>& v) {
  return v ? "Some(" + json::dump(*v) + ")" : "None";
}
std::string debug_metadata(const std::optional<Decision::Metadata>& m) {
  if (!m) return "None";
  // Starts as an explicit object because a default nlohmann value is null. Without this, an empty
  // but present map would print as Some(null) instead of Some({}).
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : *m) obj[k] = v.get();
  return "Some(" + json::dump(obj) + ")";
}
}  // namespace

std::string Decision::debug_string() const {
  // One overload per alternative of `value`: std::visit does not compile if an alternative can't
  // be handled, so a case added to Decision must also be given its text here.
  struct Visitor {
    std::string operator()(const Allow& a) const {
      return "Allow { modified_payload: " + debug_opt_value(a.modified_payload) +
             ", metadata: " + debug_metadata(a.metadata) + " }";
    }
    std::string operator()(const Block& b) const {
      return "Block { reason: " + json::dump(Value(nlohmann::json(b.reason))) +
             ", metadata: " + debug_metadata(b.metadata) + " }";
    }
    std::string operator()(const Modify& m) const {
      // The payload is required in this case, so it prints bare: a null payload shows as `null`,
      // whereas Allow would show an absent one as `None`.
      return "Modify { modified_payload: " + json::dump(m.modified_payload) +
             ", metadata: " + debug_metadata(m.metadata) + " }";
    }
    std::string operator()(const Defer& d) const {
      // With a delay of 250 and no reason this gives "Defer { retry_after_ms: 250, reason: None
      // }".
      return "Defer { retry_after_ms: " + std::to_string(d.retry_after_ms) +
             ", reason: " + debug_opt_text(d.reason) + " }";
    }
    std::string operator()(const Escalate& e) const {
      return "Escalate { reason: " + json::dump(Value(nlohmann::json(e.reason))) +
             ", escalation_target: " + debug_opt_text(e.escalation_target) + " }";
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace kelvra::tovrin
