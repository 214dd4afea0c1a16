#include "core/security/default_provider.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::security {

namespace {

constexpr const char* kLogTarget = "kelvra_code_core::security::default";

// Unicode white space (RE2's \s is ASCII only): the separators of phone and card numbers are
// often no-break or thin spaces in pasted text.
#define KELVRA_WS "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}"

struct Builtin {
  const char* name;
  const char* expression;
  const char* replacement;
  // Every match contains one of these texts: a text holding none of them cannot match, and the
  // (much faster) substring search lets the scan be skipped. Empty: no such shortcut.
  std::vector<std::string_view> required = {};
  // A detector of numbers: its \d and \b count the digits and the letters of every script (see
  // SensitivePattern::Compiled::transliterate).
  bool any_script = false;
};

// The decimal digits of every script (Unicode's general category Nd), for the detectors of
// numbers: a number written in Arabic-Indic, Devanagari or full-width digits is as sensitive as
// one written in 0-9. Each script has its ten digits in a row, zero first; these are the zeros of
// the rows other than 0-9 (Unicode 15), in order.
constexpr char32_t kDigitZeros[] = {
    0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
    0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,
    0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,
    0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0,
    0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950,
    0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

constexpr unsigned char utf8_lead(char32_t c) {
  if (c < 0x800) return static_cast<unsigned char>(0xC0 | (c >> 6));
  if (c < 0x10000) return static_cast<unsigned char>(0xE0 | (c >> 12));
  return static_cast<unsigned char>(0xF0 | (c >> 18));
}

// The bytes that begin one of those digits, compared sixteen at a time in next_trigger.
constexpr unsigned char kDigitLeads[] = {0xD9, 0xDB, 0xDF, 0xE0, 0xE1, 0xEA, 0xEF, 0xF0};

constexpr bool digit_leads_cover_the_digits() {
  for (char32_t zero : kDigitZeros) {
    for (char32_t c : {zero, static_cast<char32_t>(zero + 9)}) {
      bool found = false;
      for (unsigned char lead : kDigitLeads) found = found || lead == utf8_lead(c);
      if (!found) return false;
    }
  }
  for (size_t i = 1; i < std::size(kDigitZeros); ++i) {
    if (kDigitZeros[i] < kDigitZeros[i - 1] + 10) return false;
  }
  return true;
}
static_assert(digit_leads_cover_the_digits());

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_word(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// For each first byte, the second bytes (by their low six bits) with which the two begin a digit
// of another script: most letters of the scripts that have such digits are told apart by these
// two bytes alone.
constexpr std::array<uint64_t, 256> kDigitSecondBytes = [] {
  std::array<uint64_t, 256> second{};
  for (char32_t zero : kDigitZeros) {
    for (char32_t c = zero; c < zero + 10; ++c) {
      const unsigned shift = c < 0x800 ? 0 : c < 0x10000 ? 6 : 12;
      second[utf8_lead(c)] |= uint64_t{1} << ((c >> shift) & 0x3F);
    }
  }
  return second;
}();

// The code point of the well-formed sequence of `len` bytes at p[i].
char32_t decode(const unsigned char* p, size_t i, size_t len) {
  char32_t c = p[i] & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
  return c;
}

// The value of a digit outside 0-9, or -1 when `c` is none.
int other_digit_value(char32_t c) {
  const auto* after = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), c);
  return after != std::begin(kDigitZeros) && c - after[-1] < 10 ? static_cast<int>(c - after[-1])
                                                                : -1;
}

// A word character as a Unicode word boundary tells them: Alphabetic (letters, letter numbers and
// the marks that belong to them), a mark, a decimal digit, connector punctuation or a joiner.
bool is_word_code_point(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL) ||
         (U_GET_GC_MASK(u) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// The length in bytes of the digit outside 0-9 at p[i] (i < n); 0 when there is none. It calls
// no function, so that next_trigger, which calls it, stays cheap to call.
inline size_t other_digit_at(const unsigned char* p, size_t n, size_t i) {
  const unsigned char lead = p[i];
  const size_t len = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (n - i < len || ((kDigitSecondBytes[lead] >> (p[i + 1] & 0x3F)) & 1) == 0) return 0;
  char32_t c = lead & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i + k] & 0x3F);
  }
  // Not an overlong form (those leads begin no surrogate and nothing past U+10FFFF).
  return utf8_lead(c) == lead && other_digit_value(c) >= 0 ? len : 0;
}

