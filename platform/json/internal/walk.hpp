// The walk of a free JSON value through the value calls of a writer or a digest.
#pragma once

#include <nlohmann/json.hpp>

namespace kelvra::platform::json::internal {

// Calls on `w` what writing `v` takes: binary as an array of its bytes.
template <typename W>
void walk_json(W& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      w.null();
      return;
    case T::boolean:
      w.boolean(v.get_ref<const nlohmann::json::boolean_t&>());
      return;
    case T::number_unsigned:
      w.u64(v.get_ref<const nlohmann::json::number_unsigned_t&>());
      return;
    case T::number_integer:
      w.i64(v.get_ref<const nlohmann::json::number_integer_t&>());
      return;
    case T::number_float:
      w.f64(v.get_ref<const nlohmann::json::number_float_t&>());
      return;
    case T::string:
      w.string(v.get_ref<const nlohmann::json::string_t&>());
      return;
    case T::array:
      w.begin_array();
      for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) walk_json(w, e);
      w.end_array();
      return;
    case T::object:
      w.begin_object();
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        w.key(k);
        walk_json(w, e);
      }
      w.end_object();
      return;
    case T::binary:
      w.begin_array();
      for (auto b : v.get_binary()) w.u64(b);
      w.end_array();
      return;
  }
}

}  // namespace kelvra::platform::json::internal
