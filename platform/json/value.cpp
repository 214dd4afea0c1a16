/*
 * Keeps a JSON value behind a pointer, where an empty pointer and a held JSON null both read as
 * null, and compares JSON trees strictly. Copies duplicate the whole tree, so two Values never
 * share nodes, while moves hand over the pointer. identical() walks two trees in step and stops at
 * the first difference.
 */
#include "platform/json/value.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace kelvra::platform::json {

Value::Value(const nlohmann::json& v) : v_(std::make_unique<nlohmann::json>(v)) {}
Value::Value(nlohmann::json&& v) : v_(std::make_unique<nlohmann::json>(std::move(v))) {}
// An empty box is copied as an empty box, so copying a default Value allocates nothing.
Value::Value(const Value& other)
    : v_(other.v_ ? std::make_unique<nlohmann::json>(*other.v_) : nullptr) {}

Value& Value::operator=(const Value& other) {
  if (this != &other) v_ = other.v_ ? std::make_unique<nlohmann::json>(*other.v_) : nullptr;
  return *this;
}

// Defaulted here rather than in the header because deleting the held value needs the complete
// nlohmann::json type.
Value::~Value() = default;
Value::Value() noexcept = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(Value&& other) noexcept = default;

const nlohmann::json& Value::get() const {
  static const nlohmann::json& kNull = *new nlohmann::json;  // leaked: read on every thread
  return v_ ? *v_ : kNull;
}

// Fills an empty box with a JSON null so that there is something to refer to. Even a read through
// a non-const Value may therefore write v_; threads that share one need the const overload.
nlohmann::json& Value::get() {
  if (!v_) v_ = std::make_unique<nlohmann::json>();
  return *v_;
}

nlohmann::json Value::take() {
  if (!v_) return nullptr;
  nlohmann::json out = std::move(*v_);
  v_.reset();
  return out;
}

bool Value::is_null() const { return !v_ || v_->is_null(); }

bool operator==(const Value& a, const Value& b) { return a.get() == b.get(); }

bool identical(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  // Signed and unsigned integers are separate types here: a 1 built from an int differs from a 1
  // parsed from text, which is unsigned.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::null:
    case T::discarded:
      return true;
    case T::boolean:
      return a.get_ref<const nlohmann::json::boolean_t&>() ==
             b.get_ref<const nlohmann::json::boolean_t&>();
    case T::number_unsigned:
      return a.get_ref<const nlohmann::json::number_unsigned_t&>() ==
             b.get_ref<const nlohmann::json::number_unsigned_t&>();
    case T::number_integer:
      return a.get_ref<const nlohmann::json::number_integer_t&>() ==
             b.get_ref<const nlohmann::json::number_integer_t&>();
    case T::number_float:
      // Comparing bits tells 0.0 from -0.0 and lets a NaN match a NaN with the same bits, neither
      // of which == would do.
      return std::bit_cast<uint64_t>(a.get_ref<const nlohmann::json::number_float_t&>()) ==
             std::bit_cast<uint64_t>(b.get_ref<const nlohmann::json::number_float_t&>());
    case T::string:
      return a.get_ref<const nlohmann::json::string_t&>() ==
             b.get_ref<const nlohmann::json::string_t&>();
    case T::array: {
      const auto& x = a.get_ref<const nlohmann::json::array_t&>();
      const auto& y = b.get_ref<const nlohmann::json::array_t&>();
      // Sizes are compared first because std::equal takes its length from x alone and would run
      // past a shorter y.
      return x.size() == y.size() &&
             std::equal(
                 x.begin(), x.end(), y.begin(),
                 [](const nlohmann::json& p, const nlohmann::json& q) { return identical(p, q); });
    }
    case T::object: {
      // Both in ascending key order: member by member.
      const auto& x = a.get_ref<const nlohmann::json::object_t&>();
      const auto& y = b.get_ref<const nlohmann::json::object_t&>();
      return x.size() == y.size() &&
             std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
               return p.first == q.first && identical(p.second, q.second);
             });
    }
    case T::binary:
      return a.get_binary() == b.get_binary();
  }
  return false;
}

}  // namespace kelvra::platform::json
