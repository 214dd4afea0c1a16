/*
 * Defines the JSON forms of the privacy types: both enums become fixed strings, and a rule becomes
 * a record whose level goes through the enum's own form. The order of the record's fields sets the
 * order of the keys written and the positions in the array form, so reordering them changes how
 * existing arrays are read.
 */
#include "common/privacy/privacy.hpp"

#include "platform/json/record.hpp"

namespace kelvra::common::privacy {

namespace json = platform::json;

// These strings are the stored form: renaming one makes text written with the old name fail to
// parse.
KELVRA_JSON_DEFINE(SensitivityLevel,
                   json::string_enum<SensitivityLevel>(
                       "SensitivityLevel", {{"Public", SensitivityLevel::Public},
                                            {"Normal", SensitivityLevel::Normal},
                                            {"Sensitive", SensitivityLevel::Sensitive},
                                            {"HighlySensitive", SensitivityLevel::HighlySensitive},
                                            {"Critical", SensitivityLevel::Critical}}))

KELVRA_JSON_DEFINE(RedactionStrategy,
                   json::string_enum<RedactionStrategy>("RedactionStrategy",
                                                        {{"Mask", RedactionStrategy::Mask},
                                                         {"Remove", RedactionStrategy::Remove},
                                                         {"Hash", RedactionStrategy::Hash}}))

KELVRA_JSON_DEFINE(ClassificationRule,
                   json::record<ClassificationRule>(
                       "ClassificationRule", json::field("name", &ClassificationRule::name),
                       json::field("pattern", &ClassificationRule::pattern),
                       json::field("level", &ClassificationRule::level),
                       json::field("description", &ClassificationRule::description)))

}  // namespace kelvra::common::privacy
