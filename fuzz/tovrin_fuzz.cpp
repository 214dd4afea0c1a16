// Feeds arbitrary bytes to the supervision client's readers of what a harness sends: the JSON-RPC
// reply envelope, and the decision and handshake records inside its result. Any crash, hang or
// sanitizer finding is a fault; every input is legal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tovrin/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = kelvra::tovrin::read_response(text);
  if (response.ok() && response->result) {
    if (auto decision = kelvra::tovrin::read_decision(*response->result); decision.ok()) {
      (void)decision->debug_string();
    }
    (void)kelvra::tovrin::read_handshake_response(*response->result);
  }
  return 0;
}
