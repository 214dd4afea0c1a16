#include "core/tools/agentic/register.hpp"

#include <stdexcept>
#include <utility>

#include "core/tools/agentic/agentic_parse.hpp"
#include "core/tools/agentic/agentic_search.hpp"

namespace kelvra::core::tools::agentic {

void register_agentic_tools(ToolRegistry& registry, std::shared_ptr<llm::LlmClient> client,
                            bool search, bool parse) {
  if (search) registry.register_builtin(std::make_shared<AgenticSearchTool>());
  if (!parse) return;
  if (!client) {
    throw std::logic_error(
        "agentic_parse requires an LLM client when registered as a built-in tool");
  }
  registry.register_builtin(std::make_shared<AgenticParseTool>(std::move(client)));
}

}  // namespace kelvra::core::tools::agentic
