// The Skill tool's child runs, against the in-process scripted model.
#include "core/agent_tools/skill/skill_tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/permissions/policy.hpp"
#include "core/skills/registry.hpp"
#include "core/tools/executor.hpp"
#include "testing/scripted_llm_client.hpp"

namespace kelvra::testing {
namespace {

using core::tools::skill::SkillArgs;
using core::tools::skill::SkillTool;
using nlohmann::json;

// Stands in for a shell: answers with the command it was given.
class EchoShell : public core::tools::Tool {
 public:
  // The name is chosen by the caller, so that one class can stand under each tool name that the
  // skills' grants speak of.
  explicit EchoShell(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "echoes"; }
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  platform::Result<core::tools::ToolOutput> execute(const platform::json::Value& args,
                                                    const core::tools::ToolContext&,
                                                    const platform::CancellationToken&) override {
    // The "ran: " prefix marks a call that was really executed. The tests search for it together
    // with the command, since the command text by itself is only what the model asked for.
    // Arguments without a command give "ran: ?".
    return core::tools::ToolOutput::ok("ran: " + args->value("command", std::string("?")));
  }

 private:
  std::string name_;
};

// Builds a skill whose description and content follow from its name, so that a test can spell out
// the system prompt it expects: "persona-shell" gives "Desc of persona-shell" and "Instructions of
// persona-shell". The name has to be set first, as both texts read it from the skill after the
// parameter was moved away. A nullopt for `allowed` means the skill declares no tools, which is
// not the same as a grant.
std::shared_ptr<const core::skills::Skill> skill(std::string name, core::skills::SkillKind kind,
                                                 std::optional<std::string> allowed,
                                                 bool host_only = false) {
  core::skills::Skill s;
  s.name = std::move(name);
  s.description = "Desc of " + s.name;
  s.kind = kind;
  s.allowed_tools = std::move(allowed);
  s.disable_model_invocation = host_only;
  s.content = "Instructions of " + s.name;
  return std::make_shared<const core::skills::Skill>(std::move(s));
}

// Each test gets its own executor, skill registry and scripted model, all shared with the tool
// under test. A test queues the model's replies first, then calls run(), then reads what the child
// sent from the recorded requests.
class SkillToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = std::filesystem::temp_directory_path();
    executor_ = std::make_shared<core::tools::ToolExecutor>(workspace_);
    // Both tools must be registered before the definitions are copied into the config further
    // down, or the child's config would not list them.
    executor_->registry()->register_builtin(std::make_shared<EchoShell>("bash"));
    executor_->registry()->register_builtin(std::make_shared<EchoShell>("echo"));
    registry_ = core::skills::SkillRegistry::create();
    using core::skills::SkillKind;
    // The four skills cover the cases the tests tell apart: a persona with a prefix grant, an
    // instruction skill with a prefix grant and a star grant, one with no grant, and one the model
    // may not invoke. A skill added here also changes the registry size the last test expects.
    registry_->register_unchecked(
        skill("persona-shell", SkillKind::kPersona, "bash(git status:*)"));
    registry_->register_unchecked(
        skill("instr-shell", SkillKind::kInstruction, "bash(git status:*), echo(*)"));
    registry_->register_unchecked(skill("free", SkillKind::kInstruction, std::nullopt));
    registry_->register_unchecked(skill("hidden", SkillKind::kInstruction, std::nullopt, true));
    llm_ = std::make_shared<ScriptedLlmClient>();
    auto config = core::agent::AgentConfig::make_default();
    config.tools = executor_->registry()->definitions();
    // The session's own policy allows everything; the child must not inherit it.
    config.permission_checker = std::make_shared<core::permissions::PermissionPolicy>(
        core::permissions::PermissionPolicy::permissive());
    tool_ = std::make_shared<SkillTool>(registry_, llm_, executor_, config);
  }

  platform::Result<core::tools::ToolOutput> run(const json& args) {
    return tool_->execute(args, core::tools::ToolContext::make(workspace_),
                          platform::CancellationToken());
  }

  // The tool results the child's model saw in its last request, in order.
  std::string last_request_messages() const {
    // With no request recorded this gives an empty string, in which a search for any text fails.
    // Otherwise the last request carries the conversation so far, the prompt included, and not
    // just the tool results.
    auto requests = llm_->requests();
    if (requests.empty()) return {};
    return core::llm::messages_to_json(requests.back().messages);
  }

