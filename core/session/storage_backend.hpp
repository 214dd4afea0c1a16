// The kind of session storage, shared by the configuration document and the persisted session
// settings.
#pragma once

#include "platform/json/declare.hpp"

namespace kelvra::core::session {

enum class StorageBackend { Memory, File, Custom };

// "memory", "file" or "custom", exactly; also read from a one-key object whose value is null.
KELVRA_JSON_DECLARE(StorageBackend);

}  // namespace kelvra::core::session
