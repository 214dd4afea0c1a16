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

namespace {

// Follows the parse only as deep as the top-level object's members and stops at the wanted one.
class MemberFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MemberFinder(std::string_view key) : key_(key) {}
  std::optional<std::string> found;

  bool null() override { return value(); }
  bool boolean(bool /*v*/) override { return value(); }
  bool number_integer(number_integer_t /*v*/) override { return value(); }
  bool number_unsigned(number_unsigned_t /*v*/) override { return value(); }
  bool number_float(number_float_t /*v*/, const string_t& /*s*/) override { return value(); }
  bool binary(binary_t& /*v*/) override { return value(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && wanted_) {
      found = std::move(v);
      return false;  // found: the rest is not read
    }
    return value();
  }
  bool start_object(std::size_t /*n*/) override {
    if (depth_ == 0 && started_) return false;
    started_ = true;
    if (depth_ == 1 && wanted_) return false;  // the member is no string
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) wanted_ = k == key_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return depth_ > 0;
  }
  bool start_array(std::size_t /*n*/) override {
    if (depth_ == 0 || (depth_ == 1 && wanted_)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*e*/) override {
    return false;
  }

 private:
  bool value() { return !(depth_ == 1 && wanted_) && depth_ > 0; }

  std::string_view key_;
  int depth_ = 0;
  bool started_ = false;
  bool wanted_ = false;
};

}  // namespace

std::optional<std::string> top_level_string_member(std::string_view text, std::string_view key) {
  MemberFinder finder(key);
  (void)nlohmann::json::sax_parse(text.begin(), text.end(), &finder,
                                  nlohmann::json::input_format_t::json, false);
  return std::move(finder.found);
}

std::string dump(const Value& v, WriteOptions options) { return dump(v.get(), options); }

std::string dump(const nlohmann::json& v, WriteOptions options) {
  std::string out;
  Writer w(out, options);
  w.json(v);
  return out;
}

}  // namespace kelvra::platform::json
