/*
 * Turns text into forms fit for messages: escaped, cut to an excerpt, or reduced to a few leading
 * characters and a length. shown_value joins the last two, masking what looks_like_secret flags
 * and excerpting the rest. Cuts and lengths go by characters, through prefix_of_chars and
 * char_count, while escaping and the entropy test work byte by byte. No state is kept between
 * calls.
 */
#include "platform/quote.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace kelvra::platform {

void append_escaped(std::string& out, std::string_view text, ControlEscape form,
                    bool escape_quotes) {
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative, fail the 0x20 test below and be
    // escaped as controls.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '"':
      case '\\':
        if (escape_quotes) out += '\\';
        out += ch;
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
      continue;
    }
    switch (form) {
      case ControlEscape::kBraced:
        out += c == 0 ? std::string("\\0") : fmt::format("\\u{{{:x}}}", c);
        break;
      case ControlEscape::kFourHex:
        out += fmt::format("\\u{:04X}", c);
        break;
      case ControlEscape::kHexByte:
        out += fmt::format("\\x{:02x}", c);
        break;
    }
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, ControlEscape::kBraced);
  out += '"';
  return out;
}

std::string echo_excerpt(std::string_view text) {
  const std::string_view kept = prefix_of_chars(text, kMaxEchoedChars);
  // Equal byte sizes mean nothing was cut, so characters are counted only for text that was
  // shortened.
  if (kept.size() == text.size()) return std::string(text);
  return fmt::format("{}\u2026 ({} characters)", kept, char_count(text));
}

std::string masked_value(std::string_view text) {
  const size_t chars = char_count(text);
  // Four leading characters would be the whole of such a value.
  if (chars <= 4) return fmt::format("({} characters)", chars);
  return fmt::format("{}\u2026 ({} characters)", prefix_of_chars(text, 4), chars);
}

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Shannon entropy of the bytes of `run`, in bits per byte.
double entropy_bits(std::string_view run) {
  std::array<size_t, 256> counts{};
  for (char c : run) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  for (size_t n : counts) {
    // Skips log2(0); an empty run has only zero counts, so it never divides by its size and yields
    // 0.
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(run.size());
    bits -= p * std::log2(p);
  }
  return bits;
}

// Random letters and digits: 16 draws from 62 symbols give about 3.8 bits each, 32 hexadecimal
// digits about 3.9; names made of words and dates break into short runs first.
bool random_looking(std::string_view run) {
  constexpr size_t kMinRun = 16;
  // Sixteen different characters give 4 bits and pass; eight characters used twice each give 3 and
  // fail.
  constexpr double kMinBits = 3.5;
  if (run.size() < kMinRun) return false;
  bool letter = false;
  bool digit = false;
  // Whatever is not a digit counts as a letter, which holds because the caller passes only runs of
  // is_alnum characters.
  for (char c : run) (c >= '0' && c <= '9' ? digit : letter) = true;
  return letter && digit && entropy_bits(run) >= kMinBits;
}

}  // namespace

bool looks_like_secret(std::string_view text) {
  constexpr size_t kMinChars = 20;
  if (char_count(text) < kMinChars) return false;
  for (char c : text) {
    // Runs before the prefix test, so a known prefix does not flag text with a slash or white
    // space.
    if (c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
  }
  static constexpr std::string_view kKeyPrefixes[] = {
      "sk-",   "sk_",  "pk_",  "rk_",  "ghp_",  "gho_",        "ghu_",
      "ghs_",  "ghr_", "hf_",  "gsk_", "xoxb-", "github_pat_", "glpat-",
      "xoxp-", "AKIA", "ASIA", "AIza", "key-",  "pplx-",       "tvly-"};
  for (std::string_view prefix : kKeyPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && is_alnum(text[end])) ++end;
    if (random_looking(text.substr(start, end - start))) return true;
    // Steps over the separator. After a run that ends the text, start is size() + 1, and the loop
    // stops before substr could throw.
    start = end + 1;
  }
  return false;
}

std::string shown_value(std::string_view text) {
  return looks_like_secret(text) ? masked_value(text) : echo_excerpt(text);
}

}  // namespace kelvra::platform
