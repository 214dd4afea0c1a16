/*
 * Pins down what a skill registry promises: which skills its listing shows, what a validator and a
 * scorer keep out, how folders of skill files load, and when the tool gate lets a call through.
 * The skills come from a helper that builds them in memory, from files written to a temporary
 * folder, or from the built-in set. A small scorer and a small validator decide by name alone, so
 * withholding and rejection are predictable. Where a warning or a duplicate is the evidence, a log
 * capture is started before the load. The closing cases read feedback from JSON and check the
 * built-in skills by position.
 */
#include "core/skills/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/skills/builtin.hpp"
#include "platform/files.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::skills {
namespace {

namespace fs = std::filesystem;

// Leaving out `allowed` gives a skill without any tool list, which permits every tool; passing a
// text, even an empty one, makes it a restricting list. The gate cases depend on this difference.
std::shared_ptr<const Skill> make_skill(std::string name, std::string description,
                                        SkillKind kind = SkillKind::kInstruction,
                                        std::optional<std::string> allowed = std::nullopt) {
  Skill s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.kind = kind;
  s.allowed_tools = std::move(allowed);
  s.content = "body";
  return std::make_shared<const Skill>(std::move(s));
}

class TempDir : public ::kelvra::testing::TempDir {
 public:
  using ::kelvra::testing::TempDir::TempDir;
  // Parent folders are made first because an ofstream does not create them. The stream is a
  // temporary, so the file is flushed and closed when the statement ends, before a load can read
  // it.
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((path() / rel).parent_path());
    std::ofstream(path() / rel) << text;
  }
};

TEST(SkillRegistry, ListingRendersExactly) {
  auto registry = SkillRegistry::create();
  EXPECT_EQ(registry->to_system_prompt(), "");
  registry->register_unchecked(make_skill("voice", "a persona", SkillKind::kPersona));
  EXPECT_EQ(registry->to_system_prompt(), "");  // personas are never listed
  // Registered before "alpha" yet expected after it, which shows that the listing goes by name and
  // not by order of registration. A tool skill is listed too, and its empty description leaves "-
  // **beta**: " with the trailing space.
  registry->register_unchecked(make_skill("beta", "", SkillKind::kTool));
  registry->register_unchecked(make_skill("alpha", "Does alpha"));
  EXPECT_EQ(registry->to_system_prompt(),
            "# Available Skills\n\nThe following skills are available. Their full instructions "
            "will be provided when relevant.\n\n\n- **alpha**: Does alpha\n- **beta**: \n");
}

// Only should_disable matters to the registry, so the other two overrides do nothing. It matches
// the whole name, not a part of it.
class WithholdBeta : public SkillScorer {
 public:
  void record(const SkillFeedback&) override {}
  std::optional<SkillScore> score(std::string_view) const override { return std::nullopt; }
  bool should_disable(std::string_view name) const override { return name == "beta"; }
};

// Rejects a name with "bad" anywhere in it, so "badly", "bad2" and "bad-one" all fail, while names
// without it pass.
class RejectBad : public SkillValidator {
 public:
  std::optional<SkillValidationError> validate(const Skill& skill) const override {
    if (skill.name.find("bad") == std::string::npos) return std::nullopt;
    return SkillValidationError{ValidationErrorKind::kReservedName, "no bad names"};
  }
};