// The length in bytes of the digit, of any script, at p[i] (i < n); 0 when there is none.
inline size_t digit_at(const unsigned char* p, size_t n, size_t i) {
  if (p[i] < 0x80) return is_digit(p[i]) ? 1 : 0;
  return other_digit_at(p, n, i);
}

// The length in bytes of the digit outside 0-9 that ends right before p[k]; 0 when there is none.
[[gnu::noinline]] size_t other_digit_before(const unsigned char* p, size_t n, size_t k) {
  size_t start = k - 1;
  while (start > 0 && k - start < 4 && (p[start] & 0xC0) == 0x80) --start;
  return other_digit_at(p, n, start) == k - start ? k - start : 0;
}

// The length in bytes of the digit, of any script, that ends right before p[k]; 0 when there is
// none.
inline size_t digit_before(const unsigned char* p, size_t n, size_t k) {
  if (k == 0) return 0;
  if (p[k - 1] < 0x80) return is_digit(p[k - 1]) ? 1 : 0;
  return other_digit_before(p, n, k);
}

// What lets the built-in detectors run on parts of a text instead of the whole (see
// `builtin_pieces`): none of them is anchored to the start or end of the text, and a line end
// inside one of their matches is always a separator of digit groups, followed by a digit (of
// any script) or an opening parenthesis. A line end followed by anything else therefore never
// lies inside a match, and cuts the text into pieces that are redacted independently with the
// same result.
bool ends_piece(std::string_view text, size_t newline) {
  if (newline + 1 >= text.size()) return true;
  return !(text[newline + 1] == '(' || digit_at(reinterpret_cast<const unsigned char*>(text.data()),
                                                text.size(), newline + 1) != 0);
}

// What may stand between two digit groups of a detected number: a closing parenthesis and at
// most one separator ("-", ".", white space, or a character of two or three bytes, as the
// Unicode spaces are), so one to four of these bytes.
bool is_gap_byte(unsigned char c) {
  return c == ')' || c == '-' || c == '.' || c == ' ' || (c >= '\t' && c <= '\r') || c >= 0x80;
}

// How a match of a built-in detector can be told from text that holds none: each contains one
// of the texts below, or is a number ending in a group of at least four digits followed by no
// word character, with at least nine digits up to there (a social security number has nine, a
// phone number ten, a card sixteen). Kept in step with the expressions above; the tests compare
// the result with the detectors run one by one.
//
// Where one of these may start: "@"; "sk-", "sk_", "pk-", "pk_"; "AKIA"; "gh" and "_" two on
// ("gh" + token letter + "_"); "eyJ"; four digits 0-9 in a row; a digit of another script (rare
// enough in tool output to be looked at one by one).
bool trigger_at(const unsigned char* p, size_t n, size_t t) {
  auto is = [&](size_t k, char c) {
    return t + k < n && p[t + k] == static_cast<unsigned char>(c);
  };
  auto digit = [&](size_t k) { return t + k < n && is_digit(p[t + k]); };
  return is(0, '@') || ((is(0, 's') || is(0, 'p')) && is(1, 'k') && (is(2, '-') || is(2, '_'))) ||
         (is(0, 'A') && is(1, 'K') && is(2, 'I') && is(3, 'A')) ||
         (is(0, 'g') && is(1, 'h') && is(3, '_')) || (is(0, 'e') && is(1, 'y') && is(2, 'J')) ||
         (digit(0) && digit(1) && digit(2) && digit(3)) || (t < n && other_digit_at(p, n, t) != 0);
}

