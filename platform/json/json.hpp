// Entry points of the JSON record layer.
//
//   Result<Message> m = json::from_text<Message>(text);   // errors end " at line L column C"
//   std::string compact = json::to_text(m);                 // keys in field order
//   std::string pretty = json::to_text(m, {.pretty = true});
//   json::Value v = json::to_value(event);                  // keys sorted, f32 widened
//   Result<Config> c = json::from_value<Config>(v);         // errors without positions
//
// Free values: json::parse(text) and json::dump(value) read and write a Value with the same
// rules (strict UTF-8, shortest numbers, keys in ascending byte order).
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/record.hpp"
#include "platform/result.hpp"

namespace kelvra::platform::json {

namespace internal {
Error read_failure(const Reader& reader, const ReadError& e);
Error unexpected_failure(const std::exception& e);
}  // namespace internal

template <typename T>
Result<T> from_text(std::string_view text, Reader::Source source = Reader::Source::kText) {
  Reader reader(text, source);
  try {
    T out{};
    Codec<T>::read(reader, out);
    reader.finish();
    return out;
  } catch (ReadError& e) {
    reader.stamp(e);
    return internal::read_failure(reader, e);
  } catch (const std::exception& e) {
    return internal::unexpected_failure(e);
  }
}

// Where reading `text` as a T fails: the byte offset its error is reported at (that of the end of
// the innermost value whose rule failed, for most errors). None when it reads, or when the error
// has no position.
template <typename T>
std::optional<size_t> failure_offset(std::string_view text) {
  Reader reader(text);
  try {
    T out{};
    Codec<T>::read(reader, out);
    reader.finish();
    return std::nullopt;
  } catch (ReadError& e) {
    reader.stamp(e);
    if (!e.positioned) return std::nullopt;
    return e.offset;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <typename T>
void write_text(std::string& out, const T& v, WriteOptions options = {}) {
  Writer w(out, options);
  Codec<T>::write(w, v);
}

template <typename T>
std::string to_text(const T& v, WriteOptions options = {}) {
  std::string out;
  write_text(out, v, options);
  return out;
}

// Parses a free value.
Result<Value> parse(std::string_view text);
// Writes a free value.
std::string dump(const Value& v, WriteOptions options = {});
std::string dump(const nlohmann::json& v, WriteOptions options = {});

// A record as an in-memory JSON value: objects with sorted keys, 32-bit floats widened. Built
// directly, as the value its text would read back as.
template <typename T>
Value to_value(const T& v) {
  Value out;
  Writer w(out.get(), {.pretty = false, .widen_f32 = true});
  Codec<T>::write(w, v);
  return out;
}

// Reads a record from a JSON value already in memory.
template <typename T>
Result<T> from_value(const Value& v) {
  return from_text<T>(dump(v), Reader::Source::kValue);
}

}  // namespace kelvra::platform::json