  // Queues one reply for each request of the child run: a command that matches "git status:*", one
  // that does not, and the closing text. Only the closing text is given usage here, 7 + 3, which
  // is the total of 10 the persona test checks.
  void script_two_shell_calls_then(std::string answer) {
    llm_->push_reply(ScriptedLlmClient::tool_use("t1", "bash", json{{"command", "git status"}}));
    llm_->push_reply(ScriptedLlmClient::tool_use("t2", "bash", json{{"command", "rm -rf /x"}}));
    llm_->push_reply(ScriptedLlmClient::text(std::move(answer), ScriptedLlmClient::usage(7, 3)));
  }

  std::filesystem::path workspace_;
  std::shared_ptr<core::tools::ToolExecutor> executor_;
  std::shared_ptr<core::skills::SkillRegistry> registry_;
  std::shared_ptr<ScriptedLlmClient> llm_;
  std::shared_ptr<SkillTool> tool_;
};

TEST(SkillArgsTest, ReadsTheShapesModelsSend) {
  struct Case {
    json args;
    std::optional<SkillArgs> want;
  };
  // The rows also fix which key wins. A prompt of the wrong type is dropped and "query" does not
  // replace it. A "skill_name" of the wrong type is not replaced by "name" either, yet a nested
  // "input" is still read.
  const Case cases[] = {
      {"code-review", SkillArgs{"code-review", std::nullopt}},
      {json{{"skill_name", "a"}, {"prompt", "p"}}, SkillArgs{"a", "p"}},
      {json{{"name", "a"}, {"query", "q"}}, SkillArgs{"a", "q"}},
      {json{{"skillName", "a"}, {"prompt", 5}, {"query", "q"}}, SkillArgs{"a", std::nullopt}},
      {json{{"input", {{"skill_name", "a"}, {"prompt", "p"}}}}, SkillArgs{"a", "p"}},
      {json{{"arguments", "a"}}, SkillArgs{"a", std::nullopt}},
      {json{{"skill_name", 3}, {"name", "a"}}, std::nullopt},
      {json{{"skill_name", 3}, {"input", "a"}}, SkillArgs{"a", std::nullopt}},
      {json::array({"a"}), std::nullopt},
      {json{{"prompt", "p"}}, std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SkillArgs::from_tool_args(c.args);
    if (c.want) {
      // An ASSERT, because the next line reads the value, which exists only on success.
      ASSERT_TRUE(got.ok()) << c.args.dump();
      EXPECT_EQ(got.value(), *c.want) << c.args.dump();
    } else {
      ASSERT_FALSE(got.ok()) << c.args.dump();
      EXPECT_EQ(got.error().display(), "missing field 'skill_name'");
    }
  }
}

TEST_F(SkillToolTest, DescribesItselfExactly) {
  EXPECT_EQ(tool_->name(), "Skill");
  // Searching backwards from position 0 can match only at the very start, so this checks a prefix
  // and leaves the rest of the description free.
  EXPECT_EQ(tool_->description().rfind("Invoke a skill with temporary permission grants. ", 0), 0u);
  const platform::json::Value params = tool_->parameters();
  const json& p = *params;
  EXPECT_EQ(p["required"], json::array({"skill_name"}));
  EXPECT_EQ(p["additionalProperties"], false);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(p["examples"][0], (json{{"skill_name", "code-review"}}));
  EXPECT_EQ(p["examples"][1]["prompt"], "Review this patch for correctness and regressions.");
  EXPECT_EQ(p["properties"]["prompt"]["type"], "string");
}

TEST_F(SkillToolTest, PersonaGrantRunsOnlyMatchingCommands) {
  script_two_shell_calls_then("all done");
  auto out = run(json{{"skill_name", "persona-shell"}, {"prompt", "check the repo"}});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_TRUE(out.value().success);
  EXPECT_EQ(out.value().content, "all done");
  const json& meta = **out.value().metadata;
  EXPECT_EQ(meta["skill_name"], "persona-shell");
  EXPECT_TRUE(meta["tool_calls"].is_number_unsigned());
  EXPECT_EQ(meta["usage"]["total_tokens"], 10);

  auto requests = llm_->requests();
  // Three requests for two tool calls and the answer: the refused command does not end the run,
  // its refusal goes back to the model as a result.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].system.value_or("").rfind(
                "You are executing the 'persona-shell' skill.\n\nDesc of persona-shell\n\n"
                "Instructions of persona-shell",
                0),
            0u);
  const std::string seen = last_request_messages();
  EXPECT_NE(seen.find("check the repo"), std::string::npos);
  EXPECT_NE(seen.find("ran: git status"), std::string::npos);
  EXPECT_EQ(seen.find("ran: rm -rf /x"), std::string::npos);
  EXPECT_NE(seen.find("Permission denied: Tool 'bash' is blocked by permission policy."),
            std::string::npos);
}