// The first position from `i` on where trigger_at holds. Blocks where it holds nowhere are
// passed over sixteen positions at a time where the processor compares sixteen bytes at once. A
// function that calls none, so that each call is cheap: it is called once for every number.
size_t next_trigger(const unsigned char* p, size_t n, size_t i) {
#if defined(__SSE2__)
  auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // Signed compares: bytes from 0x80 up count as negative, below '0'.
  auto digit = [](__m128i v) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                         _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  };
  for (; i + 19 <= n; i += 16) {
    // Lane t of vk holds the byte k after position i + t.
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 3));
    __m128i hit = eq(v0, '@');
    hit = _mm_or_si128(
        hit, _mm_and_si128(_mm_and_si128(_mm_or_si128(eq(v0, 's'), eq(v0, 'p')), eq(v1, 'k')),
                           _mm_or_si128(eq(v2, '-'), eq(v2, '_'))));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_and_si128(eq(v0, 'A'), eq(v1, 'K')),
                                          _mm_and_si128(eq(v2, 'I'), eq(v3, 'A'))));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_and_si128(eq(v0, 'g'), eq(v1, 'h')), eq(v3, '_')));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_and_si128(eq(v0, 'e'), eq(v1, 'y')), eq(v2, 'J')));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_and_si128(digit(v0), digit(v1)),
                                          _mm_and_si128(digit(v2), digit(v3))));
    // One test for both: a lane that holds a trigger, or a byte outside ASCII. Digits of other
    // scripts are looked for only in blocks that hold such bytes, at the bytes that begin them,
    // up to the first trigger.
    if (_mm_movemask_epi8(_mm_or_si128(hit, v0)) != 0) {
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      const unsigned first = mask != 0 ? static_cast<unsigned>(__builtin_ctz(mask)) : 16;
      if (_mm_movemask_epi8(v0) != 0) {
        __m128i lead = _mm_setzero_si128();
        for (unsigned char c : kDigitLeads) lead = _mm_or_si128(lead, eq(v0, static_cast<char>(c)));
        for (auto leads = static_cast<unsigned>(_mm_movemask_epi8(lead)); leads != 0;
             leads &= leads - 1) {
          const auto lane = static_cast<unsigned>(__builtin_ctz(leads));
          if (lane > first) break;
          if (other_digit_at(p, n, i + lane) != 0) return i + lane;
        }
      }
      if (mask != 0) return i + first;
    }
  }
#endif
  while (i < n && !trigger_at(p, n, i)) ++i;
  return i;
}

// The next stretch at or after `pos` that holds one of the things every match holds (see
// trigger_at); text outside such stretches cannot match, whatever stands around it.
std::optional<std::pair<size_t, size_t>> next_candidate(std::string_view text, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t t = next_trigger(p, n, pos); t < n; t = next_trigger(p, n, t)) {
    if (p[t] < 0x80 && !is_digit(p[t])) return std::pair{t, std::min(t + 4, n)};
    // Digits 0-9 are passed over in tight loops, the rare others one by one.
    size_t end = t;
    for (;;) {
      while (end < n && is_digit(p[end])) ++end;
      const size_t d = end < n && p[end] >= 0x80 ? other_digit_at(p, n, end) : 0;
      if (d == 0) break;
      end += d;
    }
    if (end == n || !is_word(p[end])) {
      // Back from the end over digits and the gaps between them, until nine digits are found.
      size_t digits = 0;
      size_t k = end;
      for (;;) {
        for (;;) {
          while (k > 0 && is_digit(p[k - 1]) && digits < 9) {
            --k;
            ++digits;
          }
          const size_t d =
              k > 0 && p[k - 1] >= 0x80 && digits < 9 ? other_digit_before(p, n, k) : 0;
          if (d == 0) break;
          k -= d;
          ++digits;
        }
        if (digits >= 9) return std::pair{k, end};
        // Every match ends in a group of at least four digits: a shorter last group (found from
        // a digit of another script) ends none.
        if (digits < 4) break;
        size_t g = k;
        bool ascii = true;
        while (g > 0 && k - g < 4 && is_gap_byte(p[g - 1])) {
          ascii = ascii && p[g - 1] < 0x80;
          --g;
        }
        // Bytes outside ASCII may be a digit's own: then the shortest gap with a digit before it.
        if (!ascii) {
          g = k;
          for (size_t len = 1; len <= 4 && len <= k && is_gap_byte(p[k - len]); ++len) {
            if (digit_before(p, n, k - len) != 0) {
              g = k - len;
              break;
            }
          }
        }
        // Every byte of the gap is a gap byte: the first one before the digit must be too.
        if (g == k || g == 0 || digit_before(p, n, g) == 0) break;
        k = g;
      }
    }
    t = end;
  }
  return std::nullopt;
}

