// Records of the configuration document: the provider and model catalogue and the OCR settings
// of the default document parser. Read from the document's JSON value with camelCase keys; each
// record may also be given as an array of its values in field order, values left off at the end
// taking their values for an absent key (only a provider's "name" and a model's "id" must be
// there), and surplus values failing the read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/declare.hpp"

namespace kelvra::core::config {

// Prices; any JSON number is accepted.
struct ModelCost {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;

  friend bool operator==(const ModelCost&, const ModelCost&) = default;
};

// Token limits; a non-zero `output` becomes the client's maximum output tokens.
struct ModelLimit {
  uint32_t context = 0;
  uint32_t output = 0;

  friend bool operator==(const ModelLimit&, const ModelLimit&) = default;
};

struct ModelModalities {
  std::vector<std::string> input;
  std::vector<std::string> output;

  friend bool operator==(const ModelModalities&, const ModelModalities&) = default;
};

// One entry of a provider's "models".
struct ModelConfig {
  std::string id;  // sent to the provider; the part of "provider/model" after the first "/"
  std::string name;
  std::string family;
  std::optional<std::string> api_key;   // wins over the provider's
  std::optional<std::string> base_url;  // wins over the provider's
  bool attachment = false;
  bool reasoning = false;  // only reasoning models receive the thinking budget
  bool tool_call = true;
  bool temperature = true;  // false suppresses the temperature in the client settings
  std::optional<std::string> release_date;
  ModelModalities modalities;
  ModelCost cost;
  ModelLimit limit;

  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

// One entry of "providers".
struct ProviderConfig {
  std::string name;  // selects the client kind; the part of "provider/model" before the "/"
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::vector<ModelConfig> models;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

// The "ocr" settings of "defaultParser"; a present but empty section switches OCR on.
struct DefaultParserOcrConfig {
  bool enabled = true;
  std::optional<std::string> model;   // handed to the OCR provider
  std::optional<std::string> prompt;  // handed to the OCR provider
  uint64_t max_images = 8;            // per document
  uint32_t dpi = 144;

  friend bool operator==(const DefaultParserOcrConfig&, const DefaultParserOcrConfig&) = default;
};

KELVRA_JSON_DECLARE(ModelCost);               // "input", "output", "cacheRead", "cacheWrite"
KELVRA_JSON_DECLARE(ModelLimit);              // "context", "output"
KELVRA_JSON_DECLARE(ModelModalities);         // "input", "output"
KELVRA_JSON_DECLARE(ModelConfig);             // "id", "name", "family", "apiKey", "baseUrl", ...
KELVRA_JSON_DECLARE(ProviderConfig);          // "name", "apiKey", "baseUrl", "models"
KELVRA_JSON_DECLARE(DefaultParserOcrConfig);  // "enabled", "model", "prompt", "maxImages", "dpi"

}  // namespace kelvra::core::config
