/*
 * Converts YAML text to JSON, and permission policies to and from YAML. Text goes through a bounds
 * check, then the YAML parser, then a recursive walk that types plain scalars and refuses repeated
 * keys; a policy is then read from the resulting JSON value. Writing goes straight to text, with
 * rule texts quoted so that the reader takes them back as texts.
 */
#include "core/permissions/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/json/json.hpp"
#include "platform/yaml_bounds.hpp"

namespace kelvra::core::permissions {

namespace {

// A plain (unquoted) YAML scalar in the YAML 1.2 core schema: null, boolean, integer, float, or
// else a text. Quoted scalars are always texts.
nlohmann::json plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  // Only a leading minus takes the signed path; other digits are read unsigned, so values up to
  // 18446744073709551615 stay integers. Comparing end with the full length rejects partial reads:
  // 12abc stays a text.
  if (s[0] == '-') {
    const long long v = std::strtoll(begin, &end, 10);
    if (errno == 0 && end == begin + s.size()) return v;
  } else if (s[0] != '+' && s[0] != ' ') {
    const unsigned long long v = std::strtoull(begin, &end, 10);
    if (errno == 0 && end == begin + s.size()) return v;
  }
  // An integer too large for 64 bits has left ERANGE in errno; without this reset the float
  // attempt would be refused too, and the number would become a text.
  errno = 0;
  // strtod also accepts words such as inf and nan, and hexadecimal floats; needing a digit and no
  // x or p keeps those as texts, so 0x1F is a text while 1e3 is 1000.0.
  if (s.find_first_of("0123456789") != std::string::npos &&
      s.find_first_of("xXpP") == std::string::npos) {
    const double d = std::strtod(begin, &end);
    if (errno == 0 && end == begin + s.size()) return d;
  }
  return s;
}

platform::Result<nlohmann::json> to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nlohmann::json(nullptr);
    case YAML::NodeType::Scalar:
      // The parser gives quoted scalars the tag "!", so "12" in quotes stays a text while a bare
      // 12 becomes a number.
      if (node.Tag() == "!") return nlohmann::json(node.Scalar());
      return plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) {
        KELVRA_ASSIGN_OR_RETURN(auto v, to_json(item));
        out.push_back(std::move(v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return platform::Error("mapping keys must be texts");
        const std::string& key = kv.first.Scalar();
        // Keys are compared as raw text, so 1 and "1" collide. Without this test the assignment
        // below would quietly keep the last value.
        if (out.contains(key)) return platform::Error("duplicate field `" + key + "`");
        KELVRA_ASSIGN_OR_RETURN(auto v, to_json(kv.second));
        out[key] = std::move(v);
      }
      return out;
    }
  }
  return nlohmann::json(nullptr);
}

// A double-quoted YAML scalar: escapes backslash, quote and every control character.
std::string yaml_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xE2 would be negative, pass the test for control
    // characters and index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

void write_rules(std::string& out, const char* key, const std::vector<PermissionRule>& rules) {
  out += key;
  if (rules.empty()) {
    // A bare key would read back as null, not as an empty list.
    out += ": []\n";
    return;
  }
  out += ":\n";
  for (const auto& r : rules) out += "  - rule: " + yaml_quoted(r.rule()) + "\n";
}

}  // namespace

platform::Result<platform::json::Value> yaml_to_json(std::string_view text) {
  return yaml_to_json(text, nullptr);
}

platform::Result<platform::json::Value> yaml_to_json(std::string_view text, YamlFault* fault) {
  // Bounded before anything is built: no alias, a bounded count of nodes and bytes.
  platform::YamlPlace place;
  if (platform::Status bounded = platform::check_yaml_bounds(text, platform::YamlBounds{}, &place);
      !bounded.ok()) {
    if (fault != nullptr && place.line != 0) {
      *fault = YamlFault{.line = place.line, .column = place.column, .message = place.message};
    }
    return std::move(bounded).error();
  }
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // Parser marks count from zero, YamlFault from one.
    if (fault && !e.mark.is_null()) {
      *fault = YamlFault{.line = static_cast<size_t>(e.mark.line) + 1,
                         .column = static_cast<size_t>(e.mark.column) + 1,
                         .message = e.msg};
    }
    return platform::Error(e.what());
  } catch (const std::exception& e) {
    return platform::Error::from_exception(e);
  }
  platform::Result<nlohmann::json> converted = nlohmann::json(nullptr);
  try {
    converted = to_json(root);
  } catch (const std::exception& e) {
    return platform::Error::from_exception(e);
  }
  if (!converted.ok()) return std::move(converted).error();
  return platform::json::Value(std::move(*converted));
}

platform::Result<PermissionPolicy> policy_from_yaml(std::string_view text) {
  KELVRA_ASSIGN_OR_RETURN(platform::json::Value value, yaml_to_json(text));
  if (value->is_null()) return PermissionPolicy{};
  return platform::json::from_value<PermissionPolicy>(value);
}

std::string policy_to_yaml(const PermissionPolicy& policy) {
  std::string out;
  write_rules(out, "deny", policy.deny);
  write_rules(out, "allow", policy.allow);
  write_rules(out, "ask", policy.ask);
  out += "default_decision: ";
  out += permission_decision_name(policy.default_decision);
  out += "\nenabled: ";
  out += policy.enabled ? "true" : "false";
  out += "\n";
  return out;
}

}  // namespace kelvra::core::permissions
