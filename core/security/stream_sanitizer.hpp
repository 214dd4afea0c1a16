// Redaction of text that arrives in increments, such as a model's streamed reply.
//
//   StreamSanitizer redact(provider);
//   for (auto& piece : increments) send(redact.push(piece));   // often empty
//   send(redact.finish());
//
// Sanitising each increment alone lets a secret split between two of them through. Instead the
// last kWindow bytes, which could still be the start of a secret, are held back until later text
// (or the end) decides them; what is let out is cut only where redacting the two sides apart
// gives what redacting them together gives. Joined, the outputs equal the provider's
// sanitize_output() of the whole text, for any secret shorter than the window; a longer one keeps
// the text held until it ends (up to kMaxHeld bytes, past which the text is cut regardless, so
// that memory stays bounded). Each output lags its input by about kWindow bytes at most.
//
// One object per stream; not for use from several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/security/provider.hpp"

namespace kelvra::core::security {

class StreamSanitizer {
 public:
  // Longer than any secret the built-in detectors are meant for (keys, tokens, card numbers,
  // JWTs of ordinary size), short enough to keep a stream live.
  static constexpr size_t kWindow = 256;
  static constexpr size_t kMaxHeld = size_t{64} << 10;

  explicit StreamSanitizer(SecurityProvider& provider) : provider_(provider) {}

  // Takes the next increment; returns the redacted text that may go out now (may be empty).
  std::string push(std::string_view increment);

  // The redacted rest; the sanitizer is then empty and may take a new stream.
  std::string finish();

 private:
  // Redacts pending_[0, cut) on its own, if that cannot change how the whole is redacted; the
  // rest stays pending. False, with nothing let out, when it could.
  bool release(size_t cut, const std::string& whole, std::string& out);

  SecurityProvider& provider_;
  std::string pending_;  // text not let out yet, starting where the last cut was made
};

}  // namespace kelvra::core::security
