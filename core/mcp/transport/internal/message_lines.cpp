/*
 * Bytes arrive in pieces cut anywhere and leave as one MessageLine per newline, handed to a
 * callback from within feed() or finish(). A line is gathered until it would pass the limit; from
 * then on its bytes go only through the scanner, a small state machine that tracks strings,
 * nesting depth and what is expected next at depth 1. finish() has to follow the last feed(), or
 * an unterminated last line is not handed on. Nothing here locks, so calls on one object must not
 * overlap.
 */
#include "core/mcp/transport/internal/message_lines.hpp"

#include <limits>
#include <utility>

namespace kelvra::core::mcp::transport::internal {

namespace {
// No top-level key this scanner looks for is longer.
constexpr size_t kLongestKey = 6;  // "method"
// 20 digits hold every 64-bit number.
constexpr size_t kLongestNumber = 20;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

void TopLevelIdScanner::end_number() {
  if (!value_is_id_) return;
  value_is_id_ = false;
  id_done_ = true;
  if (number_.empty() || number_.size() > kLongestNumber) return;
  uint64_t value = 0;
  for (char c : number_) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so that nothing wraps: after 1844674407370955161 a last digit 5
    // still passes, while 6 lowers the bound by one and the id stays unset.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return;
    value = value * 10 + digit;
  }
  id_ = value;
}

void TopLevelIdScanner::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        key_too_long_ = key_too_long_ || key_string_;  // no key looked for holds an escape
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (key_string_) {
          key_string_ = false;
          expect_ = Expect::kColon;
        } else if (depth_ == 1) {
          expect_ = Expect::kAfterValue;
          if (value_is_id_) {  // a string id: not one of ours
            value_is_id_ = false;
            id_done_ = true;
          }
        }
      } else if (key_string_) {
        if (key_.size() < kLongestKey) {
          key_ += c;
        } else {
          key_too_long_ = true;
        }
      }
      continue;
    }
    if (depth_ == 1 && value_is_id_ && expect_ == Expect::kAfterValue) {
      // Inside the id's number.
      if (c >= '0' && c <= '9') {
        // One digit more than allowed is kept, so that end_number() can tell a number that is too
        // long from one of 20 digits.
        if (number_.size() <= kLongestNumber) number_ += c;
        continue;
      }
      // A number has no closing mark: the first other byte ends it and then still goes through the
      // switch, as it may be the comma or brace that moves the state on.
      end_number();
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (depth_ == 1 && expect_ == Expect::kKey) {
          key_string_ = true;
          key_.clear();
          key_too_long_ = false;
        }
        break;
      case '{':
      case '[':
        if (depth_ == 1) value_is_id_ = false;  // an object or array is no id of ours
        ++depth_;
        if (depth_ == 1) expect_ = c == '{' ? Expect::kKey : Expect::kAfterValue;
        break;
      case '}':
      case ']':
        // A stray closing bracket must not wrap the unsigned depth.
        if (depth_ > 0) --depth_;
        if (depth_ == 1) expect_ = Expect::kAfterValue;
        break;
      case ':':
        if (depth_ == 1 && expect_ == Expect::kColon) {
          const bool known = !key_too_long_;
          value_is_id_ = known && key_ == "id" && !id_done_;
          has_method_ = has_method_ || (known && key_ == "method");
          expect_ = Expect::kValue;
        }
        break;
      case ',':
        if (depth_ == 1) expect_ = Expect::kKey;
        break;
      default:
        if (depth_ == 1 && expect_ == Expect::kValue && !is_blank(c)) {
          expect_ = Expect::kAfterValue;
          if (value_is_id_) {
            if (c >= '0' && c <= '9') {
              number_.assign(1, c);
            } else {
              value_is_id_ = false;  // negative, null, true, false: no id of ours
              id_done_ = true;
            }
          }
        }
        break;
    }
  }
}

std::optional<uint64_t> TopLevelIdScanner::id() const {
  if (value_is_id_) return std::nullopt;  // its number may go on
  return id_;
}

void MessageLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t newline = bytes.find('\n');
    const std::string_view part = bytes.substr(0, newline);
    if (over_) {
      length_ += part.size();
      scanner_.feed(part);
    } else if (line_.size() + part.size() > limit_) {
      // Past the limit: what was kept is measured and scanned, and nothing more is kept.
      over_ = true;
      length_ = line_.size() + part.size();
      // The scanner may hold the state of an earlier oversized line, so it starts anew; the kept
      // beginning goes in first, as the id may stand there.
      scanner_ = TopLevelIdScanner();
      scanner_.feed(line_);
      scanner_.feed(part);
      // Swapping gives the memory back, which clear() need not do.
      std::string().swap(line_);
    } else {
      line_ += part;
    }
    if (newline == std::string_view::npos) return;
    end_line();
    bytes.remove_prefix(newline + 1);
  }
}

void MessageLines::finish() {
  // After a final newline nothing is held, so no extra empty line goes out.
  if (over_ || !line_.empty()) end_line();
}

void MessageLines::end_line() {
  MessageLine line;
  if (over_) {
    line.oversized = length_;
    line.id = scanner_.id();
    line.has_method = scanner_.has_method();
    over_ = false;
    length_ = 0;
  } else {
    // The "\r" has already counted against the limit: with a limit of 16, 16 bytes and "\r\n" go
    // out as oversized 17.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    line.text = std::move(line_);
  }
  // A moved-from string has unspecified content, and the next line must start empty.
  line_.clear();
  out_(std::move(line));
}

}  // namespace kelvra::core::mcp::transport::internal
