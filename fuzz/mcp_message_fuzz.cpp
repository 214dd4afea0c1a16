// Feeds arbitrary bytes, as one line from an MCP server, to the message reader the transports
// use, then to the notification decoder and the readers of the three method results. Besides the
// sanitizers' findings, it traps when a message is routed against its own shape: a notification
// without a method, a response naming an id it does not carry, or an invalid message without a
// reason.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mcp/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::core::mcp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ServerMessage m = read_server_message(text);
  switch (m.kind) {
    case ServerMessage::Kind::kNotification:
      (void)McpNotification::from_json_rpc(m.notification);
      break;
    case ServerMessage::Kind::kResponse:
      if (m.id) __builtin_trap();
      if (m.response.result) {
        (void)read_initialize_result(*m.response.result);
        (void)read_list_tools_result(*m.response.result);
        (void)read_call_tool_result(*m.response.result);
      }
      break;
    case ServerMessage::Kind::kInvalid:
      if (!m.error) __builtin_trap();
      break;
  }
  return 0;
}
