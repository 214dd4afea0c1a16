#include "core/session/storage_backend.hpp"

#include "platform/json/record.hpp"

namespace kelvra::core::session {

namespace json = platform::json;

KELVRA_JSON_DEFINE(StorageBackend,
                   json::string_enum<StorageBackend>("StorageBackend",
                                                     {{"memory", StorageBackend::kMemory},
                                                      {"file", StorageBackend::kFile},
                                                      {"custom", StorageBackend::kCustom}}))

}  // namespace kelvra::core::session
