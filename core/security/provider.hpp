// The security provider interface: taint tracking of what comes in and redaction of what goes out.
//
// The agent loop records the sensitive values of each run's prompt with taint_input() (as
// fingerprints, never the values) and passes every tool output through sanitize_output() before
// the model sees it. A session without a provider skips both steps. One provider is shared by a
// session and everything run on it, from many threads at once: implementations must be safe to
// share between threads.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::core::hooks {
class HookEngine;
}  // namespace kelvra::core::hooks

namespace kelvra::core::security {

class SecurityProvider {
 public:
  virtual ~SecurityProvider() = default;

  // Records fingerprints of the sensitive values found in `text`. Never fails.
  virtual void taint_input(std::string_view text) = 0;

  // `text` with its sensitive values replaced. Never fails.
  virtual std::string sanitize_output(std::string_view text) = 0;

  // Forgets every recorded fingerprint.
  virtual void wipe() = 0;

  // Lets the provider add hooks of its own to a session's hook engine, when the session is
  // assembled.
  virtual void register_hooks(hooks::HookEngine& engine) = 0;

  // Called once when the session that owns the provider ends, for a provider that holds
  // resources beyond the session.
  virtual void teardown() = 0;
};

}  // namespace kelvra::core::security
