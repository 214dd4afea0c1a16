#include "core/security/default_provider.hpp"

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/encoding.hpp"
#include "platform/log.hpp"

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
};

// What lets the built-in detectors run on parts of a text instead of the whole (see
// `builtin_pieces`): none of them is anchored to the start or end of the text, and a line end
// inside one of their matches is always a separator of digit groups, followed by a digit or an
// opening parenthesis. A line end followed by anything else therefore never lies inside a match,
// and cuts the text into pieces that are redacted independently with the same result.
bool ends_piece(std::string_view text, size_t newline) {
  if (newline + 1 >= text.size()) return true;
  const char next = text[newline + 1];
  return !((next >= '0' && next <= '9') || next == '(');
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_word(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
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
// ("gh" + token letter + "_"); "eyJ"; four digits in a row.
bool trigger_at(const unsigned char* p, size_t n, size_t t) {
  auto is = [&](size_t k, char c) {
    return t + k < n && p[t + k] == static_cast<unsigned char>(c);
  };
  auto digit = [&](size_t k) { return t + k < n && is_digit(p[t + k]); };
  return is(0, '@') || ((is(0, 's') || is(0, 'p')) && is(1, 'k') && (is(2, '-') || is(2, '_'))) ||
         (is(0, 'A') && is(1, 'K') && is(2, 'I') && is(3, 'A')) ||
         (is(0, 'g') && is(1, 'h') && is(3, '_')) || (is(0, 'e') && is(1, 'y') && is(2, 'J')) ||
         (digit(0) && digit(1) && digit(2) && digit(3));
}

// The first position from `i` on where trigger_at may hold. Blocks where it holds nowhere are
// passed over sixteen positions at a time where the processor compares sixteen bytes at once.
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
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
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
    if (!is_digit(p[t])) return std::pair{t, std::min(t + 4, n)};
    size_t end = t;
    while (end < n && is_digit(p[end])) ++end;
    if (end == n || !is_word(p[end])) {
      // Back from the end over digits and the gaps between them, until nine digits are found.
      size_t digits = 0;
      size_t k = end;
      for (;;) {
        while (k > 0 && is_digit(p[k - 1]) && digits < 9) {
          --k;
          ++digits;
        }
        if (digits >= 9) return std::pair{k, end};
        size_t g = k;
        while (g > 0 && k - g < 4 && is_gap_byte(p[g - 1])) --g;
        // Every byte of the gap is a gap byte: the first one before the digit must be too.
        if (g == k || g == 0 || !is_digit(p[g - 1])) break;
        k = g;
      }
    }
    t = end;
  }
  return std::nullopt;
}

const Builtin kBuiltins[] = {
    {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", "REDACTED:SSN", {"-"}},
    {"email", R"(\b[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}\b)", "REDACTED:EMAIL", {"@"}},
    {"phone",
     R"((?:\+\d{1,3}[-.)" KELVRA_WS R"(]?)?\(?\d{3}\)?[-.)" KELVRA_WS R"(]?\d{3}[-.)" KELVRA_WS
     R"(]?\d{4}\b)",
     "REDACTED:PHONE"},
    {"api_key",
     R"(\b(?:sk|pk)[-_][a-zA-Z0-9]{20,}\b)",
     "REDACTED:API_KEY",
     {"sk-", "sk_", "pk-", "pk_"}},
    {"credit_card",
     R"(\b\d{4}[-)" KELVRA_WS R"(]?\d{4}[-)" KELVRA_WS R"(]?\d{4}[-)" KELVRA_WS R"(]?\d{4}\b)",
     "REDACTED:CC"},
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

}  // namespace

struct SensitivePattern::Compiled {
  explicit Compiled(std::string_view expression, const re2::RE2::Options& options)
      : re(re2::StringPiece(expression.data(), expression.size()), options) {}
  re2::RE2 re;
  std::vector<Piece> label;  // "[" + replacement + "]", parsed
  int groups_needed = 1;     // submatches to extract per match: the whole match and referenced ones
  std::vector<std::string> required;

  // False when `text` holds none of the required texts, so that no match is possible.
  bool may_match(std::string_view text) const {
    if (required.empty()) return true;
    return std::any_of(required.begin(), required.end(), [&](const std::string& r) {
      return text.find(r) != std::string_view::npos;
    });
  }
};

platform::Result<SensitivePattern> SensitivePattern::compile(std::string name,
                                                             std::string_view expression,
                                                             std::string replacement,
                                                             std::vector<std::string> required) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(int64_t{64} << 20);  // room for the DFA cache on large outputs
  auto compiled = std::make_shared<Compiled>(expression, options);
  if (!compiled->re.ok()) return platform::Error(compiled->re.error());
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

}  // namespace

void SensitivePattern::for_each_match(std::string_view text,
                                      const std::function<void(size_t, size_t)>& on_match) const {
  if (!compiled_->may_match(text)) return;
  scan(compiled_->re, text, 1, [&](size_t start, size_t end, const std::vector<re2::StringPiece>&) {
    on_match(start, end - start);
  });
}

std::string SensitivePattern::redact(std::string_view text) const {
  if (!compiled_->may_match(text)) return std::string(text);
  std::string out;
  size_t copied = 0;
  bool any = false;
  scan(compiled_->re, text, compiled_->groups_needed,
       [&](size_t start, size_t end, const std::vector<re2::StringPiece>& groups) {
         if (!any) {
           out.reserve(text.size());
           any = true;
         }
         out.append(text.data() + copied, start - copied);
         for (const Piece& p : compiled_->label) {
           if (p.group < 0) {
             out += p.literal;
           } else if (groups[static_cast<size_t>(p.group)].data() != nullptr) {
             out.append(groups[static_cast<size_t>(p.group)].data(),
                        groups[static_cast<size_t>(p.group)].size());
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
                                  std::vector<std::string>(b.required.begin(), b.required.end()));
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
