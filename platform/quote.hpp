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

// The most characters of an input from the model or a host that a message repeats.
inline constexpr size_t kMaxEchoedChars = 200;

// How a message repeats an input from the model or a host: its first kMaxEchoedChars characters,
// then, when there was more, "… (N characters)" with the whole length. Never cuts a character.
std::string echo_excerpt(std::string_view text);

// How a message shows a value that could be a secret (a key pasted where a name belongs): its
// first 4 characters and its length, "sk-a… (51 characters)"; a value of 4 characters or fewer
// is shown as its length alone.
std::string masked_value(std::string_view text);

// Whether `text` looks like a secret rather than a name: at least 20 characters with no "/" and
// no white space, and either a prefix keys are issued with ("sk-", "ghp_", "AKIA", ...) or a run
// of at least 16 letters and digits that mixes both at high entropy (random text, not words and
// dates). Model and provider names ("claude-sonnet-4-20250514") do not.
bool looks_like_secret(std::string_view text);

// How a message shows a value that may have been pasted where a name belongs: masked_value when
// it looks like a secret, else as written, cut as echo_excerpt cuts it.
std::string shown_value(std::string_view text);

}  // namespace kelvra::platform
