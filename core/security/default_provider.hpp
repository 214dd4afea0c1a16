// The built-in security provider: taint tracking of prompts and redaction of tool output.
//
//   auto provider = std::make_shared<DefaultSecurityProvider>(DefaultSecurityConfig::enabled());
//   provider->taint_input(prompt);                 // fingerprints of what it finds, never values
//   std::string safe = provider->sanitize_output(tool_output);  // "[REDACTED:EMAIL]" and so on
//
// Eight built-in detectors (SSN, e-mail, phone, API key, card number, AWS key, GitHub token, JWT)
// run in that order, then the custom ones. Every expression is RE2, compiled once when the
// provider is built, so scanning is linear in the text whatever a custom pattern says.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/security/provider.hpp"
#include "platform/result.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace kelvra::core::security {

// One named detector. `replacement` is the label, without brackets, that stands for a found
// value; a "$" in it refers to a capture group ("$1", "$name", "${name}"; "$$" is one dollar).
class SensitivePattern {
 public:
  // Compiles `expression`; the error is RE2's own text. `required`, when not empty, lists texts
  // one of which every match contains: a text holding none of them is not scanned at all. With
  // `any_script` the expression reads the text as if every decimal digit of another script were
  // the 0-9 of its value and every other word character outside ASCII the letter "a": meant for
  // expressions of digits and separators, whose \d and \b then count the digits and the word
  // characters (letters, digits, marks) of every script.
  static platform::Result<SensitivePattern> compile(std::string name, std::string_view expression,
                                                    std::string replacement,
                                                    std::vector<std::string> required = {},
                                                    bool any_script = false);

  const std::string& name() const { return name_; }
  const std::string& replacement() const { return replacement_; }
  // The expression's source text.
  const std::string& source() const;
  const re2::RE2& expression() const;

  // Calls `on_match(start, length)` for each non-overlapping match in `text`, left to right.
  void for_each_match(std::string_view text,
                      const std::function<void(size_t start, size_t length)>& on_match) const;

  // `text` with every match replaced by "[" + replacement + "]".
  std::string redact(std::string_view text) const;

  struct Compiled;

 private:
  SensitivePattern() = default;
  std::string name_;
  std::string replacement_;
  std::shared_ptr<const Compiled> compiled_;
};

// A custom detector as configuration gives it: plain text, compiled by the provider.
struct CustomPattern {
  std::string name;
  std::string expression;
  std::string replacement;
};

struct DefaultSecurityConfig {
  std::vector<CustomPattern> custom_patterns;  // applied after the built-in ones, in order
  bool enable_taint_tracking = false;
  bool enable_output_sanitization = false;
  // Turned on by the sessions' default-security setting; the provider does not consult it.
  bool enable_default_security = false;

  // No custom patterns, every switch on: what the default-security setting builds.
  static DefaultSecurityConfig enabled();
};

class DefaultSecurityProvider final : public SecurityProvider {
 public:
  // Never fails: a custom pattern that does not compile is left out with a warning.
  explicit DefaultSecurityProvider(DefaultSecurityConfig config);

  void taint_input(std::string_view text) override;
  std::string sanitize_output(std::string_view text) override;
  void wipe() override;
  void register_hooks(hooks::HookEngine& engine) override;
  void teardown() override;

  const DefaultSecurityConfig& config() const { return config_; }
  // The built-in detectors in order, then the accepted custom ones.
  const std::vector<SensitivePattern>& patterns() const { return patterns_; }
  // The taint registry's entries, "name:sha256-hex", sorted.
  std::vector<std::string> taint_entries() const;

  // The eight built-in detectors.
  static std::vector<SensitivePattern> builtin_patterns();

 private:
  struct Registry {
    mutable std::shared_mutex mu;
    std::unordered_set<std::string> entries;
  };

  // `text` through every built-in detector in turn.
  std::string redact_builtins(std::string_view text) const;

  DefaultSecurityConfig config_;
  std::vector<SensitivePattern> patterns_;
  size_t builtin_count_ = 0;  // the first patterns_ are the built-in ones
  std::shared_ptr<Registry> registry_;
};

}  // namespace kelvra::core::security
