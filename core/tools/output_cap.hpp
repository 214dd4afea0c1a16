// The one bound on every text a tool hands the model: built-in tools, MCP tools, sub-agents'
// answers, refusals. A text longer than the cap is cut on a character boundary (at a line end
// when one is near) and closed by a line that says how much was left out and how to get the rest:
//
//   [output truncated: 102,371 of 4,000,001 characters shown; narrow the command ...]
//
// Tools that can produce much keep to the cap while they produce (CappedText), so that a huge
// output is never held whole; whatever reaches the registry longer than the cap plus room for
// such closing lines is cut there by the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra::core::tools {

// The most bytes of a tool's own text the model is shown.
inline constexpr std::size_t kOutputCap = 102400;
// What a tool may add after its capped text to say what was left out (a closing line, a count
// of matches, a time-out notice). A text up to kOutputCap + kClosingRoom bytes is left whole.
inline constexpr std::size_t kClosingRoom = 4096;
// A cut moves back to the end of a line when that loses at most this many bytes, so that
// ordinary lines are shown whole.
inline constexpr std::size_t kLineEndReach = 4096;

// How the closing line says to get the rest, per kind of tool.
inline constexpr std::string_view kRestOfCommand =
    "narrow the command, or redirect its output to a file and read the file with offset/limit";
inline constexpr std::string_view kRestOfFile = "read the file with offset/limit";
inline constexpr std::string_view kRestOfAnswer = "ask for a narrower answer";
inline constexpr std::string_view kRestOfTool = "call the tool with narrower arguments";

// "[output truncated: {shown} of {total} characters shown; {hint}]", the numbers grouped by
// thousands.
std::string truncation_notice(std::uint64_t shown_chars, std::uint64_t total_chars,
                              std::string_view hint);

// "[output truncated: lines {first} to {last} shown, {bytes_left} more bytes of the file not
// shown; read the file with offset/limit, continuing at offset {last}]": the closing line of a
// file's numbered lines cut at the cap, where reading stopped, so that what is left is known in
// bytes only.
std::string lines_truncation_notice(std::uint64_t first_line, std::uint64_t last_line,
                                    std::uint64_t bytes_left);

// Where a text longer than kOutputCap is cut: at most kOutputCap bytes, on a character boundary,
// moved back to just after a "\n" when one lies within kLineEndReach of the cut.
std::size_t cap_cut_point(std::string_view text);

// `text` kept within the cap: unchanged when it is at most kOutputCap + kClosingRoom bytes, else
// cut at cap_cut_point and closed by the truncation notice (on a line of its own).
void cap_output(std::string& text, std::string_view hint = kRestOfTool);

// A text built piece by piece (a command's output as it is read) that never holds more than the
// cap: past it, pieces are only counted. finish() gives what cap_output would give for the whole
// text, without it ever being held whole.
class CappedText {
 public:
  explicit CappedText(std::string_view hint = kRestOfTool) : hint_(hint) {}

  // Adds UTF-8 text (a piece may end inside a character; the next continues it).
  void append(std::string_view piece);
  void push_back(char c) { append(std::string_view(&c, 1)); }

  // Whether something was given beyond what is kept.
  bool over() const { return dropped_bytes_ > 0; }
  // Whether nothing more is kept: from now on text is only counted, so a producer may hand over
  // its size (count) instead of the text.
  bool full() const;
  // Once full(): text not given, by its bytes and characters, counted as append would count it.
  void count(std::uint64_t bytes, std::uint64_t chars);
  // Everything given, in bytes, kept or not.
  std::uint64_t total_bytes() const { return kept_.size() + dropped_bytes_; }

  // The text: whole when it fitted, else cut and closed by the notice.
  std::string finish() &&;

 private:
  std::string hint_;
  std::string kept_;  // the first bytes given, up to kOutputCap + kClosingRoom
  std::uint64_t dropped_bytes_ = 0;
  std::uint64_t dropped_chars_ = 0;
};

}  // namespace kelvra::core::tools
