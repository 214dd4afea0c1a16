#include "core/tools/builtin/internal/literal_prefilter.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvra::core::tools::builtin::internal {

namespace {

// Runs shorter than this filter too little to pay for the extra scan.
constexpr std::size_t kMinLiteral = 3;

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters that mean something outside a class in RE2 syntax.
bool is_meta(char c) { return std::strchr(".[]{}()*+?^$|\\", c) != nullptr; }

bool is_quantifier(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

bool same(char a, char b, bool fold) { return fold ? lower(a) == b : a == b; }

bool equal_from(const char* hay, std::string_view needle, bool fold) {
  if (!fold) return std::memcmp(hay, needle.data(), needle.size()) == 0;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (lower(hay[i]) != needle[i]) return false;
  }
  return true;
}

// How common a byte is in source code and prose, roughly: higher is more common. Letters count
// in lower case; upper-case letters and digits are rarer than most lower-case ones.
int commonness(char c) {
  static constexpr std::string_view kByFrequency = " etaoinsrlcdhu_mpf()=;.,gybw\n\t:xvk\"-/0'1q*z{}<>";
  const auto at = kByFrequency.find(lower(c));
  int rank = at == std::string_view::npos ? 0 : static_cast<int>(kByFrequency.size() - at);
  if (c >= 'A' && c <= 'Z') rank /= 2;
  return rank;
}

// Two distinct positions of the needle's rarest bytes (the same position twice for one byte).
std::pair<std::size_t, std::size_t> rare_pair(std::string_view needle) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < needle.size(); ++i) {
    if (commonness(needle[i]) < commonness(needle[best])) best = i;
  }
  std::size_t second = best;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (i == best) continue;
    if (second == best || commonness(needle[i]) < commonness(needle[second])) second = i;
  }
  return {best, second};
}

}  // namespace

bool contains_literal(std::string_view hay, std::string_view needle, bool fold) {
  const std::size_t k = needle.size();
  const std::size_t n = hay.size();
  if (k == 0) return true;
  if (n < k) return false;
  const char* s = hay.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Candidates are the positions where two of the needle's rarer bytes both fit, sixteen at a
  // time; each is then compared in full.
  const auto [p1, p2] = rare_pair(needle);
  auto upper = [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  };
  const __m128i a_lo = _mm_set1_epi8(needle[p1]);
  const __m128i a_up = _mm_set1_epi8(fold ? upper(needle[p1]) : needle[p1]);
  const __m128i b_lo = _mm_set1_epi8(needle[p2]);
  const __m128i b_up = _mm_set1_epi8(fold ? upper(needle[p2]) : needle[p2]);
  for (; i + k - 1 + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + p1));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + p2));
    const __m128i fa = _mm_or_si128(_mm_cmpeq_epi8(a, a_lo), _mm_cmpeq_epi8(a, a_up));
    const __m128i fb = _mm_or_si128(_mm_cmpeq_epi8(b, b_lo), _mm_cmpeq_epi8(b, b_up));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(fa, fb)));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (equal_from(s + i + bit, needle, fold)) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + k <= n; ++i) {
    if (same(s[i], needle[0], fold) && equal_from(s + i, needle, fold)) return true;
  }
  return false;
}

std::optional<LiteralPrefilter> LiteralPrefilter::make(std::string_view e) {
  LiteralPrefilter p;
  std::size_t i = 0;
  // Leading flag groups: "(?i)", "(?ms)" ... Turning a flag off is not understood.
  while (e.substr(i).starts_with("(?")) {
    std::size_t j = i + 2;
    while (j < e.size() && std::strchr("imsU", e[j]) != nullptr && e[j] != '\0') {
      if (e[j] == 'i') p.fold_ = true;
      ++j;
    }
    if (j >= e.size() || e[j] != ')') return std::nullopt;
    i = j + 1;
  }

  std::string best;  // the longest run of the current alternative
  std::string run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  auto end_alternative = [&]() -> bool {
    end_run();
    if (best.size() < kMinLiteral) return false;
    p.literals_.push_back(std::move(best));
    best.clear();
    return true;
  };
  // Adds one plain character (a whole UTF-8 sequence for a lead byte) to the run, unless a
  // quantifier follows, which makes it optional or repeated: then it ends the run instead.
  while (i < e.size()) {
    const char c = e[i];
    if (c == '|') {
      if (!end_alternative()) return std::nullopt;
      ++i;
      continue;
    }
    std::string piece;  // the characters this atom stands for, or empty for "something else"
    std::size_t width = 1;
    if (c == '\\') {
      if (i + 1 >= e.size()) return std::nullopt;
      const char d = e[i + 1];
      width = 2;
      if (!is_ascii_alnum(d) && static_cast<unsigned char>(d) < 0x80) {
        piece.assign(1, d);  // an escaped punctuation character stands for itself
      } else if (std::strchr("dDsSwWbB", d) == nullptr) {
        return std::nullopt;  // \p{..}, \x.., \Q..\E, \A, \z, octal ...: not understood
      }
    } else if (c == '.' || c == '^' || c == '$') {
      // one arbitrary character or an assertion: ends the run
    } else if (is_meta(c)) {
      return std::nullopt;  // groups, classes, a quantifier with nothing to repeat
    } else {
      const unsigned char u = static_cast<unsigned char>(c);
      width = u < 0x80 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
      if (i + width > e.size()) return std::nullopt;
      piece.assign(e.substr(i, width));
    }
    i += width;
    const bool quantified = i < e.size() && is_quantifier(e[i]);
    if (quantified) {
      // A counted repetition's extent is not worth parsing: give up on it.
      if (e[i] == '{') return std::nullopt;
      ++i;
      if (i < e.size() && (e[i] == '?' || e[i] == '+')) ++i;  // lazy or possessive marker
      if (i < e.size() && is_quantifier(e[i])) return std::nullopt;
      end_run();
      continue;
    }
    if (piece.empty()) {
      end_run();
      continue;
    }
    if (p.fold_) {
      const char lc = lower(piece[0]);
      // Non-ASCII characters and the letters with non-ASCII case partners end the run.
      if (piece.size() > 1 || static_cast<unsigned char>(piece[0]) >= 0x80 || lc == 'k' ||
          lc == 's') {
        end_run();
        continue;
      }
      piece[0] = lc;
    }
    run += piece;
  }
  if (!end_alternative()) return std::nullopt;
  return p;
}

bool LiteralPrefilter::may_match(std::string_view text) const {
  for (const std::string& literal : literals_) {
    if (contains_literal(text, literal, fold_)) return true;
  }
  return false;
}

}  // namespace kelvra::core::tools::builtin::internal
