/*
 * Pins down the values a default configuration starts with, then what a copy shares with its
 * source. The second test fills a base, copies it and changes only the copy, so an unchanged base
 * shows that the lists and slots are separate, while the provider's address and reference count
 * show that the service is one object.
 */
#include "core/agent/config.hpp"

#include <gtest/gtest.h>

#include "core/context/context.hpp"

namespace kelvra::core::agent {
namespace {

TEST(AgentConfig, Defaults) {
  const AgentConfig c = AgentConfig::make_default();
  EXPECT_EQ(c.max_tool_rounds, 50u);
  EXPECT_EQ(c.max_context_tokens, 200000u);
  EXPECT_EQ(c.max_parse_retries, 2u);
  EXPECT_EQ(c.circuit_breaker_threshold, 3u);
  // Exact comparison holds because both sides come from the same float literal, with no arithmetic
  // in between.
  EXPECT_EQ(c.auto_compact_threshold, 0.8f);
  EXPECT_EQ(c.max_continuation_turns, 3u);
  EXPECT_TRUE(c.continuation_enabled);
  EXPECT_FALSE(c.planning_enabled);
  EXPECT_FALSE(c.goal_tracking);
  EXPECT_FALSE(c.auto_compact);
  EXPECT_FALSE(c.tool_timeout_ms.has_value());
  EXPECT_TRUE(c.tools.empty());
  EXPECT_TRUE(c.context_providers.empty());
  EXPECT_EQ(c.tool_index, nullptr);
  EXPECT_FALSE(c.prompt_slots.role || c.prompt_slots.guidelines || c.prompt_slots.response_style ||
               c.prompt_slots.extra);
  EXPECT_EQ(c.security_provider, nullptr);
  EXPECT_EQ(c.permission_checker, nullptr);
  EXPECT_EQ(c.confirmation_manager, nullptr);
  EXPECT_EQ(c.hook_executor, nullptr);
  EXPECT_EQ(c.memory, nullptr);
  // Set by whoever builds an agent, from the skills module.
  EXPECT_EQ(c.skill_registry, nullptr);
  // Compares handles, so it needs steady() to return the same clock object on each call.
  EXPECT_EQ(c.clock, platform::Clock::steady());
}

// Gives the copy test a concrete provider to own; no loop runs here, so its empty answers are not
// used.
class NamedProvider : public context::ContextProvider {
 public:
  std::string name() const override { return "named"; }
  platform::Result<context::ContextResult> query(const context::ContextQuery&) override {
    return context::ContextResult{};
  }
  platform::Status on_turn_complete(const std::string&, const std::string&,
                                    const std::string&) override {
    return platform::ok_status();
  }
};

TEST(AgentConfig, CopiesShareServicesAndCopyLists) {
  AgentConfig base = AgentConfig::make_default();
  auto provider = std::make_shared<NamedProvider>();
  base.context_providers.push_back(provider);
  base.tools.push_back({"read", "Reads a file", {}});
  base.prompt_slots.role = "a reviewer";

  AgentConfig copy = base;
  copy.max_tool_rounds = 5;
  copy.tools.push_back({"bash", "Runs a command", {}});
  copy.context_providers.push_back(std::make_shared<NamedProvider>());
  copy.prompt_slots.role = "a tester";

  EXPECT_EQ(base.max_tool_rounds, 50u);
  EXPECT_EQ(base.tools.size(), 1u);
  EXPECT_EQ(base.context_providers.size(), 1u);
  EXPECT_EQ(base.prompt_slots.role, "a reviewer");
  // The provider itself is the same object in both.
  EXPECT_EQ(copy.context_providers[0].get(), provider.get());
  // Three owners: the local variable, base's list and copy's list. The provider added to copy
  // alone is another object and does not count.
  EXPECT_EQ(provider.use_count(), 3);
}

}  // namespace
}  // namespace kelvra::core::agent
