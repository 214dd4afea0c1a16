#include "core/security/default_provider.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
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
  // A detector of numbers: its \d and its \b at either end count the digits and the letters of
  // every script (see any_script_expression).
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

bool may_begin_other_digit(unsigned char c) {
  return std::find(std::begin(kDigitLeads), std::end(kDigitLeads), c) != std::end(kDigitLeads);
}

// The length in bytes of the digit, of any script, at p[i] (i < n); 0 when there is none.
size_t digit_at(const unsigned char* p, size_t n, size_t i) {
  if (p[i] < 0x80) return is_digit(p[i]) ? 1 : 0;
  if (!may_begin_other_digit(p[i])) return 0;
  const size_t len =
      platform::utf8_char_length(std::string_view(reinterpret_cast<const char*>(p), n), i);
  if (len < 2) return 0;
  char32_t c = p[i] & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
  const auto* after = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), c);
  return after != std::begin(kDigitZeros) && c - after[-1] < 10 ? len : 0;
}

// The length in bytes of the digit, of any script, that ends right before p[k]; 0 when there is
// none.
size_t digit_before(const unsigned char* p, size_t n, size_t k) {
  if (k == 0) return 0;
  if (p[k - 1] < 0x80) return is_digit(p[k - 1]) ? 1 : 0;
  size_t start = k - 1;
  while (start > 0 && k - start < 4 && (p[start] & 0xC0) == 0x80) --start;
  return digit_at(p, n, start) == k - start ? k - start : 0;
}

// What lets the built-in detectors run on parts of a text instead of the whole (see
// `builtin_pieces`): none of them is anchored to the start or end of the text, and a line end
// inside one of their matches is always a separator of digit groups, followed by a digit (of
// any script) or an opening parenthesis. A line end followed by anything else therefore never
// lies inside a match, and cuts the text into pieces that are redacted independently with the
// same result.
bool ends_piece(std::string_view text, size_t newline) {
  if (newline + 1 >= text.size()) return true;
  return !(text[newline + 1] == '(' ||
           digit_at(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    newline + 1) != 0);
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
         (digit(0) && digit(1) && digit(2) && digit(3)) ||
         (t < n && p[t] >= 0x80 && digit_at(p, n, t) != 0);
}

// The first position from `i` on where trigger_at holds. Blocks where it holds nowhere are
// passed over sixteen positions at a time where the processor compares sixteen bytes at once.
size_t next_trigger(const unsigned char* p, size_t n, size_t i) {
#if defined(__SSE2__)
  auto eq = [](__m128i v, unsigned char c) {
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c)));
  };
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
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // Lanes where a digit of another script may begin, looked at only in blocks that are not
    // all ASCII; each such lane is then decoded to see whether it holds one.
    if (_mm_movemask_epi8(v0) != 0) {
      __m128i lead = eq(v0, kDigitLeads[0]);
      for (size_t k = 1; k < std::size(kDigitLeads); ++k) {
        lead = _mm_or_si128(lead, eq(v0, kDigitLeads[k]));
      }
      mask |= static_cast<unsigned>(_mm_movemask_epi8(lead));
    }
    for (; mask != 0; mask &= mask - 1) {
      const size_t t = i + static_cast<size_t>(__builtin_ctz(mask));
      if (p[t] < 0x80 || digit_at(p, n, t) != 0) return t;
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
    if (digit_at(p, n, t) == 0) return std::pair{t, std::min(t + 4, n)};
    size_t end = t;
    while (end < n) {
      const size_t d = digit_at(p, n, end);
      if (d == 0) break;
      end += d;
    }
    if (end == n || !is_word(p[end])) {
      // Back from the end over digits and the gaps between them, until nine digits are found.
      size_t digits = 0;
      size_t k = end;
      for (;;) {
        while (digits < 9) {
          const size_t d = digit_before(p, n, k);
          if (d == 0) break;
          k -= d;
          ++digits;
        }
        if (digits >= 9) return std::pair{k, end};
        // The shortest gap, all of gap bytes, with a digit before it.
        size_t g = 0;
        for (size_t len = 1; len <= 4 && len <= k && is_gap_byte(p[k - len]); ++len) {
          if (digit_before(p, n, k - len) != 0) {
            g = k - len;
            break;
          }
        }
        if (g == 0) break;
        k = g;
      }
    }
    t = end;
  }
  return std::nullopt;
}

