/*
 * Binds the session state, its settings and its context usage to their JSON forms, used for both
 * writing and reading. Each record lists its keys beside the members they fill, and the order of
 * that list is part of the format, because a record can also be read from an array by position.
 * The fallbacks for the compaction threshold and the storage type repeat the initialisers in the
 * struct, so the two places have to change together.
 */
#include "core/session/state.hpp"

#include "platform/json/record.hpp"

namespace kelvra::core::session {

namespace json = platform::json;

// The strings are the stored form and are matched exactly, so "active" is not read as Active.
// Renaming one changes what is written and leaves sessions saved under the former name unreadable,
// and a new enumerator needs its own entry here to have a name.
KELVRA_JSON_DEFINE(SessionState,
                   json::string_enum<SessionState>("SessionState",
                                                   {{"Unknown", SessionState::Unknown},
                                                    {"Active", SessionState::Active},
                                                    {"Paused", SessionState::Paused},
                                                    {"Completed", SessionState::Completed},
                                                    {"Error", SessionState::Error}}))

KELVRA_JSON_DEFINE(
    SessionConfig,
    json::record<SessionConfig>(
        "SessionConfig", json::field("name", &SessionConfig::name),
        json::field("workspace", &SessionConfig::workspace),
        json::optional("system_prompt", &SessionConfig::system_prompt),
        json::field("max_context_length", &SessionConfig::max_context_length),
        json::field("auto_compact", &SessionConfig::auto_compact),
        json::defaulted("auto_compact_threshold", &SessionConfig::auto_compact_threshold, 0.8f),
        json::defaulted("storage_type", &SessionConfig::storage_type, StorageBackend::File),
        json::optional("queue_config", &SessionConfig::queue_config).omit_if_absent(),
        json::optional("confirmation_policy", &SessionConfig::confirmation_policy).omit_if_absent(),
        json::optional("permission_policy", &SessionConfig::permission_policy).omit_if_absent(),
        json::optional("parent_id", &SessionConfig::parent_id).omit_if_absent(),
        json::optional("security_config", &SessionConfig::security_config).omit_if_absent(),
        json::defaulted("planning_enabled", &SessionConfig::planning_enabled),
        json::defaulted("goal_tracking", &SessionConfig::goal_tracking)))

KELVRA_JSON_DEFINE(ContextUsage,
                   json::record<ContextUsage>("ContextUsage",
                                              json::field("used_tokens",
                                                          &ContextUsage::used_tokens),
                                              json::field("max_tokens", &ContextUsage::max_tokens),
                                              json::field("percent", &ContextUsage::percent),
                                              json::field("turns", &ContextUsage::turns)))

}  // namespace kelvra::core::session
