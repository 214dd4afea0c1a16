#include "core/agent/internal/run.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agent/internal/test_support.hpp"

namespace kelvra::core::agent {
namespace {

using namespace test;  // NOLINT(build/namespaces): the test helpers
using platform::CancellationToken;
using S = ScriptedLlmClient;

// A run needs only its services: here they are a scripted model, an executor and a
// configuration of the test's own, with no loop around them.
TEST(Run, RunsATurnFromItsServicesAlone) {
  Harness h;
  h.llm->push_reply(S::tool_uses({note_call("t1", "a.txt", "A")}, "Writing.", S::usage(4, 2)));
  h.llm->push_reply(S::text("Written.", S::usage(6, 1)));
  const tools::ToolContext context = tools::ToolContext::make(h.dir.path());
  const CancellationToken cancel;
  auto [tx, rx] = platform::bounded<AgentEvent>(256);
  platform::Result<AgentResult> result = platform::Error("not run");
  {
    internal::Run run(internal::RunServices{h.config, context, h.llm, h.executor, nullptr}, {},
                      "write a", std::string("s1"), std::move(tx), cancel);
    result = run.execute("write a");
  }
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "Written.");
  EXPECT_EQ(result->usage.total_tokens, 13u);
  EXPECT_EQ(read_text(h.dir.path() / "a.txt"), "A");
  const std::vector<std::string> kinds = types(drain(rx));
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "agent_start");
  EXPECT_EQ(kinds.back(), "agent_end");
}

}  // namespace
}  // namespace kelvra::core::agent
