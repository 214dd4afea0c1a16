#include "core/tools/output_cap.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace kelvra::core::tools {

namespace {

// Everything CappedText holds before it only counts: what cap_output leaves whole.
constexpr std::size_t kKeepLimit = kOutputCap + kClosingRoom;

// `kept` cut for showing, closed by the notice; `total_chars` counts what was never kept too.
std::string cut_and_close(std::string kept, std::uint64_t dropped_chars, std::string_view hint) {
  const std::uint64_t total = platform::char_count(kept) + dropped_chars;
  kept.resize(cap_cut_point(kept));
  const std::uint64_t shown = platform::char_count(kept);
  if (!kept.empty() && kept.back() != '\n') kept.push_back('\n');
  kept += truncation_notice(shown, total, hint);
  return kept;
}

}  // namespace

std::string truncation_notice(std::uint64_t shown_chars, std::uint64_t total_chars,
                              std::string_view hint) {
  std::string out = "[output truncated: ";
  out += platform::grouped_digits(shown_chars);
  out += " of ";
  out += platform::grouped_digits(total_chars);
  out += " characters shown; ";
  out += hint;
  out += ']';
  return out;
}

std::string lines_truncation_notice(std::uint64_t first_line, std::uint64_t last_line,
                                    std::uint64_t bytes_left) {
  std::string out = "[output truncated: lines ";
  out += platform::grouped_digits(first_line);
  out += " to ";
  out += platform::grouped_digits(last_line);
  out += " shown, ";
  out += platform::grouped_digits(bytes_left);
  out += " more bytes of the file not shown; ";
  out += kRestOfFile;
  out += ", continuing at offset ";
  out += std::to_string(last_line);
  out += ']';
  return out;
}

std::size_t cap_cut_point(std::string_view text) {
  if (text.size() <= kOutputCap) return text.size();
  const std::string_view head = platform::prefix_on_char_boundary(text, kOutputCap);
  const std::size_t line_end = head.rfind('\n');
  if (line_end != std::string_view::npos && head.size() - (line_end + 1) <= kLineEndReach) {
    return line_end + 1;
  }
  return head.size();
}

void cap_output(std::string& text, std::string_view hint) {
  if (text.size() <= kKeepLimit) return;
  // Only the head is copied, the rest counted where it lies; assigning the result releases the
  // whole text's buffer, which a shrunk string would go on holding.
  const std::uint64_t dropped = platform::char_count(std::string_view(text).substr(kKeepLimit));
  text = cut_and_close(text.substr(0, kKeepLimit), dropped, hint);
}

void CappedText::append(std::string_view piece) {
  if (dropped_bytes_ == 0) {
    const std::size_t room = kKeepLimit - kept_.size();
    if (piece.size() <= room) {
      kept_.append(piece);
      return;
    }
    // Bytes, not characters: the cut in finish() lies well before this point.
    kept_.append(piece.substr(0, room));
    piece.remove_prefix(room);
  }
  dropped_bytes_ += piece.size();
  dropped_chars_ += platform::char_count(piece);
}

bool CappedText::full() const { return kept_.size() >= kKeepLimit; }

void CappedText::count(std::uint64_t bytes, std::uint64_t chars) {
  dropped_bytes_ += bytes;
  dropped_chars_ += chars;
}

std::string CappedText::finish() && {
  if (dropped_bytes_ == 0) return std::move(kept_);
  return cut_and_close(std::move(kept_), dropped_chars_, hint_);
}

}  // namespace kelvra::core::tools
