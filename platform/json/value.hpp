// A free JSON value (tool input, metadata, a JSON Schema) held inside a record.
//
// The value itself is an nlohmann::json (objects keep their keys in ascending byte order). It is
// boxed so that record headers need only <nlohmann/json_fwd.hpp>; code that works with the value
// includes <nlohmann/json.hpp> and uses get(), *, or ->. A default Value is JSON null and
// allocates nothing.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace kelvra::platform::json {

class Value {
 public:
  Value() noexcept;
  Value(const nlohmann::json& v);  // NOLINT(google-explicit-constructor): a value is a value
  Value(nlohmann::json&& v);       // NOLINT(google-explicit-constructor)
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;  // out of line: it may delete the held value
  ~Value();

  // The held value; a null Value reads as a shared JSON null.
  const nlohmann::json& get() const;
  nlohmann::json& get();
  const nlohmann::json& operator*() const { return get(); }
  nlohmann::json& operator*() { return get(); }
  const nlohmann::json* operator->() const { return &get(); }
  nlohmann::json* operator->() { return &get(); }

  // Moves the held value out, leaving null.
  nlohmann::json take();
  bool is_null() const;

  // Equal as JSON values are, where 1 and 1.0 are one value.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::unique_ptr<nlohmann::json> v_;
};

// Whether `a` and `b` are the same down to the kind of every number (1 is not 1.0, nor -0.0 0.0)
// and the bits of every float: what holds for two values a writer writes alike.
bool identical(const nlohmann::json& a, const nlohmann::json& b);
inline bool identical(const Value& a, const Value& b) { return identical(a.get(), b.get()); }

}  // namespace kelvra::platform::json