TEST(SkillRegistry, ScorerWithholdsAndValidatorRejects) {
  auto registry = SkillRegistry::create();
  registry->set_scorer(std::make_shared<WithholdBeta>());
  registry->set_validator(std::make_shared<RejectBad>());
  // Unchecked registration puts "beta" into the registry whatever the scorer thinks of it: a
  // scorer hides a skill from the prompt but does not remove it.
  registry->register_unchecked(make_skill("beta", "b"));
  registry->register_unchecked(make_skill("alpha", "a"));
  auto error = registry->register_skill(make_skill("badly", "x"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->display(), "ReservedName: no bad names");
  // A rejected skill must leave no trace, so the lookup gives null and not a half-registered
  // record.
  EXPECT_EQ(registry->get("badly"), nullptr);
  EXPECT_NE(registry->to_system_prompt().find("- **alpha**: a\n"), std::string::npos);
  EXPECT_EQ(registry->to_system_prompt().find("beta"), std::string::npos);

  // The fork carries both slots and its own skills.
  auto fork = registry->fork();
  // A returned error means rejection, which shows that the validator came along with the fork
  // although it was set on the original only.
  EXPECT_TRUE(fork->register_skill(make_skill("bad2", "x")));
  fork->register_unchecked(make_skill("gamma", "g"));
  EXPECT_NE(fork->get("alpha"), nullptr);
  EXPECT_NE(fork->get("gamma"), nullptr);
  // The fork has slots of its own, so "gamma" must not appear in the registry it was forked from.
  EXPECT_EQ(registry->get("gamma"), nullptr);
  EXPECT_EQ(fork->to_system_prompt().find("beta"), std::string::npos);
}

TEST(SkillRegistry, NamesAreExactAndReplace) {
  auto registry = SkillRegistry::create();
  registry->register_unchecked(make_skill("a", "first"));
  registry->register_unchecked(make_skill("a", "second"));
  registry->register_unchecked(make_skill("p", "", SkillKind::kPersona));
  // Three registrations leave two skills, because the second "a" takes the slot of the first.
  EXPECT_EQ(registry->size(), 2u);
  EXPECT_EQ(registry->get("a")->description, "second");
  EXPECT_EQ(registry->get("A"), nullptr);
  EXPECT_EQ(registry->by_kind(SkillKind::kPersona).size(), 1u);
  EXPECT_EQ(registry->by_kind(SkillKind::kInstruction).size(), 1u);
  EXPECT_EQ(registry->all().size(), 2u);
}

TEST(SkillRegistry, LoadsDirectoriesRecursively) {
  TempDir dir("skills_load");
  dir.write("one/SKILL.md", "---\nname: one\ndescription: first\n---\nOne\n");
  dir.write("nested/deeper/two.md", "---\nname: two\n---\nTwo\n");
  dir.write("nested/deeper/README.md", "just notes, no front matter\n");
  // The upper-case extension keeps this file out of the candidates, so its valid front matter is
  // never registered, as the lookup of "upper" confirms below.
  dir.write("upper.MD", "---\nname: upper\n---\nnot a candidate\n");
  // Without a name the skill is called after the file's stem, here "SKILL". The next file gets the
  // same name, and since paths load in sorted order "unnamed2" comes later and wins.
  dir.write("unnamed/SKILL.md", "---\ndescription: no name\n---\nBody\n");
  dir.write("unnamed2/SKILL.md", "---\ndescription: no name either\n---\nBody\n");
  dir.write("code-review.md", "---\nname: code-review\ndescription: mine\n---\nMine\n");

  auto candidates = SkillRegistry::collect_skill_candidates(dir.path());
  ASSERT_TRUE(candidates.ok());
  std::vector<std::string> rel;
  for (const auto& p : candidates.value()) rel.push_back(fs::relative(p, dir.path()).string());
  EXPECT_EQ(rel, (std::vector<std::string>{"code-review.md", "nested/deeper/README.md",
                                           "nested/deeper/two.md", "one/SKILL.md",
                                           "unnamed/SKILL.md", "unnamed2/SKILL.md"}));

  // The built-ins already hold a "code-review", so loading the file of that name has something to
  // override and to log.
  auto registry = SkillRegistry::with_builtins();
  platform::LogCapture capture;
  auto count = registry->load_from_dir(dir.path());
  ASSERT_TRUE(count.ok()) << count.error().display();
  // Six candidates less the README, which has no front matter. Both files named "SKILL" count,
  // although they end up sharing one slot: the result counts registrations, not distinct names.
  EXPECT_EQ(count.value(), 5u);
  EXPECT_EQ(registry->get("code-review")->description, "mine");
  EXPECT_EQ(registry->get("SKILL")->description, "no name either");
  EXPECT_EQ(registry->get("upper"), nullptr);
  auto duplicates = capture.records_with_message(
      "Duplicate skill name encountered during directory load — overriding previous definition");
  ASSERT_EQ(duplicates.size(), 2u);  // code-review over the built-in, the second "SKILL"
  EXPECT_EQ(duplicates[0].field("skill")->to_string(), "code-review");
  EXPECT_EQ(
      capture
          .records_with_message("Skipped " + (dir.path() / "nested/deeper/README.md").string() +
                                ": Failed to parse skill file")
          .size(),
      1u);

  // Loading again registers everything again.
  EXPECT_EQ(registry->load_from_dir(dir.path()).value(), 5u);
}

TEST(SkillRegistry, LoadFromMissingOrFileOrValidated) {
  TempDir dir("skills_load_odd");
  auto registry = SkillRegistry::create();
  EXPECT_EQ(registry->load_from_dir(dir.path() / "absent").value(), 0u);
  // Serves two checks: first its path is passed where a directory is expected, then the folder
  // around it is loaded with a validator that refuses its name. An empty body is no obstacle to
  // parsing.
  dir.write("file.md", "---\nname: bad-one\n---\n");
  auto not_dir = registry->load_from_dir(dir.path() / "file.md");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().display(),
            "Path is not a directory: " + (dir.path() / "file.md").string());

  registry->set_validator(std::make_shared<RejectBad>());
  platform::LogCapture capture;
  // A rejected skill does not fail the load; the result is a success that counts nothing, and the
  // reason is found only in the log.
  EXPECT_EQ(registry->load_from_dir(dir.path()).value(), 0u);
  EXPECT_EQ(
      capture
          .records_with_message("Skill validation failed for " + (dir.path() / "file.md").string() +
                                ": ReservedName: no bad names")
          .size(),
      1u);
}

