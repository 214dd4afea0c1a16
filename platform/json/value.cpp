#include "platform/json/value.hpp"

#include <nlohmann/json.hpp>

namespace kelvra::platform::json {

Value::Value(const nlohmann::json& v) : v_(std::make_unique<nlohmann::json>(v)) {}
Value::Value(nlohmann::json&& v) : v_(std::make_unique<nlohmann::json>(std::move(v))) {}
Value::Value(const Value& other)
    : v_(other.v_ ? std::make_unique<nlohmann::json>(*other.v_) : nullptr) {}

Value& Value::operator=(const Value& other) {
  if (this != &other) v_ = other.v_ ? std::make_unique<nlohmann::json>(*other.v_) : nullptr;
  return *this;
}

Value::~Value() = default;
Value::Value() noexcept = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(Value&& other) noexcept = default;

const nlohmann::json& Value::get() const {
  static const nlohmann::json kNull;
  return v_ ? *v_ : kNull;
}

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

}  // namespace kelvra::platform::json
