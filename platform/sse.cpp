/*
 * Turns the bytes of an event stream into events and, separately, counts where events end. In
 * SseDecoder, feed() holds back a split character, repairs ill-formed UTF-8 and passes text to
 * feed_text(), which cuts it into lines; process_line() collects their fields until a blank line
 * dispatches. What a chunk leaves unfinished stays in members, so chunks must come in stream
 * order. After fail(), feed() returns at once until finish() resets the decoder. SseEventEnds
 * keeps only three flags between chunks and stores no text.
 */
#include "platform/sse.hpp"

#include <cstring>

#include "platform/utf8.hpp"

namespace kelvra::platform {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

size_t find_line_end(std::string_view s, size_t from) {
  const char* base = s.data();
  size_t n = s.size() - from;
  const void* lf = std::memchr(base + from, '\n', n);
  size_t lf_at = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) : s.size();
  // A CR can only end the line earlier than the LF found.
  const void* cr = std::memchr(base + from, '\r', lf_at - from);
  if (cr) return static_cast<size_t>(static_cast<const char*>(cr) - base);
  return lf ? lf_at : std::string_view::npos;
}

}  // namespace

void SseDecoder::fail(std::string message) {
  error_ = std::move(message);
  std::string().swap(line_);
  std::string().swap(data_);
  std::string().swap(repaired_);
  utf8_tail_.clear();
}

void SseDecoder::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (bytes.empty() || error_) return;
  std::string joined;
  if (!utf8_tail_.empty()) {
    joined.reserve(utf8_tail_.size() + bytes.size());
    joined = utf8_tail_;
    joined.append(bytes);
    utf8_tail_.clear();
    bytes = joined;
  }
  // `keep` is where an incomplete last character starts: for "a\xE2\x82" it is 1, and the two
  // bytes wait for the next chunk.
  size_t keep = utf8_incomplete_tail(bytes);
  utf8_tail_.assign(bytes.substr(keep));
  std::string_view text = bytes.substr(0, keep);
  if (!is_valid_utf8(text)) {
    repaired_ = utf8_lossy(text);
    text = repaired_;
  }
  if (!started_ && !text.empty()) {
    // The tail hold keeps a split mark together, so it is whole here when present.
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    started_ = true;
  }
  feed_text(text, out);
}

void SseDecoder::feed_text(std::string_view text, std::vector<SseEvent>& out) {
  size_t pos = 0;
  const size_t n = text.size();
  if (skip_lf_ && n > 0) {
    if (text[0] == '\n') pos = 1;
    skip_lf_ = false;
  }
  while (pos < n) {
    size_t end = find_line_end(text, pos);
    // The held part plus the new part, checked before anything is appended, so line_ never grows
    // past kMaxSize. With 10 bytes held, pos 4 and end 9, the line has 15.
    size_t line_size = line_.size() + (end == std::string_view::npos ? n : end) - pos;
    if (line_size > kMaxSize) {
      fail("Event stream line longer than " + std::to_string(kMaxSize >> 20) + " MiB");
      return;
    }
    if (end == std::string_view::npos) {
      line_.append(text.substr(pos));
      return;
    }
    if (line_.empty()) {
      process_line(text.substr(pos, end - pos), out);
    } else {
      line_.append(text.substr(pos, end - pos));
      process_line(line_, out);
      line_.clear();
    }
    if (error_) return;
    if (text[end] == '\r') {
      if (end + 1 < n) {
        if (text[end + 1] == '\n') ++end;
      } else {
        skip_lf_ = true;
      }
    }
    pos = end + 1;
  }
}

void SseDecoder::process_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    // Each data line leaves at least its "\n", so an empty data_ means that none came; a lone
    // "data" line still dispatches an event with empty data.
    if (data_.empty()) {
      event_type_.clear();
      return;
    }
    data_.pop_back();  // the "\n" after the last data line
    SseEvent ev;
    ev.event = event_type_.empty() ? std::string("message") : std::move(event_type_);
    ev.data = std::move(data_);
    ev.id = last_id_;
    out.push_back(std::move(ev));
    data_.clear();
    event_type_.clear();
    return;
  }
  if (line.front() == ':') return;
  std::string_view field = line;
  std::string_view value;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (data_.size() + value.size() + 1 > kMaxSize) {
      // fail() frees line_, which `line` and `value` may point into, so neither may be read after
      // it.
      fail("Event stream event longer than " + std::to_string(kMaxSize >> 20) + " MiB");
      return;
    }
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_type_.assign(value);
  } else if (field == "id") {
    // An empty value passes this check and clears the id.
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    // Nineteen digits fit in 64 bits, so std::stoull cannot go out of range here, and the other
    // two checks rule out text it could not convert.
    if (!value.empty() && value.size() <= 19 &&
        value.find_first_not_of("0123456789") == std::string_view::npos) {
      retry_ms_ = std::stoull(std::string(value));
    }
  }
}

void SseDecoder::finish() {
  utf8_tail_.clear();
  started_ = false;
  skip_lf_ = false;
  line_.clear();
  data_.clear();
  event_type_.clear();
  last_id_.clear();
  error_.reset();
}

size_t SseEventEnds::feed(std::string_view bytes) {
  // From one line end to the next: the bytes between them are text whatever they are, and a
  // reply is mostly text. A chunk without CR, the usual kind, is searched for CR only once.
  size_t ends = 0;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  const char* next_cr = nullptr;  // the next CR at or after p, or `end`; null until looked for
  while (p < end) {
    if (next_cr == nullptr || next_cr < p) {
      const void* cr = std::memchr(p, '\r', static_cast<size_t>(end - p));
      next_cr = cr != nullptr ? static_cast<const char*>(cr) : end;
    }
    // Stopping at the next CR finds whichever line end comes first. With a CR at p the length is
    // zero, so `at` is p and no text is noted.
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(next_cr - p));
    const char* at = lf != nullptr ? static_cast<const char*>(lf) : next_cr;
    if (at > p) {
      line_has_text_ = true;
      after_cr_ = false;
    }
    if (at == end) break;
    const char c = *at;
    p = at + 1;
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    // In "a\r\n\n" the CR closes a line with text and opens the block, the first LF is skipped
    // above, and the second is a blank line that ends the block: one end.
    if (line_has_text_) {
      block_open_ = true;
      line_has_text_ = false;
    } else if (block_open_) {
      ++ends;
      block_open_ = false;
    }
  }
  return ends;
}

}  // namespace kelvra::platform
