// Feeds arbitrary bytes to the configuration loader: HCL parsing, the conversion of the body tree
// into a JSON document and the reading of every configuration record. Besides the sanitizers'
// findings, it traps when a failure is not a Config error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config/code_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = kelvra::core::config::CodeConfig::from_hcl(text);
  if (!config.ok() && config.error().kind() != kelvra::core::error::CodeErrorKind::Config) {
    __builtin_trap();
  }
  if (config.ok()) (void)config->default_model_config();
  return 0;
}