// Leaked: a provider may be made on the engine's threads while the exit handlers run.
const std::vector<Builtin>& kBuiltins = *new std::vector<Builtin>{
    {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", "REDACTED:SSN", {"-"}, true},
    {"email", R"(\b[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}\b)", "REDACTED:EMAIL", {"@"}},
    {"phone",
     R"((?:\+\d{1,3}[-.)" KELVRA_WS R"(]?)?\(?\d{3}\)?[-.)" KELVRA_WS R"(]?\d{3}[-.)" KELVRA_WS
     R"(]?\d{4}\b)",
     "REDACTED:PHONE",
     {},
     true},
    {"api_key",
     R"(\b(?:sk|pk)[-_][a-zA-Z0-9]{20,}\b)",
     "REDACTED:API_KEY",
     {"sk-", "sk_", "pk-", "pk_"}},
    {"credit_card",
     R"(\b\d{4}[-)" KELVRA_WS R"(]?\d{4}[-)" KELVRA_WS R"(]?\d{4}[-)" KELVRA_WS R"(]?\d{4}\b)",
     "REDACTED:CC",
     {},
     true},
    {"aws_key", R"(\bAKIA[0-9A-Z]{16}\b)", "REDACTED:AWS_KEY", {"AKIA"}},
    {"github_token", R"(\bgh[pousr]_[a-zA-Z0-9]{36,}\b)", "REDACTED:GITHUB_TOKEN", {"gh"}},
    {"jwt", R"(\beyJ[a-zA-Z0-9_-]+\.eyJ[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+\b)", "REDACTED:JWT", {"eyJ"}},
};

#undef KELVRA_WS

// One piece of an expanded label: literal text, or the text of capture group `group`.
struct Piece {
  std::string literal;
  int group = -1;  // -1: literal; otherwise a group index
};

bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Parses a replacement template. A reference to a group that does not exist expands to nothing
// (it is dropped here); "$" not followed by a name or a closed brace is an ordinary character.
std::vector<Piece> parse_template(std::string_view text, const re2::RE2& re) {
  std::vector<Piece> pieces;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) pieces.push_back({std::move(literal), -1});
    literal.clear();
  };
  auto reference = [&](std::string_view name) {
    flush();
    int group = -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (name.size() <= 9) {
        int n = std::stoi(std::string(name));
        if (n <= re.NumberOfCapturingGroups()) group = n;
      }
    } else {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it != named.end()) group = it->second;
    }
    if (group >= 0) pieces.push_back({"", group});
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      literal += c;
      ++i;
      continue;
    }
    char next = text[i + 1];
    if (next == '$') {
      literal += '$';
      i += 2;
    } else if (next == '{') {
      size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        literal += '$';
        ++i;
      } else {
        reference(text.substr(i + 2, close - i - 2));
        i = close + 1;
      }
    } else if (is_name_char(next)) {
      size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      reference(text.substr(i + 1, end - i - 1));
      i = end;
    } else {
      literal += '$';
      ++i;
    }
  }
  flush();
  return pieces;
}

bool is_ascii(std::string_view text) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

size_t next_char(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

struct SensitivePattern::Compiled {
  explicit Compiled(std::string_view expression, const re2::RE2::Options& options)
      : re(re2::StringPiece(expression.data(), expression.size()), options) {}
  re2::RE2 re;
  std::vector<Piece> label;  // "[" + replacement + "]", parsed
  int groups_needed = 1;     // submatches to extract per match: the whole match and referenced ones
  bool any_script = false;
  std::vector<std::string> required;

  // False when `text` holds none of the required texts, so that no match is possible.
  bool may_match(std::string_view text) const {
    if (required.empty()) return true;
    return std::any_of(required.begin(), required.end(), [&](const std::string& r) {
      return text.find(r) != std::string_view::npos;
    });
  }

  // The text as an any-script expression reads it, when that differs from `text`: every digit
  // of another script as the digit 0-9 of its value, and every other word character outside
  // ASCII (Alphabetic, a mark, connector punctuation or a joiner, as a Unicode \b counts them) as
  // the letter "a"; every other byte as it stands. RE2's \d and \b know ASCII only, so the
  // expression then finds what it would find with Unicode's \d and \b in `text` itself; classes
  // of all the world's digits and letters instead would make each provider many milliseconds
  // slower to build. `origin[i]` is where the byte `seen[i]` comes from in `text`, and
  // origin[seen.size()] is text.size().
  bool transliterate(std::string_view text, std::string& seen, std::vector<size_t>& origin) const {
    if (!any_script || is_ascii(text)) return false;
    seen.clear();
    origin.clear();
    seen.reserve(text.size());
    origin.reserve(text.size() + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
      const size_t len = p[i] < 0x80 ? 1 : platform::utf8_char_length(text, i);
      if (len > 1) {
        const char32_t c = decode(p, i, len);
        char ascii = 0;
        if (const int value = other_digit_value(c); value >= 0) {
          ascii = static_cast<char>('0' + value);
        } else if (is_word_code_point(c)) {
          ascii = 'a';
        }
        if (ascii != 0) {
          seen += ascii;
          origin.push_back(i);
          i += len;
          continue;
        }
      }
      seen.append(text.substr(i, len));
      for (size_t k = 0; k < len; ++k) origin.push_back(i + k);
      i += len;
    }
    origin.push_back(text.size());
    return true;
  }
};

platform::Result<SensitivePattern> SensitivePattern::compile(std::string name,
                                                             std::string_view expression,
                                                             std::string replacement,
                                                             std::vector<std::string> required,
                                                             bool any_script) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(int64_t{64} << 20);  // room for the DFA cache on large outputs
  auto compiled = std::make_shared<Compiled>(expression, options);
  if (!compiled->re.ok()) return platform::Error(compiled->re.error());
  compiled->any_script = any_script;
  compiled->required = std::move(required);
  compiled->label = parse_template("[" + replacement + "]", compiled->re);
  for (const Piece& p : compiled->label) {
    compiled->groups_needed = std::max(compiled->groups_needed, p.group + 1);
  }
  SensitivePattern pattern;
  pattern.name_ = std::move(name);
  pattern.replacement_ = std::move(replacement);
  pattern.compiled_ = std::move(compiled);
  return pattern;
}

