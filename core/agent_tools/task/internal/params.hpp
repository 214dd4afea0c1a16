// Reading the arguments the delegation tools share.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace kelvra::core::tools::task::internal {

// A "max_steps" value that is not null: a non-negative integer.
platform::Result<uint64_t> read_max_steps(const nlohmann::json& v);

}  // namespace kelvra::core::tools::task::internal
