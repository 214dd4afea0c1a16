// docs/configuration.md against the configuration record: the reference lists, block by block,
// exactly the keys the record reads, so neither can change without the other.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config/code_config.hpp"
#include "core/config/hcl_json.hpp"
#include "platform/json/json.hpp"

namespace kelvra::core::config {
namespace {

namespace json = platform::json;

// Every block once, so that the record written back holds every key it knows; an MCP server of
// each kind of transport, since each has keys of its own.
constexpr const char* kEveryBlock = R"(
  default_model = "a/b"
  providers {
    name = "a"
    models { id = "b" }
  }
  memory {
    relevance {}
    prune_policy {}
  }
  queue {
    retry_policy { strategy = "fixed" }
    rate_limit { limit_type = "per_second" }
    priority_boost { strategy = "deadline" }
  }
  search {
    health {}
  }
  agentic_search {}
  agentic_parse {}
  default_parser {
    ocr {}
  }
  llm_timeouts {}
  web_fetch {}
  mcp_servers {
    name = "s"
    transport = "stdio"
    command = "c"
    oauth {
      auth_url = "a"
      token_url = "t"
      client_id = "c"
      redirect_uri = "r"
    }
  }
  mcp_servers {
    name = "h"
    transport = "http"
    url = "http://127.0.0.1:9"
  }
)";

std::string dotted(const std::string& block, const std::string& key) {
  return block.empty() ? key : block + "." + key;
}

// The keys of `value` as "block.key" in the document's spelling. An MCP server is written with
// its transport as a tagged object; in the document its keys stand in the server's own block.
void collect(const nlohmann::json& value, const std::string& block, std::set<std::string>& out) {
  if (value.is_array()) {
    for (const nlohmann::json& element : value) collect(element, block, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [name, member] : value.items()) {
    const std::string key = camel_to_snake(name);
    if (block == "mcp_servers" && key == "transport") {
      out.insert(dotted(block, key));
      for (const auto& [inner, inner_value] : member.items()) {
        if (inner != "type") out.insert(dotted(block, inner));
      }
      continue;
    }
    if (block == "mcp_servers" && key == "type") continue;
    out.insert(dotted(block, key));
    collect(member, dotted(block, key), out);
  }
}

// The keys the reference lists: the first column of the tables under each "### block" heading
// ("### top level" for the document's own keys).
std::set<std::string> documented_keys(std::istream& in) {
  std::set<std::string> out;
  std::string line;
  std::string block;
  bool in_tables = false;
  while (std::getline(in, line)) {
    if (line.starts_with("### ")) {
      block = line.substr(4);
      if (block == "top level") block.clear();
      in_tables = true;
      continue;
    }
    if (!in_tables || !line.starts_with("| `")) continue;
    const size_t end = line.find('`', 3);
    if (end == std::string::npos) continue;
    out.insert(dotted(block, line.substr(3, end - 3)));
  }
  return out;
}

std::string listing(const std::set<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) out += "  " + key + "\n";
  return out;
}

TEST(ConfigurationReference, ListsExactlyTheKeysTheRecordReads) {
  auto config = CodeConfig::from_hcl(kEveryBlock);
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_TRUE(config->ignored_keys.empty())
      << listing({config->ignored_keys.begin(), config->ignored_keys.end()});
  std::set<std::string> record;
  collect(*json::to_value(*config), "", record);

  std::ifstream file(std::string(KELVRA_SOURCE_DIR) + "/docs/configuration.md");
  ASSERT_TRUE(file.is_open());
  const std::set<std::string> documented = documented_keys(file);

  std::set<std::string> undocumented;
  std::set<std::string> unknown;
  for (const std::string& key : record) {
    if (!documented.contains(key)) undocumented.insert(key);
  }
  for (const std::string& key : documented) {
    if (!record.contains(key)) unknown.insert(key);
  }
  EXPECT_TRUE(undocumented.empty()) << "keys missing from docs/configuration.md:\n"
                                    << listing(undocumented);
  EXPECT_TRUE(unknown.empty()) << "keys docs/configuration.md lists that the record lacks:\n"
                               << listing(unknown);
}

}  // namespace
}  // namespace kelvra::core::config