const std::string& SensitivePattern::source() const { return compiled_->re.pattern(); }

const re2::RE2& SensitivePattern::expression() const { return compiled_->re; }

namespace {

// Every non-overlapping match of `re` in `text`, left to right; an empty match right where the
// previous match ended is skipped. `groups` receives the submatches of each match.
template <typename F>
void scan(const re2::RE2& re, std::string_view text, int ngroups, F&& on_match) {
  re2::StringPiece whole(text.data(), text.size());
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  size_t pos = 0;
  std::optional<size_t> last_end;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), ngroups)) break;
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    if (start == end && last_end && *last_end == end) {
      if (pos >= text.size()) break;
      pos = next_char(text, pos);
      continue;
    }
    on_match(start, end, groups);
    last_end = end;
    if (start == end) {
      if (end >= text.size()) break;
      pos = next_char(text, end);
    } else {
      pos = end;
    }
  }
}

// Where the text the expression saw (`seen`, see Compiled::transliterate) puts an offset in the
// text itself.
struct Origin {
  std::string_view seen;
  const std::vector<size_t>* origin = nullptr;  // null: the text itself was seen

  size_t operator()(size_t offset) const { return origin ? (*origin)[offset] : offset; }
  std::pair<size_t, size_t> span(const re2::StringPiece& piece) const {
    const auto start = static_cast<size_t>(piece.data() - seen.data());
    return {(*this)(start), (*this)(start + piece.size())};
  }
};

}  // namespace

void SensitivePattern::for_each_match(std::string_view text,
                                      const std::function<void(size_t, size_t)>& on_match) const {
  if (!compiled_->may_match(text)) return;
  std::string seen;
  std::vector<size_t> origin;
  const bool other = compiled_->transliterate(text, seen, origin);
  const Origin from{other ? std::string_view(seen) : text, other ? &origin : nullptr};
  scan(compiled_->re, from.seen, 1,
       [&](size_t start, size_t end, const std::vector<re2::StringPiece>&) {
         on_match(from(start), from(end) - from(start));
       });
}

