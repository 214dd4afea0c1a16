// The privacy vocabulary: how sensitive a piece of data is, how a redacted value is rendered, and
// the rule that ties a pattern to a sensitivity level. Plain data with a JSON form; the security
// settings carry it, and nothing here derives behaviour from the values.
#pragma once

#include <string>

#include "platform/json/declare.hpp"

namespace kelvra::common::privacy {

// Written as the names below, exactly (upper camel case), and matched case-sensitively.
enum class SensitivityLevel { Public, Normal, Sensitive, HighlySensitive, Critical };

enum class RedactionStrategy { Mask, Remove, Hash };

struct ClassificationRule {
  std::string name;
  std::string pattern;  // the pattern text the rule is about
  SensitivityLevel level = SensitivityLevel::Public;
  std::string description;

  friend bool operator==(const ClassificationRule&, const ClassificationRule&) = default;
};

// Every key of a rule is required; the array form holds the four values in the order above.
KELVRA_JSON_DECLARE(SensitivityLevel);
KELVRA_JSON_DECLARE(RedactionStrategy);
KELVRA_JSON_DECLARE(ClassificationRule);

}  // namespace kelvra::common::privacy
