/*
 * Gives commands without arguments an empty JSON object as payload.
 */
#include "core/queue/command.hpp"

#include <nlohmann/json.hpp>

namespace kelvra::core::queue {

platform::json::Value SessionCommand::payload() const { return nlohmann::json::object(); }

}  // namespace kelvra::core::queue