std::string SensitivePattern::redact(std::string_view text) const {
  if (!compiled_->may_match(text)) return std::string(text);
  std::string seen;
  std::vector<size_t> origin;
  const bool other = compiled_->transliterate(text, seen, origin);
  const Origin from{other ? std::string_view(seen) : text, other ? &origin : nullptr};
  std::string out;
  size_t copied = 0;
  bool any = false;
  scan(compiled_->re, from.seen, compiled_->groups_needed,
       [&](size_t start, size_t end, const std::vector<re2::StringPiece>& groups) {
         if (!any) {
           out.reserve(text.size());
           any = true;
         }
         out.append(text.data() + copied, from(start) - copied);
         for (const Piece& p : compiled_->label) {
           if (p.group < 0) {
             out += p.literal;
           } else if (const re2::StringPiece& group = groups[static_cast<size_t>(p.group)];
                      group.data() != nullptr) {
             // The group's bytes as they stand in `text`, not as the expression saw them.
             const auto [begin, finish] = from.span(group);
             out.append(text.data() + begin, finish - begin);
           }
         }
         copied = from(end);
       });
  if (!any) return std::string(text);
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

DefaultSecurityConfig DefaultSecurityConfig::enabled() {
  DefaultSecurityConfig config;
  config.enable_taint_tracking = true;
  config.enable_output_sanitization = true;
  config.enable_default_security = true;
  return config;
}

std::vector<SensitivePattern> DefaultSecurityProvider::builtin_patterns() {
  std::vector<SensitivePattern> patterns;
  for (const Builtin& b : kBuiltins) {
    auto pattern = SensitivePattern::compile(
        b.name, b.expression, b.replacement,
        std::vector<std::string>(b.required.begin(), b.required.end()), b.any_script);
    if (!pattern.ok()) {
      // A defect of the program, caught by the tests; the engine runs inside a host process
      // and must not stop it, so the detector is left out.
      KLOG_ERROR(kLogTarget).field("pattern", b.name)
          << "Invalid built-in regex pattern: " << pattern.error().display();
      continue;
    }
    patterns.push_back(std::move(pattern).value());
  }
  return patterns;
}

DefaultSecurityProvider::DefaultSecurityProvider(DefaultSecurityConfig config)
    : config_(std::move(config)),
      patterns_(builtin_patterns()),
      builtin_count_(patterns_.size()),
      registry_(std::make_shared<Registry>()) {
  for (const CustomPattern& custom : config_.custom_patterns) {
    auto pattern = SensitivePattern::compile(custom.name, custom.expression, custom.replacement);
    if (!pattern.ok()) {
      KLOG_WARN(kLogTarget) << "Skipping invalid custom security pattern '" << custom.name
                            << "': " << pattern.error().display();
      continue;
    }
    patterns_.push_back(std::move(pattern).value());
  }
}

void DefaultSecurityProvider::taint_input(std::string_view text) {
  if (!config_.enable_taint_tracking) return;
  // Found before the lock is taken; the values themselves never leave this function.
  std::vector<std::pair<const std::string*, std::string_view>> found;
  for (const SensitivePattern& pattern : patterns_) {
    pattern.for_each_match(text, [&](size_t start, size_t length) {
      found.emplace_back(&pattern.name(), text.substr(start, length));
    });
  }
  if (found.empty()) return;
  std::vector<std::string> fingerprints;
  fingerprints.reserve(found.size());
  for (const auto& [name, value] : found) {
    fingerprints.push_back(*name + ":" + platform::sha256_hex(value));
  }
  std::unique_lock lock(registry_->mu);
  for (auto& f : fingerprints) registry_->entries.insert(std::move(f));
}

std::string DefaultSecurityProvider::redact_builtins(std::string_view text) const {
  // Only the pieces holding something a detector needs are redacted, detector by detector; the
  // text between them, where none can match, is copied as it is.
  std::string out;
  size_t pos = 0;
  while (auto hit = next_candidate(text, pos)) {
    if (out.empty()) out.reserve(text.size() + 64);
    size_t begin = std::max(hit->first, pos);
    while (begin > pos && !(text[begin - 1] == '\n' && ends_piece(text, begin - 1))) --begin;
    size_t end = hit->second;
    while (end < text.size() && !(text[end] == '\n' && ends_piece(text, end))) ++end;
    out.append(text.data() + pos, begin - pos);
    std::string piece(text.substr(begin, end - begin));
    for (size_t i = 0; i < builtin_count_; ++i) piece = patterns_[i].redact(piece);
    out += piece;
    pos = end;
  }
  if (pos == 0) return std::string(text);
  out.append(text.data() + pos, text.size() - pos);
  return out;
}

std::string DefaultSecurityProvider::sanitize_output(std::string_view text) {
  if (!config_.enable_output_sanitization) return std::string(text);
  std::string result = redact_builtins(text);
  for (size_t i = builtin_count_; i < patterns_.size(); ++i) result = patterns_[i].redact(result);
  return result;
}

void DefaultSecurityProvider::wipe() {
  std::unique_lock lock(registry_->mu);
  registry_->entries.clear();
}

void DefaultSecurityProvider::register_hooks(hooks::HookEngine& /*engine*/) {}

void DefaultSecurityProvider::teardown() {}

std::vector<std::string> DefaultSecurityProvider::taint_entries() const {
  std::vector<std::string> entries;
  {
    std::shared_lock lock(registry_->mu);
    entries.assign(registry_->entries.begin(), registry_->entries.end());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace kelvra::core::security
