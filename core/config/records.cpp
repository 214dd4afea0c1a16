/*
 * Binds the catalogue and OCR records to their keys in the JSON document. The order of the members
 * in a definition is also the order of the values in the record's array form, so moving one
 * changes what existing arrays mean. `json::field` marks a key that must be there,
 * `json::defaulted` one that may be left out. Nested records are read through their own
 * definitions: a provider's models lead to ModelConfig, and that to the modalities, cost and
 * limit.
 */
#include "core/config/records.hpp"

#include "platform/json/record.hpp"

namespace kelvra::core::config {

namespace json = platform::json;

// No value is given for an absent price, so it reads as 0: the array [1,2] is input 1, output 2
// and both cache prices 0. Where zero or empty would be the wrong default, a third argument states
// it, as for toolCall and temperature (true) or the OCR settings enabled (true), maxImages (8) and
// dpi (144). Those repeat the member initialisers in the header, and the tests compare the two, so
// change both together.
KELVRA_JSON_DEFINE(ModelCost,
                   json::record<ModelCost>("ModelCost", json::defaulted("input", &ModelCost::input),
                                           json::defaulted("output", &ModelCost::output),
                                           json::defaulted("cacheRead", &ModelCost::cache_read),
                                           json::defaulted("cacheWrite", &ModelCost::cache_write)))

KELVRA_JSON_DEFINE(ModelLimit,
                   json::record<ModelLimit>("ModelLimit",
                                            json::defaulted("context", &ModelLimit::context),
                                            json::defaulted("output", &ModelLimit::output)))

KELVRA_JSON_DEFINE(ModelModalities,
                   json::record<ModelModalities>("ModelModalities",
                                                 json::defaulted("input", &ModelModalities::input),
                                                 json::defaulted("output",
                                                                 &ModelModalities::output)))

KELVRA_JSON_DEFINE(ModelConfig, json::record<ModelConfig>(
                                    "ModelConfig", json::field("id", &ModelConfig::id),
                                    json::defaulted("name", &ModelConfig::name),
                                    json::defaulted("family", &ModelConfig::family),
                                    json::defaulted("apiKey", &ModelConfig::api_key),
                                    json::defaulted("baseUrl", &ModelConfig::base_url),
                                    json::defaulted("attachment", &ModelConfig::attachment),
                                    json::defaulted("reasoning", &ModelConfig::reasoning),
                                    json::defaulted("toolCall", &ModelConfig::tool_call, true),
                                    json::defaulted("temperature", &ModelConfig::temperature, true),
                                    json::defaulted("releaseDate", &ModelConfig::release_date),
                                    json::defaulted("modalities", &ModelConfig::modalities),
                                    json::defaulted("cost", &ModelConfig::cost),
                                    json::defaulted("limit", &ModelConfig::limit)))

KELVRA_JSON_DEFINE(ProviderConfig, json::record<ProviderConfig>(
                                       "ProviderConfig", json::field("name", &ProviderConfig::name),
                                       json::defaulted("apiKey", &ProviderConfig::api_key),
                                       json::defaulted("baseUrl", &ProviderConfig::base_url),
                                       json::defaulted("models", &ProviderConfig::models)))

KELVRA_JSON_DEFINE(DefaultParserOcrConfig,
                   json::record<DefaultParserOcrConfig>(
                       "DefaultParserOcrConfig",
                       json::defaulted("enabled", &DefaultParserOcrConfig::enabled, true),
                       json::defaulted("model", &DefaultParserOcrConfig::model),
                       json::defaulted("prompt", &DefaultParserOcrConfig::prompt),
                       json::defaulted("maxImages", &DefaultParserOcrConfig::max_images,
                                       uint64_t{8}),
                       json::defaulted("dpi", &DefaultParserOcrConfig::dpi, 144u)))

}  // namespace kelvra::core::config
