#include "core/config/code_config.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/hcl_json.hpp"
#include "platform/files.hpp"
#include "platform/hcl/hcl.hpp"
#include "platform/json/containers.hpp"
#include "platform/json/json.hpp"
#include "platform/json/record.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::config {

namespace json = platform::json;
using error::CodeError;
using error::CodeResult;

constexpr const char* kTarget = "kelvra_code_core::config";

KELVRA_JSON_DEFINE(
    CodeConfig,
    json::record<CodeConfig>(
        "CodeConfig",
        json::defaulted("defaultModel", &CodeConfig::default_model).also_read_as("default_model"),
        json::defaulted("providers", &CodeConfig::providers),
        json::defaulted("storageBackend", &CodeConfig::storage_backend, StorageBackend::File),
        json::optional("sessionsDir", &CodeConfig::sessions_dir),
        json::defaulted("storageUrl", &CodeConfig::storage_url),
        json::defaulted("skillDirs", &CodeConfig::skill_dirs).also_read_as("skill_dirs"),
        json::defaulted("agentDirs", &CodeConfig::agent_dirs).also_read_as("agent_dirs"),
        json::defaulted("maxToolRounds", &CodeConfig::max_tool_rounds)
            .also_read_as("max_tool_rounds"),
        json::defaulted("thinkingBudget", &CodeConfig::thinking_budget)
            .also_read_as("thinking_budget"),
        json::defaulted("memory", &CodeConfig::memory),
        json::defaulted("queue", &CodeConfig::queue),
        json::defaulted("search", &CodeConfig::search),
        json::defaulted("agenticSearch", &CodeConfig::agentic_search)
            .also_read_as("agentic_search"),
        json::defaulted("agenticParse", &CodeConfig::agentic_parse).also_read_as("agentic_parse"),
        json::defaulted("defaultParser", &CodeConfig::default_parser)
            .also_read_as("default_parser"),
        json::defaulted("mcpServers", &CodeConfig::mcp_servers).also_read_as("mcp_servers"),
        json::defaulted("llmTimeouts", &CodeConfig::llm_timeouts).also_read_as("llm_timeouts"),
        // Last, so that the positions of the array form written before it came stay as they were.
        json::defaulted("webFetch", &CodeConfig::web_fetch).also_read_as("web_fetch")))

namespace {

std::string dotted(const std::string& block, const std::string& key) {
  return block.empty() ? key : block + "." + key;
}

// The keys of `given` (the document) that `kept` (the record read from it, written back) lacks,
// in the document's spelling and dotted with their blocks, appended to `out` in key order.
// The record writes every key it knows, and the maps it holds with the keys they were given, so
// what is missing is what no record read. Names are compared in snake_case, as a key read under
// two spellings is written under one. An MCP server is read by its own rules, from keys that it
// writes inside its transport.
void find_ignored(const nlohmann::json& given, const nlohmann::json& kept, const std::string& block,
                  std::vector<std::string>& out) {
  if (given.is_array() && kept.is_array()) {
    for (size_t i = 0; i < given.size() && i < kept.size(); ++i) {
      find_ignored(given[i], kept[i], block, out);
    }
    return;
  }
  if (!given.is_object() || !kept.is_object()) return;
  std::map<std::string, const nlohmann::json*> known;
  for (const auto& [name, value] : kept.items()) known.emplace(camel_to_snake(name), &value);
  if (block == "mcp_servers") {
    if (auto transport = kept.find("transport"); transport != kept.end()) {
      for (const auto& [name, value] : transport->items()) {
        known.emplace(camel_to_snake(name), &value);
      }
    }
  }
  for (const auto& [name, value] : given.items()) {
    const std::string key = camel_to_snake(name);
    auto found = known.find(key);
    if (found == known.end()) {
      out.push_back(dotted(block, key));
      continue;
    }
    find_ignored(value, *found->second, dotted(block, key), out);
  }
}

bool reads(const nlohmann::json& document) {
  return json::from_value<CodeConfig>(json::Value(document)).ok();
}

// The place of the innermost value of `text` (compact JSON, as json::dump writes it) whose text
// holds byte `at`, its start and end counted in: for each container around it, the ordinal of the
// member or entry it lies in. A member's key counts as part of it.
std::vector<size_t> place_at(std::string_view text, size_t at) {
  std::vector<size_t> open;  // for each container open at the scan, the ordinal of its current
  size_t i = 0;
  while (i < text.size() && i <= at) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      if (i == at) return open;
      open.push_back(0);
      ++i;
    } else if (c == '}' || c == ']') {
      if (!open.empty()) open.pop_back();
      if (i + 1 == at) return open;  // just past the container's end: the container itself
      ++i;
    } else if (c == ',') {
      if (!open.empty()) ++open.back();
      ++i;
    } else if (c == ':') {
      ++i;
    } else {
      // A string (a key or a value) or a bare word (number, true, false, null).
      size_t end = i + 1;
      if (c == '"') {
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        end = std::min(end + 1, text.size());
      } else {
        while (end < text.size() &&
               std::string_view(",:]}").find(text[end]) == std::string_view::npos) {
          ++end;
        }
      }
      if (at <= end) return open;
      i = end;
    }
  }
  return {};
}

