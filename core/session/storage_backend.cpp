/*
 * Defines how StorageBackend is read from and written to JSON, using one table that pairs each
 * enumerator with its lower-case name for both directions.
 */
#include "core/session/storage_backend.hpp"

#include "platform/json/record.hpp"

namespace kelvra::core::session {

namespace json = platform::json;

KELVRA_JSON_DEFINE(StorageBackend,
                   json::string_enum<StorageBackend>("StorageBackend",
                                                     {{"memory", StorageBackend::Memory},
                                                      {"file", StorageBackend::File},
                                                      {"custom", StorageBackend::Custom}}))

}  // namespace kelvra::core::session
