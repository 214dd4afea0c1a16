// Registration of the document tools as built-ins of a session's tool registry.
#pragma once

#include <memory>

#include "core/llm/types.hpp"
#include "core/tools/registry.hpp"

namespace kelvra::core::tools::agentic {

// Registers agentic_search when `search`, then agentic_parse holding `client` when `parse`.
// Asking for agentic_parse without a client is a programming error: it throws std::logic_error
// "agentic_parse requires an LLM client when registered as a built-in tool".
void register_agentic_tools(ToolRegistry& registry, std::shared_ptr<llm::LlmClient> client,
                            bool search, bool parse);

}  // namespace kelvra::core::tools::agentic
