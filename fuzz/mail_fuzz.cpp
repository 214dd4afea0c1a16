// Internet messages and RTF: the MIME splitter with its decoders and the best-body choice, and the
// RTF control-word scanner.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/docs/internal/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kelvra::core::docs::internal;
  const EmailPart part = parse_email_part(text);
  (void)collect_best_mail_body(part);
  (void)rtf_to_text(text);
  return 0;
}