TEST(SkillRegistry, SymlinkLoopEndsTheWalk) {
  TempDir dir("skills_loop");
  dir.write("a/x.md", "---\nname: x\n---\n");
  // The link points back to the root of the walk, so following it without limit would lead through
  // a/loop/a/loop and so on.
  fs::create_directory_symlink(dir.path(), dir.path() / "a" / "loop");
  auto registry = SkillRegistry::create();
  auto count = registry->load_from_dir(dir.path());
  ASSERT_TRUE(count.ok());
  // Only a lower bound is checked, so the case holds whether x.md is met once or again through the
  // link. What matters is that the walk ends and "x" is there.
  EXPECT_GE(count.value(), 1u);
  EXPECT_NE(registry->get("x"), nullptr);
}

// A folder listed many times, under several spellings, is walked once, in its last place among
// the folders: its skills win over those of a folder listed between.
TEST(SkillRegistry, AFolderListedThirtyTimesIsWalkedOnce) {
  TempDir dir("skills_listed");
  dir.write("mine/a/SKILL.md", "---\nname: a\ndescription: mine\n---\n");
  dir.write("other/a/SKILL.md", "---\nname: a\ndescription: other\n---\n");
  std::vector<fs::path> dirs;
  for (int i = 0; i < 30; ++i) {
    // Even steps give the plain path and odd steps a detour through "other/..", which leads to the
    // same folder. Comparing the spellings as text would take them for two folders.
    dirs.push_back(i % 2 == 0 ? dir.path() / "mine" : dir.path() / "other" / ".." / "mine");
    // Puts "other" after eleven listings of "mine" and before the remaining nineteen. Had "mine"
    // kept its first place, "other" would load last and its description would win.
    if (i == 10) dirs.push_back(dir.path() / "other");
  }
  platform::LogCapture logs;
  auto registry = SkillRegistry::create();
  // The result holds the folders that failed, so empty means that each one loaded.
  EXPECT_TRUE(registry->load_from_dirs(dirs).empty());
  EXPECT_EQ(logs.records_with_message("Walked skill folder").size(), 2u);  // mine, other
  ASSERT_NE(registry->get("a"), nullptr);
  EXPECT_EQ(registry->get("a")->description, "mine");
  EXPECT_EQ(logs.records_with_message("Duplicate skill name encountered during directory load — "
                                      "overriding previous definition")
                .size(),
            1u);  // other's, then mine's
}

