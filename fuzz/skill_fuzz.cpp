// Feeds arbitrary bytes to the readers of skill documents and of "/" prompts: the front-matter
// reader, the allowed-tools grammar and the gate, the slash-command dispatcher and the /loop
// argument grammar. Any crash, hang or sanitizer finding is a fault; every input is legal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/commands/commands.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/skills/skill.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto skill = kelvra::core::skills::Skill::parse(text)) {
    (void)skill->parse_allowed_tools();
    (void)skill->is_tool_allowed("bash");
  }
  kelvra::core::skills::Skill raw;
  raw.allowed_tools = std::string(text);
  (void)raw.parse_allowed_tools();

  (void)kelvra::core::scheduler::parse_loop_args(text);
  (void)kelvra::core::scheduler::parse_interval(text);

  static const auto registry = kelvra::core::commands::CommandRegistry::create();
  kelvra::core::commands::CommandContext ctx;
  ctx.session_id = std::string(text.substr(0, 12));
  ctx.tool_names = {std::string(text), "mcp__s__t"};
  ctx.mcp_servers = {{std::string(text.substr(0, 4)), 1}};
  for (const char* name : {"/", "/tools ", "/mcp ", "/cost ", "/model ", "/btw "}) {
    (void)registry->dispatch(std::string(name) + std::string(text), ctx);
  }
  return 0;
}
