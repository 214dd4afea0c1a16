/*
 * Gives the time-out action and the confirmation policy their JSON forms; the order of the
 * record's fields sets both the key order on writing and the positions in the array form.
 */
#include "core/hitl/confirmation.hpp"

#include "platform/json/containers.hpp"
#include "platform/json/record.hpp"

namespace kelvra::core::hitl {

namespace json = platform::json;

// These spellings end up in persisted settings, so renaming one would make saved policies
// unreadable.
KELVRA_JSON_DEFINE(TimeoutAction,
                   json::string_enum<TimeoutAction>("TimeoutAction",
                                                    {{"Reject", TimeoutAction::Reject},
                                                     {"AutoApprove", TimeoutAction::AutoApprove}}))

KELVRA_JSON_DEFINE(ConfirmationPolicy,
                   json::record<ConfirmationPolicy>(
                       "ConfirmationPolicy", json::field("enabled", &ConfirmationPolicy::enabled),
                       json::field("default_timeout_ms", &ConfirmationPolicy::default_timeout_ms),
                       json::field("timeout_action", &ConfirmationPolicy::timeout_action),
                       json::field("yolo_lanes", &ConfirmationPolicy::yolo_lanes)))

}  // namespace kelvra::core::hitl
