/*
 * Turns rule texts into PermissionRule objects, fills the lists of a policy and maps both to and
 * from JSON. Rules added through the helpers and rules read from JSON all pass through
 * PermissionRule::parse, so a text means the same from either source. place_in_workspace then ties
 * a policy to a folder by copying it.
 */
#include "core/permissions/policy.hpp"

#include <variant>

#include "platform/json/record.hpp"

namespace kelvra::core::permissions {

namespace json = platform::json;

PermissionRule PermissionRule::parse(std::string_view text) {
  const size_t open = text.find('(');
  // For "Bash(ls:*)" the "(" is at 4 and the size is 10, so the pattern is the 10 - 4 - 2 = 4
  // bytes from 5, "ls:*". "Bash()" gives an empty pattern, which is not the same as having none.
  if (open != std::string_view::npos && text.size() > open + 1 && text.back() == ')') {
    return PermissionRule(std::string(text), std::string(text.substr(0, open)),
                          std::string(text.substr(open + 1, text.size() - open - 2)));
  }
  return PermissionRule(std::string(text), std::string(text), std::nullopt);
}

std::shared_ptr<PermissionChecker> place_in_workspace(std::shared_ptr<PermissionChecker> checker,
                                                      const std::filesystem::path& workspace) {
  auto policy = std::dynamic_pointer_cast<PermissionPolicy>(checker);
  if (!policy || !policy->workspace.empty() || workspace.empty()) return checker;
  auto placed = std::make_shared<PermissionPolicy>(*policy);
  // A relative workspace is taken from the process's current directory. Normalising works on the
  // text alone, so "/a/b/../c" becomes "/a/c" even when b is a link.
  placed->workspace = std::filesystem::absolute(workspace).lexically_normal().string();
  return placed;
}

PermissionPolicy PermissionPolicy::permissive() {
  PermissionPolicy p;
  p.default_decision = PermissionDecision::Allow;
  return p;
}

PermissionPolicy& PermissionPolicy::add_deny(std::string_view rule) {
  deny.push_back(PermissionRule::parse(rule));
  return *this;
}

PermissionPolicy& PermissionPolicy::deny_all(const std::vector<std::string>& rules) {
  for (const auto& r : rules) deny.push_back(PermissionRule::parse(r));
  return *this;
}

PermissionPolicy& PermissionPolicy::allow_all(const std::vector<std::string>& rules) {
  for (const auto& r : rules) allow.push_back(PermissionRule::parse(r));
  return *this;
}

namespace {

// The two ways a rule may be written.
struct RuleObject {
  std::string rule;
};
KELVRA_JSON_DECLARE(RuleObject);
KELVRA_JSON_DEFINE(RuleObject,
                   json::record<RuleObject>("RuleObject", json::field("rule", &RuleObject::rule)))

struct RuleRepr {
  std::variant<std::string, RuleObject> value;
};
KELVRA_JSON_DECLARE(RuleRepr);
// The name given here shows up in the error for a value that fits neither form.
KELVRA_JSON_DEFINE(RuleRepr, json::untagged<RuleRepr>("RuleRepr", &RuleRepr::value))

}  // namespace

void json_read(json::Reader& reader, PermissionRule& out) {
  RuleRepr repr;
  json::Codec<RuleRepr>::read(reader, repr);
  const std::string& text = std::holds_alternative<std::string>(repr.value)
                                ? std::get<std::string>(repr.value)
                                : std::get<RuleObject>(repr.value).rule;
  out = PermissionRule::parse(text);
}

// A rule read as plain text is written back as an object, so the short form does not survive a
// round trip.
void json_write(json::Writer& writer, const PermissionRule& value) {
  json::Codec<RuleObject>::write(writer, RuleObject{value.rule()});
}

// Field order is also the position of each value in the array form, so moving a field changes how
// stored arrays are read.
KELVRA_JSON_DEFINE(PermissionPolicy,
                   json::record<PermissionPolicy>(
                       "PermissionPolicy", json::defaulted("deny", &PermissionPolicy::deny),
                       json::defaulted("allow", &PermissionPolicy::allow),
                       json::defaulted("ask", &PermissionPolicy::ask),
                       json::defaulted("default_decision", &PermissionPolicy::default_decision,
                                       PermissionDecision::Ask),
                       json::defaulted("enabled", &PermissionPolicy::enabled, true)))

}  // namespace kelvra::core::permissions