const Builtin kBuiltins[] = {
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

size_t next_char(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// The digits of every script, as the items of a bracketed class.
std::string digit_class_items() {
  std::string items = "0-9";
  for (char32_t zero : kDigitZeros) {
    items += fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", static_cast<uint32_t>(zero),
                         static_cast<uint32_t>(zero + 9));
  }
  return items;
}

// RE2's \d and \b know ASCII only. In an any-script expression \d becomes the class of the digits
// of every script, and a \b at either end, where it stands next to a digit, becomes what it means
// there: a character that is no word character (letters, marks, digits and letter numbers of
// any script, connector punctuation and the joiners inside words; in ASCII exactly
// [0-9A-Za-z_]), or the start or end of the text. RE2 has no look-around, so that character is
// matched too, outside a group that holds the value itself. Returns the expression and that
// group's number.
std::pair<std::string, int> any_script_expression(std::string_view expression) {
  const std::string digits = digit_class_items();
  const std::string not_word = "[^" + digits + R"(\p{L}\p{M}\p{Nl}\p{Pc}\x{200C}\x{200D}])";
  const bool before = expression.starts_with(R"(\b)");
  const bool after = expression.ends_with(R"(\b)") && !expression.ends_with(R"(\\b)");
  if (before) expression.remove_prefix(2);
  if (after) expression.remove_suffix(2);
  std::string body;
  bool in_class = false;
  for (size_t i = 0; i < expression.size(); ++i) {
    const char c = expression[i];
    if (c == '\\' && i + 1 < expression.size()) {
      if (expression[i + 1] == 'd') {
        body += in_class ? digits : "[" + digits + "]";
      } else {
        body.append(expression.substr(i, 2));
      }
      ++i;
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    body += c;
  }
  if (!before && !after) return {body, 0};
  return {(before ? "(?:^|" + not_word + ")" : std::string()) + "(" + body + ")" +
              (after ? R"((?:\z|)" + not_word + ")" : std::string()),
          1};
}

}  // namespace

struct SensitivePattern::Compiled {
  explicit Compiled(std::string_view expression, const re2::RE2::Options& options)
      : re(re2::StringPiece(expression.data(), expression.size()), options) {}
  re2::RE2 re;
  std::string source;        // the expression as given
  std::vector<Piece> label;  // "[" + replacement + "]", parsed
  int groups_needed = 1;     // submatches to extract per match: the whole match and referenced ones
  int value_group = 0;       // the group that holds the value (see any_script_expression)
  bool any_script = false;
  std::vector<std::string> required;

  // False when `text` holds none of the required texts, so that no match is possible.
  bool may_match(std::string_view text) const {
    if (required.empty()) return true;
    return std::any_of(required.begin(), required.end(), [&](const std::string& r) {
      return text.find(r) != std::string_view::npos;
    });
  }

  // The text as the expression is run on it, of the same length. For an any-script expression
  // each byte that is not part of well-formed UTF-8 reads as DEL, which is no word character
  // and nothing a detector matches: such a byte then stands between words as it does for
  // ASCII's \b, where RE2's Unicode classes would match it as nothing at all.
  std::string_view matched_text(std::string_view text, std::string& storage) const {
    if (!any_script || platform::is_valid_utf8(text)) return text;
    storage.assign(text);
    for (size_t i = 0; i < storage.size();) {
      const size_t len = platform::utf8_char_length(storage, i);
      if (len == 1 && static_cast<unsigned char>(storage[i]) >= 0x80) storage[i] = '\x7F';
      i += len;
    }
    return storage;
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
  std::string translated;
  int value_group = 0;
  if (any_script) std::tie(translated, value_group) = any_script_expression(expression);
  auto compiled = std::make_shared<Compiled>(any_script ? translated : expression, options);
  if (!compiled->re.ok()) return platform::Error(compiled->re.error());
  compiled->source = std::string(expression);
  compiled->value_group = value_group;
  compiled->any_script = any_script;
  compiled->required = std::move(required);
  compiled->label = parse_template("[" + replacement + "]", compiled->re);
  compiled->groups_needed = value_group + 1;
  for (const Piece& p : compiled->label) {
    compiled->groups_needed = std::max(compiled->groups_needed, p.group + 1);
  }
  SensitivePattern pattern;
  pattern.name_ = std::move(name);
  pattern.replacement_ = std::move(replacement);
  pattern.compiled_ = std::move(compiled);
  return pattern;
}

const std::string& SensitivePattern::source() const { return compiled_->source; }

const re2::RE2& SensitivePattern::expression() const { return compiled_->re; }

namespace {

// Every non-overlapping match of `re` in `text`, left to right, as the offsets of group
// `value_group`; an empty match right where the previous match ended is skipped. `groups`
// receives the submatches of each match.
template <typename F>
void scan(const re2::RE2& re, std::string_view text, int value_group, int ngroups,
          F&& on_match) {
  re2::StringPiece whole(text.data(), text.size());
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  const re2::StringPiece& value = groups[static_cast<size_t>(value_group)];
  size_t pos = 0;
  std::optional<size_t> last_end;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), ngroups)) break;
    size_t start = static_cast<size_t>(value.data() - text.data());
    size_t end = start + value.size();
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

}  // namespace

void SensitivePattern::for_each_match(std::string_view text,
                                      const std::function<void(size_t, size_t)>& on_match) const {
  if (!compiled_->may_match(text)) return;
  std::string storage;
  scan(compiled_->re, compiled_->matched_text(text, storage), compiled_->value_group,
       compiled_->value_group + 1,
       [&](size_t start, size_t end, const std::vector<re2::StringPiece>&) {
         on_match(start, end - start);
       });
}

std::string SensitivePattern::redact(std::string_view text) const {
  if (!compiled_->may_match(text)) return std::string(text);
  std::string storage;
  const std::string_view seen = compiled_->matched_text(text, storage);
  std::string out;
  size_t copied = 0;
  bool any = false;
  scan(compiled_->re, seen, compiled_->value_group, compiled_->groups_needed,
       [&](size_t start, size_t end, const std::vector<re2::StringPiece>& groups) {
         if (!any) {
           out.reserve(text.size());
           any = true;
         }
         out.append(text.data() + copied, start - copied);
         for (const Piece& p : compiled_->label) {
           if (p.group < 0) {
             out += p.literal;
             continue;
           }
           const re2::StringPiece& group = groups[static_cast<size_t>(p.group)];
           // The group's bytes as they stand in `text`, not as the expression saw them.
           if (group.data() != nullptr) {
             out.append(text.data() + (group.data() - seen.data()), group.size());
           }
         }
         copied = end;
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
    auto pattern =
        SensitivePattern::compile(b.name, b.expression, b.replacement,
                                  std::vector<std::string>(b.required.begin(), b.required.end()),
                                  b.any_script);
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
