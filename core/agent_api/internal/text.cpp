/*
 * Copies text one UTF-8 character at a time, holding back each white-space run until another
 * character follows.
 */
#include "core/agent_api/internal/text.hpp"

#include "platform/utf8.hpp"

namespace kelvra::core::agent_api::internal {

std::string collapse_unicode_whitespace(std::string_view text) {
  std::string out;
  size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    if (const size_t space = platform::unicode_white_space_at(text, pos)) {
      // Stays false while the output is empty, so leading white space vanishes; a trailing run is
      // never written.
      pending_space = !out.empty();
      pos += space;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    const size_t len = platform::utf8_char_length(text, pos);
    out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

}  // namespace kelvra::core::agent_api::internal