// A folder past the bound on entries is cut there with a warning naming it; what was found
// before the cut still loads. Made of empty files, so that the test stays quick.
TEST(SkillRegistry, AFolderOfThreeHundredThousandEntriesIsCutAtTheBound) {
  // In memory where the system has it: 300,000 files are made in a moment there.
  const ::kelvra::testing::TempDir dir = ::kelvra::testing::TempDir::in_memory("skills_wide");
  fs::create_directories(dir.path() / "a");
  std::ofstream(dir.path() / "a" / "SKILL.md") << "---\nname: a\ndescription: d\n---\n";
  const fs::path wide = dir.path() / "b";
  fs::create_directories(wide);
  for (int i = 0; i < 300'000; ++i) {
    const std::string name = (wide / fmt::format("f{}", i)).string();
    // A bare open and close makes an empty file cheaply. The names lack ".md", so these files only
    // use up the entry bound and are never parsed as skills.
    const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  platform::LogCapture logs;
  // Taken after the files are made, so the limit of 20 seconds covers the load and not the setup.
  const auto started = std::chrono::steady_clock::now();
  auto registry = SkillRegistry::create();
  // Reaching the bound is still a success; the cut shows only in the warning, which names the
  // folder given to the load and not the crowded one below it.
  ASSERT_TRUE(registry->load_from_dir(dir.path()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  const std::string warning = "Skill folder " + dir.path().string() + " holds more than " +
                              std::to_string(platform::kMaxDefinitionFolderEntries) +
                              " entries — the rest is left out";
  EXPECT_EQ(logs.records_with_message(warning).size(), 1u);
  EXPECT_NE(registry->get("a"), nullptr);
  const auto walked = logs.records_with_message("Walked skill folder");
  ASSERT_EQ(walked.size(), 1u);
  const platform::LogValue* entries = walked[0].field("entries");
  // A missing field would come back as null, so this must stop the test before the pointer is
  // used.
  ASSERT_NE(entries, nullptr);
  // One more than the bound: the entry that goes past it is counted as well, and the walk ends
  // there.
  EXPECT_EQ(entries->to_string(), std::to_string(platform::kMaxDefinitionFolderEntries + 1));
}

// Deeper than the bound nothing is walked, with a warning naming the folder.
TEST(SkillRegistry, AFolderDeeperThanTheBoundIsCutThere) {
  TempDir dir("skills_deep");
  fs::path deep;
  // Builds d/d/... two levels deeper than the bound. The shallow skill sits below the same first
  // "d", so depth alone decides which of the two is found.
  for (std::size_t i = 0; i < platform::kMaxDefinitionFolderDepth + 2; ++i) deep /= "d";
  dir.write(fs::path("d") / "shallow" / "SKILL.md", "---\nname: shallow\ndescription: d\n---\n");
  dir.write(deep / "deep.md", "---\nname: deep\ndescription: d\n---\n");
  platform::LogCapture logs;
  auto registry = SkillRegistry::create();
  ASSERT_TRUE(registry->load_from_dir(dir.path()).ok());
  EXPECT_NE(registry->get("shallow"), nullptr);
  EXPECT_EQ(registry->get("deep"), nullptr);
  EXPECT_EQ(logs.records_with_message("Skill folder " + dir.path().string() + " goes deeper than " +
                                      std::to_string(platform::kMaxDefinitionFolderDepth) +
                                      " levels — what lies below is left out")
                .size(),
            1u);
}

TEST(SkillGate, InstructionSkillsWithAllowedToolsRestrict) {
  EXPECT_TRUE(skill_gate_allows(nullptr, "bash"));
  auto registry = SkillRegistry::create();
  EXPECT_TRUE(skill_gate_allows(registry.get(), "bash"));
  registry->register_unchecked(make_skill("p", "", SkillKind::kPersona, "read(*)"));
  EXPECT_TRUE(skill_gate_allows(registry.get(), "bash"));  // personas never restrict
  // The first instruction skill with a list switches the gate on: from here a tool needs some
  // instruction skill that allows it. "READ" passes because tool names are compared without regard
  // to ASCII case.
  registry->register_unchecked(make_skill("r", "", SkillKind::kInstruction, "read(*)"));
  EXPECT_TRUE(skill_gate_allows(registry.get(), "READ"));
  EXPECT_FALSE(skill_gate_allows(registry.get(), "bash"));
  // The pattern here is "ls:*" and not "*", so the skill does not free bash as a whole and the
  // gate still refuses it.
  registry->register_unchecked(make_skill("b", "", SkillKind::kInstruction, "bash(ls:*)"));
  EXPECT_FALSE(skill_gate_allows(registry.get(), "bash"));
  // An instruction skill without allowed tools permits every tool.
  registry->register_unchecked(make_skill("free", ""));
  // One permitting skill is enough, so "free" opens the gate for bash although "r" and "b" still
  // do not allow it.
  EXPECT_TRUE(skill_gate_allows(registry.get(), "bash"));
  EXPECT_EQ(skill_gate_refusal("bash"), "Tool 'bash' is not allowed by any active skill.");
  // The built-ins include builtin-tools, which has no allowed tools.
  EXPECT_TRUE(skill_gate_allows(SkillRegistry::with_builtins().get(), "anything"));
}

TEST(SkillRegistry, ConcurrentRegisterAndRead) {
  auto registry = SkillRegistry::with_builtins();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. The
    // registry is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread cycles through ten names of its own, such as s1000 to s1009 for t = 1, and
        // replaces each of them twenty times while other threads list and fork.
        registry->register_unchecked(
            make_skill(std::string("s").append(std::to_string(t * 1000 + i % 10)), "d"));
        (void)registry->to_system_prompt();
        (void)registry->fork()->by_kind(SkillKind::kInstruction);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Nine built-ins and four threads with ten names each; a lost insert or a doubled slot would
  // change the sum.
  EXPECT_EQ(registry->size(), 9u + 40u);
}

TEST(SkillFeedbackJson, Reads) {
  // The reason and the timestamp are left out on purpose: a feedback must read without them.
  auto fb = platform::json::from_text<SkillFeedback>(
      R"({"skill_name":"a","outcome":"partial","score_delta":0.5})");
  ASSERT_TRUE(fb.ok()) << fb.error().display();
  EXPECT_EQ(fb.value().outcome, SkillOutcome::kPartial);
  EXPECT_EQ(fb.value().score_delta, 0.5);
  EXPECT_TRUE(platform::json::from_text<SkillScore>(R"({"skill_name":"a","score":1.5})").ok());
}

TEST(BuiltinSkills, NineInOrderAndTheirGates) {
  auto skills = builtin_skills();
  std::vector<std::string> names;
  for (const auto& s : skills) {
    names.push_back(s->name);
    EXPECT_EQ(s->kind, SkillKind::kInstruction) << s->name;
    EXPECT_EQ(s->version, "1.0.0") << s->name;
    EXPECT_FALSE(s->disable_model_invocation) << s->name;
    EXPECT_FALSE(s->description.empty()) << s->name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the same form is used for the texts below.
    EXPECT_EQ(s->content.rfind("# ", 0), 0u) << s->name;  // opens with its heading
  }
  // This is the order of builtin_skills itself, not the order by name that a registry gives. The
  // indexes used below depend on it, so a skill inserted in the middle shifts them.
  EXPECT_EQ(names, (std::vector<std::string>{"agentic-search", "agentic-parse", "code-search",
                                             "code-review", "explain-code", "find-bugs",
                                             "builtin-tools", "delegate-task", "find-skills"}));
  const Skill& review = *skills[3];
  for (const char* t : {"read", "grep", "glob"}) EXPECT_TRUE(review.is_tool_allowed(t)) << t;
  for (const char* t : {"bash", "write"}) EXPECT_FALSE(review.is_tool_allowed(t)) << t;
  const Skill& tools = *skills[6];
  // Absent, not merely empty: an empty list would allow nothing, and the next check would fail.
  EXPECT_FALSE(tools.allowed_tools);
  EXPECT_TRUE(tools.is_tool_allowed("bash"));
  EXPECT_EQ(tools.content.rfind("# Built-in Tools\n", 0), 0u);
  EXPECT_EQ(skills[8]->description.rfind(
                "Helps users discover and install agent skills when they ask questions like", 0),
            0u);
  EXPECT_TRUE(skills[8]->is_tool_allowed("install_skill"));
  EXPECT_EQ(skills[7]->tags, (std::vector<std::string>{"delegation", "subagents"}));
  EXPECT_EQ(skills[1]->tags,
            (std::vector<std::string>{"parse", "document", "pdf", "extraction", "llm"}));
}

}  // namespace
}  // namespace kelvra::core::skills
