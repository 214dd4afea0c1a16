// The security settings of a session, as the persisted session settings carry them. Every field
// is always given, in memory and in JSON: none of these records has defaults. The engine stores
// and restores the values; the default security provider is configured by its own settings.
#pragma once

#include <string>
#include <vector>

#include "common/privacy/privacy.hpp"
#include "platform/json/declare.hpp"

namespace kelvra::core::security {

struct FeatureToggles {
  bool output_sanitizer = false;
  bool taint_tracking = false;
  bool tool_interceptor = false;
  bool injection_defense = false;

  friend bool operator==(const FeatureToggles&, const FeatureToggles&) = default;
};

struct SecurityConfig {
  bool enabled = false;
  std::vector<common::privacy::ClassificationRule> classification_rules;
  common::privacy::RedactionStrategy redaction_strategy = common::privacy::RedactionStrategy::Mask;
  std::vector<std::string> network_whitelist;
  std::vector<std::string> dangerous_commands;
  FeatureToggles features;

  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

KELVRA_JSON_DECLARE(FeatureToggles);
KELVRA_JSON_DECLARE(SecurityConfig);

}  // namespace kelvra::core::security
