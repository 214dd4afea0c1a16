#include "core/security/stream_sanitizer.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace kelvra::core::security {
namespace {

// The largest character boundary at or before `pos`.
size_t char_start(std::string_view text, size_t pos) {
  return platform::prefix_on_char_boundary(text, pos).size();
}

}  // namespace

bool StreamSanitizer::release(size_t cut, const std::string& whole, std::string& out) {
  if (cut == 0) return false;
  std::string head = provider_.sanitize_output(std::string_view(pending_).substr(0, cut));
  const std::string tail = provider_.sanitize_output(std::string_view(pending_).substr(cut));
  if (whole.size() != head.size() + tail.size() || whole.compare(0, head.size(), head) != 0 ||
      whole.compare(head.size(), std::string::npos, tail) != 0) {
    return false;  // a match reaches across the cut (or its context does)
  }
  out = std::move(head);
  pending_.erase(0, cut);
  return true;
}

std::string StreamSanitizer::push(std::string_view increment) {
  pending_.append(increment);
  if (pending_.size() <= kWindow) return {};
  const size_t cut = char_start(pending_, pending_.size() - kWindow);
  const std::string whole = provider_.sanitize_output(pending_);
  std::string out;
  if (release(cut, whole, out)) return out;
  // Something near the cut is being redacted: cut in front of the first redacted text instead.
  const size_t same = static_cast<size_t>(
      std::mismatch(pending_.begin(), pending_.end(), whole.begin(), whole.end()).first -
      pending_.begin());
  const size_t before = char_start(pending_, std::min(same, cut));
  if (before < cut && release(before, whole, out)) return out;
  if (pending_.size() > kMaxHeld) {
    out = provider_.sanitize_output(std::string_view(pending_).substr(0, cut));
    pending_.erase(0, cut);
  }
  return out;
}

std::string StreamSanitizer::finish() {
  std::string out = provider_.sanitize_output(pending_);
  pending_.clear();
  return out;
}

}  // namespace kelvra::core::security
