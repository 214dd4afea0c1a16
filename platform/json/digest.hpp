// A fingerprint of a record taken through the description that writes it, in place of its text.
//
// Digest has the value calls of Writer (begin_object, key, string, u64, ...), so a record
// description writes into it exactly as into a writer: every field that decides the text is in
// the fingerprint, a field added later included. A record is made digestible by declaring
// KELVRA_JSON_DECLARE_DIGEST(Type) beside KELVRA_JSON_DECLARE(Type) and defining
// KELVRA_JSON_DEFINE_DIGEST(Type) after its KELVRA_JSON_DEFINE; a record inside it that lacks
// one does not compile, so none is left out. The calls are inline and the description's walk is
// instantiated for the digest, so a fingerprint costs about a copy of the record's small items:
//
//   class Seeded final : public json::Digest { ... take(), hash_text() ... };
//   Seeded d(seed);
//   json_write(d, message);
//
// Each value goes in as a tag byte and its bytes, each string and key with its length in front,
// so that two different sequences of values never come out as the same sequence of bytes. A
// value's kind is kept (1, 1u and 1.0 apart, 0.0 and -0.0 apart). Members go in in the order they
// are given: as the text, the sequence decides what a writer with given options writes.
//
// Items gather in a buffer that the digest takes in pieces, so that the many small items of a
// record cost a copy each rather than a call; a string longer than a few words goes in as its own
// hash, which costs less than copying it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvra::platform::json {

class Value;

class Digest {
 public:
  virtual ~Digest() = default;
  Digest() = default;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void begin_object() { tag('{'); }
  [[gnu::always_inline]] void key(std::string_view key) { text('k', key); }
  void end_object() { tag('}'); }
  void begin_array() { tag('['); }
  void end_array() { tag(']'); }

  [[gnu::always_inline]] void string(std::string_view s) { text('s', s); }
  void boolean(bool b) { tag(b ? 't' : 'f'); }
  void null() { tag('n'); }
  void u64(uint64_t v) { number('u', v); }
  void i64(int64_t v) { number('i', v); }
  void f64(double v) { number('d', std::bit_cast<uint64_t>(v)); }
  void f32(float v) { number('e', std::bit_cast<uint32_t>(v)); }
  void value(const Value& v);
  void json(const nlohmann::json& v);

  // Descriptions ask the writer this; members are taken in the order given.
  static constexpr bool sorts_keys() { return false; }

 protected:
  static constexpr size_t kBuffer = 1024;
  // Strings up to this long are copied in; longer ones go in as their hash.
  static constexpr size_t kGathered = 32;

  // The gathered bytes, in order, each time the buffer fills up.
  virtual void take(const unsigned char* bytes, size_t n) = 0;
  // The hash that stands for a string longer than kGathered bytes.
  virtual uint64_t hash_text(std::string_view text) = 0;
  // What was gathered since the last take(): the digest ends with these bytes.
  std::string_view gathered() const { return {reinterpret_cast<const char*>(buffer_), used_}; }

 private:
  // Where `n` more bytes go, the buffer taken first when they do not fit.
  [[gnu::always_inline]] unsigned char* room(size_t n) {
    if (n > kBuffer - used_) {
      take(buffer_, used_);
      used_ = 0;
    }
    return buffer_ + used_;
  }
  void tag(char t) {
    *room(1) = static_cast<unsigned char>(t);
    ++used_;
  }
  template <typename N>
  void number(char t, N n) {
    unsigned char* at = room(1 + sizeof n);
    at[0] = static_cast<unsigned char>(t);
    std::memcpy(at + 1, &n, sizeof n);
    used_ += 1 + sizeof n;
  }
  // Inlined where it is called: the keys and short strings of a record description are most of
  // its items, and with their length known there a key costs a few stores instead of a call.
  [[gnu::always_inline]] void text(char t, std::string_view s) {
    const uint64_t n = s.size();
    if (n > kGathered) {
      long_text(t, s);
      return;
    }
    unsigned char* at = room(1 + sizeof n + kGathered);
    at[0] = static_cast<unsigned char>(t);
    std::memcpy(at + 1, &n, sizeof n);
    copy_short(at + 1 + sizeof n, s.data(), n);
    used_ += 1 + sizeof n + n;
  }
  // A string longer than kGathered bytes: its tag and length, then its hash.
  void long_text(char t, std::string_view s);
  // Up to kGathered bytes in at most two fixed-size copies each way (which may overlap), instead
  // of a call for a copy of any length.
  [[gnu::always_inline]] static void copy_short(unsigned char* to, const char* from, size_t n) {
    if (n >= 16) {
      std::memcpy(to, from, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n != 0) {
      to[0] = static_cast<unsigned char>(from[0]);
      to[n / 2] = static_cast<unsigned char>(from[n / 2]);
      to[n - 1] = static_cast<unsigned char>(from[n - 1]);
    }
  }

  unsigned char buffer_[kBuffer];
  size_t used_ = 0;
};

}  // namespace kelvra::platform::json
