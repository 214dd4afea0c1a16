// Escaping text so that it stays on one line and reads back unambiguously: how messages show a
// value they found, how debug renderings quote strings, how log lines carry fields.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::platform {

// How a control character other than newline, return and tab is written.
enum class ControlEscape {
  kBraced,   // "\u{1b}", and NUL as "\0"
  kFourHex,  // "\u001B"
  kHexByte,  // "\x1b"
};

// Appends `text` with newline, return and tab written "\n", "\r", "\t", the other C0 controls and
// DEL in `form`, and, when `escape_quotes`, `"` and `\` behind a backslash. Every other byte is
// copied as it is.
void append_escaped(std::string& out, std::string_view text, ControlEscape form,
                    bool escape_quotes = true);

// `text` in double quotes, escaped in the braced form: how a message shows the text it found.
std::string debug_quoted(std::string_view text);

}  // namespace kelvra::platform
