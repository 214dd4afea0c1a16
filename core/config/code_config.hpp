// CodeConfig: the engine's configuration, loaded once per agent from an HCL document and read-only
// afterwards.
//
//   KELVRA_ASSIGN_OR_RETURN(CodeConfig config, CodeConfig::from_file("agent.hcl"));
//   auto config = CodeConfig::from_hcl(R"(default_model = "anthropic/claude" ...)");
//
// The document is turned into a JSON object ("core/config/hcl_json.hpp") and read as the record
// below: camelCase keys (a few also in snake_case, for JSON given to the reader directly), every
// key optional, unknown keys ignored (each logged as a warning naming it and its block), null
// meaning absent for optional fields, numbers never read from strings. Every loading failure is a
// Config CodeError; a value of the wrong kind is named by its key ("... (at `max_tool_rounds`)").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/records.hpp"
#include "core/config/sections.hpp"
#include "core/error/error.hpp"
#include "core/mcp/config.hpp"
#include "core/queue/config.hpp"
#include "core/session/storage_backend.hpp"
#include "memory/config.hpp"
#include "platform/json/declare.hpp"

namespace kelvra::core::config {

using session::StorageBackend;

struct CodeConfig {
  std::optional<std::string> default_model;  // "provider/model"
  std::vector<ProviderConfig> providers;
  StorageBackend storage_backend = StorageBackend::File;
  std::optional<std::filesystem::path> sessions_dir;  // kept as written: no "~" expansion here
  std::optional<std::string> storage_url;
  std::vector<std::filesystem::path> skill_dirs;
  std::vector<std::filesystem::path> agent_dirs;
  std::optional<uint64_t> max_tool_rounds;
  std::optional<uint64_t> thinking_budget;  // given to reasoning models only
  std::optional<kelvra::memory::MemoryConfig> memory;
  std::optional<queue::SessionQueueConfig> queue;
  std::optional<SearchConfig> search;
  std::optional<AgenticSearchConfig> agentic_search;
  std::optional<AgenticParseConfig> agentic_parse;
  std::optional<DefaultParserConfig> default_parser;
  std::vector<mcp::McpServerConfig> mcp_servers;  // in document order
  std::optional<LlmTimeoutsConfig> llm_timeouts;  // absent: the defaults of LlmTimeoutsConfig
  std::optional<WebFetchConfig> web_fetch;

  // Not a setting: the keys of the document that no record knows, as written in HCL and dotted
  // with the blocks around them ("providers.models.kind"). Loading logs each as a warning; a
  // failure the document causes later names them, since a misspelt key is the usual cause.
  std::vector<std::string> ignored_keys;

  // Not a setting: each `api_key = env("NAME")` whose variable was not set (so it reads as no
  // key), by where it was written: the provider's index in `providers` and, for a model's key,
  // the model's index in its `models`. The error about a missing key names the variable.
  struct UnsetKeyVariable {
    size_t provider = 0;
    std::optional<size_t> model;
    std::string name;

    friend bool operator==(const UnsetKeyVariable&, const UnsetKeyVariable&) = default;
  };
  std::vector<UnsetKeyVariable> unset_key_variables;

  // Reads a whole file (UTF-8) and parses it with from_hcl, whatever its extension: a ".json"
  // file is HCL too.
  static error::CodeResult<CodeConfig> from_file(const std::filesystem::path& path);
  // Parses HCL native syntax.
  static error::CodeResult<CodeConfig> from_hcl(std::string_view text);
  // A source whose extension is "hcl" or "json" is a file path (from_file); anything else is
  // inline HCL text (from_hcl).
  static error::CodeResult<CodeConfig> from_source(std::string_view source);

  // The provider and model named by `default_model`, pointing into this record: the first
  // provider of that name, and in it the first model of that id (the id being everything after
  // the first "/"). Nothing when `default_model` is absent, has no "/", or names no entry.
  std::optional<std::pair<const ProviderConfig*, const ModelConfig*>> default_model_config() const;

  // The first provider named `provider`, and in it the first model `model_id`; nothing otherwise.
  // A model listed only under a later provider of the same name is not found.
  std::optional<std::pair<const ProviderConfig*, const ModelConfig*>> find_model(
      std::string_view provider, std::string_view model_id) const;
};

// The eighteen keys in field order; "default_model", "skill_dirs", "agent_dirs",
// "max_tool_rounds", "thinking_budget", "agentic_search", "agentic_parse", "default_parser",
// "mcp_servers", "llm_timeouts" and "web_fetch" are read as well.
KELVRA_JSON_DECLARE(CodeConfig);

}  // namespace kelvra::core::config
