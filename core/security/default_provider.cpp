#include "core/security/default_provider.hpp"

#include <re2/re2.h>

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

std::string DefaultSecurityProvider::sanitize_output(std::string_view text) {
  if (!config_.enable_output_sanitization) return std::string(text);
  std::string result(text);
  for (const SensitivePattern& pattern : patterns_) result = pattern.redact(result);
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
