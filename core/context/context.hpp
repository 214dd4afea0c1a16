// Outside context sources: the records a context provider exchanges with the engine and the
// interface a host implements to add context to every run's system prompt. None is built in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

#include "platform/result.hpp"

namespace kelvra::core::context {

enum class ContextType { Memory, Resource, Skill };

const char* context_type_name(ContextType type);

enum class ContextDepth { Shallow, Normal, Deep };

struct ContextQuery {
  std::string query;
  std::vector<ContextType> context_types = {ContextType::Resource};
  std::optional<std::string> session_id;
  std::map<std::string, platform::json::Value> metadata;
  uint64_t max_results = 10;
  uint64_t max_tokens = 4000;
  ContextDepth depth = ContextDepth::Normal;

  static ContextQuery make(std::string query);
  ContextQuery with_session_id(std::string id) &&;
};

struct ContextItem {
  std::string id;  // the provider's own; never read by the engine
  std::string content;
  std::optional<std::string> source;
  ContextType context_type = ContextType::Resource;
  double relevance = 0;  // the provider's own
  std::map<std::string, platform::json::Value> metadata;

  // <context source="..." type="...">\n{content}\n</context>, with nothing escaped: the provider
  // owns what it puts into the prompt.
  std::string to_xml() const;
};

struct ContextResult {
  std::vector<ContextItem> items;
  uint64_t total_tokens = 0;
  std::string provider;  // the provider's own
  bool truncated = false;

  std::string to_xml() const;
};

class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual std::string name() const = 0;
  virtual platform::Result<ContextResult> query(const ContextQuery& query) = 0;
  virtual platform::Status on_turn_complete(const std::string& session_id,
                                            const std::string& prompt,
                                            const std::string& response) = 0;
};

}  // namespace kelvra::core::context
