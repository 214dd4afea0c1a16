#include "platform/sse.hpp"

#include <cstring>

#include "platform/utf8.hpp"

namespace kelvra::platform {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Length of the sequence a lead byte starts, or 0 for a byte that starts none.
size_t lead_length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Where a character cut off at the end of `s` begins (s.size() when the end is not inside one).
// Any lead byte is a point where decoding starts afresh, so holding back from it keeps the result
// the same as decoding the whole stream at once.
size_t incomplete_tail(std::string_view s) {
  size_t n = s.size();
  size_t stop = n >= 3 ? n - 3 : 0;
  for (size_t i = n; i > stop; --i) {
    auto b = static_cast<unsigned char>(s[i - 1]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: keep looking for its lead
    size_t need = lead_length(b);
    return (need != 0 && n - (i - 1) < need) ? i - 1 : n;
  }
  return n;
}

// Well-formedness check that skips ASCII eight bytes at a time: event streams are mostly ASCII
// with a few multi-byte characters in the text.
bool is_well_formed(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t need = lead_length(b);
    if (need == 0 || i + need > n) return false;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < need; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += need;
  }
  return true;
}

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

void SseDecoder::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (bytes.empty()) return;
  std::string joined;
  if (!utf8_tail_.empty()) {
    joined.reserve(utf8_tail_.size() + bytes.size());
    joined = utf8_tail_;
    joined.append(bytes);
    utf8_tail_.clear();
    bytes = joined;
  }
  size_t keep = incomplete_tail(bytes);
  utf8_tail_.assign(bytes.substr(keep));
  std::string_view text = bytes.substr(0, keep);
  if (!is_well_formed(text)) {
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
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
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
}

}  // namespace kelvra::platform
