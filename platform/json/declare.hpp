// What a header needs to declare that a record can be read and written as JSON, without the
// template machinery of "platform/json/record.hpp" (which the .cpp defining it includes).
//
//   struct TokenUsage { ... };
//   KELVRA_JSON_DECLARE(TokenUsage);          // in the header, in the record's namespace
//   KELVRA_JSON_DEFINE(TokenUsage, json::record<TokenUsage>(...));   // in the .cpp
#pragma once

namespace kelvra::platform::json {
class Digest;
class Reader;
class Writer;
}  // namespace kelvra::platform::json

// Type names a type in declarations, where parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KELVRA_JSON_DECLARE(Type)                                      \
  void json_read(::kelvra::platform::json::Reader& reader, Type& out); \
  void json_write(::kelvra::platform::json::Writer& writer, const Type& value)
// A record whose fingerprint is taken through its description ("platform/json/digest.hpp")
// declares this too, and defines it with KELVRA_JSON_DEFINE_DIGEST.
#define KELVRA_JSON_DECLARE_DIGEST(Type) \
  void json_write(::kelvra::platform::json::Digest& digest, const Type& value)
// NOLINTEND(bugprone-macro-parentheses)