// The document's members (an object's, by key in order) or entries, as steps.
std::vector<DocumentStep> members_of(const nlohmann::json& node) {
  std::vector<DocumentStep> out;
  if (node.is_object()) {
    for (const auto& [name, value] : node.items()) out.emplace_back(name);
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) out.emplace_back(i);
  }
  return out;
}

// A node with at most this many members has each tried in turn; of a larger one only the member
// the reader's error lies in is tried, so that the search reads the document a bounded number of
// times at each level, whatever its size.
constexpr size_t kMembersTriedInTurn = 32;

// Where the document that fails to read goes wrong: the dotted path, in the document's spelling,
// of the deepest member whose removal lets it read (list entries are tried one by one but not
// named). Empty when removing no single member helps. Only called after a failure; each step reads
// it again.
std::string failing_member(const nlohmann::json& document, const platform::hcl::Body& body) {
  nlohmann::json copy = document;
  nlohmann::json* node = &copy;
  std::vector<DocumentStep> steps;
  std::vector<size_t> place;  // `steps` as ordinals, as place_at gives them
  // Whether the document reads without the member `step` of the node; the member is put back.
  auto reads_without = [&](const DocumentStep& step) {
    if (const std::string* name = std::get_if<std::string>(&step)) {
      nlohmann::json saved = std::move((*node)[*name]);
      node->erase(*name);
      const bool fixed = reads(copy);
      (*node)[*name] = std::move(saved);
      return fixed;
    }
    const size_t i = std::get<size_t>(step);
    nlohmann::json saved = std::move((*node)[i]);
    node->erase(i);
    const bool fixed = reads(copy);
    node->insert(node->begin() + static_cast<std::ptrdiff_t>(i), std::move(saved));
    return fixed;
  };
  for (;;) {
    const std::vector<DocumentStep> members = members_of(*node);
    std::vector<size_t> tried;  // ordinals into `members`
    if (members.size() <= kMembersTriedInTurn) {
      for (size_t k = 0; k < members.size(); ++k) tried.push_back(k);
    } else {
      // The first member the reader fails in: one whose removal helps is that one, unless the
      // members depend on each other.
      const std::string text = json::dump(copy);
      if (const auto at = json::failure_offset<CodeConfig>(text)) {
        const std::vector<size_t> failed = place_at(text, *at);
        if (failed.size() > place.size() &&
            std::equal(place.begin(), place.end(), failed.begin()) &&
            failed[place.size()] < members.size()) {
          tried.push_back(failed[place.size()]);
        }
      }
    }
    bool descended = false;
    for (const size_t k : tried) {
      if (!reads_without(members[k])) continue;
      steps.push_back(members[k]);
      place.push_back(k);
      if (const std::string* name = std::get_if<std::string>(&members[k])) {
        node = &(*node)[*name];
      } else {
        node = &(*node)[std::get<size_t>(members[k])];
      }
      descended = true;
      break;
    }
    if (!descended) return spelled_path(body, steps);
  }
}

// The variable an `api_key = env("NAME")` of the body reads, when it is not set.
std::optional<std::string> unset_key_variable(const platform::hcl::Body& body) {
  for (const platform::hcl::Structure& s : body.structures) {
    const platform::hcl::Attribute* attribute = s.attribute();
    if (attribute != nullptr && snake_to_camel(attribute->key) == "apiKey") {
      return unset_env_variable(attribute->expr);
    }
  }
  return std::nullopt;
}

