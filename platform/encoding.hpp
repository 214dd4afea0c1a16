// Identifiers, digests and text encodings: UUID v4, SHA-256, hex, base64 and RFC 3339 timestamps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kelvra::platform {

// A random (version 4) UUID in its lowercase hyphenated form,
// e.g. "3f2b8c1e-9a4d-4e6f-b1c2-7d8e9f0a1b2c". Randomness comes from the OpenSSL generator.
std::string uuid_v4();

// A random number from the operating system's generator: for seeds that outside input must not
// be able to guess.
std::uint64_t random_u64();

// True for the lowercase hyphenated form uuid_v4() writes, of any version.
bool is_uuid(std::string_view text);

// Lowercase hexadecimal of every byte.
std::string hex_encode(std::string_view bytes);

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// The digest as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for input that arrives in pieces (files read in chunks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; the hasher then starts over, empty.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Standard base64 alphabet ("+", "/") with "=" padding.
std::string base64_encode(std::string_view bytes);
// The reverse of base64_encode. Rejects anything it would not have written: characters outside
// the alphabet (whitespace included), a length that is not a multiple of 4, misplaced padding and
// non-zero unused bits in the last character.
Result<std::string> base64_decode(std::string_view text);

// Digits of the fraction of a second written by format_rfc3339.
enum class FractionDigits {
  kNone,    // whole seconds, the fraction is dropped (truncated, never rounded)
  kMillis,  // always 3 digits
  kMicros,  // always 6 digits
  kNanos,   // always 9 digits
  kAuto,    // the fewest of 0, 3, 6 or 9 digits that show the instant exactly
};

// Writes an instant in UTC: "2024-05-01T12:34:56.789Z".
std::string format_rfc3339(std::chrono::system_clock::time_point time,
                           FractionDigits digits = FractionDigits::kAuto);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". The separator may also be "t" or a
// space and the zone "z"; the fraction may have any number of digits (beyond nanoseconds they are
// truncated). A second of 60 (a leap second) reads as the first second of the next minute.
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace kelvra::platform
