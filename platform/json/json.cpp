/*
 * Words the errors of failed reads and gives free JSON values their parse and dump. Parsing goes
 * through the same from_text path as records, and dumping through the same Writer, so free values
 * and records follow the same rules.
 */
#include "platform/json/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvra::platform::json {
namespace internal {

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

// With names a and b the text ends "expected `a` or `b`"; from three on it ends "expected one of
// `a`, `b`, `c`". No names at all needs its own sentence, as there is nothing to list.
std::string unknown_variant(std::string_view tag, const std::string_view* names, size_t count) {
  if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", tag);
  std::string expected;
  if (count == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", tag, expected);
}

Error read_failure(const Reader& reader, const ReadError& e) {
  return Error(ErrorKind::kParse, reader.describe(e));
}

Error unexpected_failure(const std::exception& e) { return Error::from_exception(e); }

}  // namespace internal

Result<Value> parse(std::string_view text) { return from_text<Value>(text); }

// get() yields the nlohmann value, which selects the overload below.
std::string dump(const Value& v, WriteOptions options) { return dump(v.get(), options); }

std::string dump(const nlohmann::json& v, WriteOptions options) {
  std::string out;
  Writer w(out, options);
  w.json(v);
  return out;
}

}  // namespace kelvra::platform::json