// Notes on each provider and model which variable its api_key was to come from when that
// variable is not set. The records follow the "providers" and "models" blocks in document
// order; a document that gives them as attributes instead has nothing noted.
void note_unset_key_variables(const platform::hcl::Body& body, CodeConfig& config) {
  size_t provider = 0;
  for (const platform::hcl::Structure& s : body.structures) {
    if (const platform::hcl::Attribute* a = s.attribute(); a && a->key == "providers") return;
  }
  for (const platform::hcl::Structure& s : body.structures) {
    const platform::hcl::Block* block = s.block();
    if (block == nullptr || block->identifier != "providers") continue;
    if (provider >= config.providers.size()) return;
    const size_t at = provider++;
    if (std::optional<std::string> name = unset_key_variable(block->body)) {
      config.unset_key_variables.push_back({at, std::nullopt, std::move(*name)});
    }
    size_t model = 0;
    for (const platform::hcl::Structure& inner : block->body.structures) {
      const platform::hcl::Block* models = inner.block();
      if (models == nullptr || models->identifier != "models") continue;
      if (model >= config.providers[at].models.size()) break;
      if (std::optional<std::string> name = unset_key_variable(models->body)) {
        config.unset_key_variables.push_back({at, model, std::move(*name)});
      }
      ++model;
    }
  }
}

}  // namespace

CodeResult<CodeConfig> CodeConfig::from_file(const std::filesystem::path& path) {
  auto text = platform::read_file(path, platform::kConfigFileBound);
  if (!text.ok()) {
    return CodeError::config("Failed to read config file " + path.string() + ": " +
                             text.error().root_cause());
  }
  if (!platform::is_valid_utf8(*text)) {
    return CodeError::config("Failed to read config file " + path.string() +
                             ": stream did not contain valid UTF-8");
  }
  auto config = from_hcl(*text);
  if (!config.ok()) {
    return CodeError::config("Failed to parse HCL config " + path.string() + ": " +
                             config.error().display());
  }
  return config;
}

CodeResult<CodeConfig> CodeConfig::from_hcl(std::string_view text) {
  auto body = platform::hcl::parse(text);
  if (!body.ok()) return CodeError::config("Failed to parse HCL: " + body.error().display());
  // Such a number would become JSON null and so read as an unset field.
  if (std::optional<std::string> place = first_out_of_range_number(*body)) {
    return CodeError::config("Failed to parse HCL: the number given for " + *place +
                             " is too large");
  }
  const json::Value document = hcl_body_to_json_inner(*body, false);
  auto config = json::from_value<CodeConfig>(document);
  if (!config.ok()) {
    std::string message = "Failed to deserialize HCL config: " + config.error().display();
    const std::string at = failing_member(*document, *body);
    if (!at.empty()) message += " (at `" + at + "`)";
    return CodeError::config(std::move(message));
  }
  if (const auto& limits = config->llm_timeouts) {
    // A limit of nothing would fail every request at once.
    for (const auto& [key, value] :
         {std::pair{"connect_ms", limits->connect_ms}, std::pair{"idle_ms", limits->idle_ms},
          std::pair{"total_ms", limits->total_ms}}) {
      if (value == 0) {
        return CodeError::config(std::string("Invalid configuration: `llm_timeouts.") + key +
                                 "` must be more than 0");
      }
    }
  }
  note_unset_key_variables(*body, *config);
  std::vector<std::string> ignored;
  find_ignored(*document, *json::to_value(*config), "", ignored);
  for (std::string& key : ignored) {
    const size_t dot = key.rfind('.');
    const std::string where =
        dot == std::string::npos ? "at the top level" : "in block `" + key.substr(0, dot) + "`";
    KLOG_WARN(kTarget).field("key", key)
        << "Unknown configuration key `" << key.substr(dot + 1) << "` " << where << " — ignored";
    config->ignored_keys.push_back(std::move(key));
  }
  return std::move(config).value();
}

CodeResult<CodeConfig> CodeConfig::from_source(std::string_view source) {
  const std::filesystem::path path(source);
  const std::filesystem::path extension = path.extension();
  if (extension == ".hcl" || extension == ".json") return from_file(path);
  return from_hcl(source);
}

std::optional<std::pair<const ProviderConfig*, const ModelConfig*>> CodeConfig::find_model(
    std::string_view provider, std::string_view model_id) const {
  for (const ProviderConfig& p : providers) {
    if (p.name != provider) continue;
    // Only the first provider of a name is searched.
    for (const ModelConfig& m : p.models) {
      if (m.id == model_id) return std::make_pair(&p, &m);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::pair<const ProviderConfig*, const ModelConfig*>>
CodeConfig::default_model_config() const {
  if (!default_model) return std::nullopt;
  const std::string_view text = *default_model;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return find_model(text.substr(0, slash), text.substr(slash + 1));
}

}  // namespace kelvra::core::config