TEST_F(SkillToolTest, NoAllowedToolsMeansNoToolAtAll) {
  llm_->push_reply(ScriptedLlmClient::tool_use("t1", "echo", json{{"command", "hi"}}));
  llm_->push_reply(ScriptedLlmClient::text("finished"));
  auto out = run("free");  // a bare name: the default prompt
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out.value().content, "finished");
  auto requests = llm_->requests();
  // The refused call still takes a round: one request gets the tool call, the second gets the
  // closing text.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(core::llm::messages_to_json(requests[0].messages).find("Execute the 'free' skill"),
            std::string::npos);
  EXPECT_EQ(last_request_messages().find("ran: hi"), std::string::npos);
}

TEST_F(SkillToolTest, InstructionGrantWithStarRunsTheTool) {
  llm_->push_reply(ScriptedLlmClient::tool_use("t1", "echo", json{{"command", "hi"}}));
  llm_->push_reply(ScriptedLlmClient::text("ok"));
  auto out = run(json{{"skill_name", "instr-shell"}});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_NE(last_request_messages().find("ran: hi"), std::string::npos);
}

// An instruction skill's narrower grant is a permission rule only: the child loop's allowed-tool
// gate admits just the tools granted with "*", so no shell call gets through at all.
TEST_F(SkillToolTest, InstructionGrantWithPrefixLetsNoShellCallThrough) {
  script_two_shell_calls_then("done");
  auto out = run(json{{"skill_name", "instr-shell"}});
  ASSERT_TRUE(out.ok()) << out.error().display();
  const std::string seen = last_request_messages();
  EXPECT_EQ(seen.find("ran: git status"), std::string::npos);
  // The wording differs from the persona test's "blocked by permission policy", which shows that
  // another gate refused the call.
  EXPECT_NE(seen.find("Tool 'bash' is not allowed by any active skill."), std::string::npos);
}

TEST_F(SkillToolTest, RefusesUnknownAndHostOnlySkillsWithoutCallingTheModel) {
  // The registered skill is "free", so this also shows that names are matched with their case.
  auto unknown = run(json{{"skill_name", "Free"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "Skill 'Free' not found");
  auto hidden = run(json{{"skill_name", "hidden"}});
  ASSERT_FALSE(hidden.ok());
  EXPECT_NE(hidden.error().display().find("only the host may run it"), std::string::npos);
  auto bad = run(json{{"skill", "free"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "missing field 'skill_name'");
  // Checked after all three refusals, so one count covers them together.
  EXPECT_EQ(llm_->call_count(), 0u);
}

TEST_F(SkillToolTest, AFailedChildRunIsTheToolsError) {
  // Several failures are queued so that a repeated attempt by the child would fail as well.
  for (int i = 0; i < 3; ++i) llm_->push(ScriptedLlmClient::fail("provider exploded"));
  auto out = run(json{{"skill_name", "free"}});
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.error().display().empty());
}

TEST_F(SkillToolTest, TheSessionPolicyAndRegistryStayAsTheyWere) {
  script_two_shell_calls_then("x");
  ASSERT_TRUE(run(json{{"skill_name", "persona-shell"}}).ok());
  EXPECT_EQ(registry_->size(), 4u);
  // The grant "echo(*)" comes out as the bare tool name, while the prefix grant keeps its pattern,
  // in the order the skill lists them.
  EXPECT_EQ(core::tools::skill::skill_grant_rules(*registry_->get("instr-shell")),
            (std::vector<std::string>{"bash(git status:*)", "echo"}));
}

}  // namespace
}  // namespace kelvra::testing
