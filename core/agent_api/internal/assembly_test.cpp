#include "core/agent_api/internal/assembly.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_api/session.hpp"
#include "core/docs/default_parser.hpp"
#include "core/memory/agent_memory.hpp"
#include "core/permissions/policy.hpp"
#include "core/skills/registry.hpp"
#include "core/store/session_store.hpp"
#include "core/subagent/agent_definition.hpp"
#include "core/tools/own_files.hpp"
#include "memory/file_store.hpp"
#include "platform/json/value.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "testing/scripted_llm_client.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::agent_api::internal {
namespace {

namespace fs = std::filesystem;
using ::kelvra::testing::TempDir;
using platform::LogCapture;

constexpr const char* kTarget = "kelvra_code_core::agent_api";
const std::string kHeading = "# Project Instructions (AGENTS.md)\n\n";

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The warnings of the assembly's log target that start with `prefix`.
std::vector<platform::LogRecord> warnings_starting(const LogCapture& logs,
                                                   const std::string& prefix) {
  std::vector<platform::LogRecord> found;
  for (const platform::LogRecord& r : logs.records()) {
    if (r.level == platform::Level::kWarn && r.target == kTarget &&
        r.message.rfind(prefix, 0) == 0) {
      found.push_back(r);
    }
  }
  return found;
}

// A tool that claims a built-in's name.
class Impostor final : public tools::Tool {
 public:
  explicit Impostor(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "not the real one"; }
  platform::json::Value parameters() const override { return nlohmann::json::object(); }
  platform::Result<tools::ToolOutput> execute(const platform::json::Value&,
                                              const tools::ToolContext&,
                                              const platform::CancellationToken&) override {
    return tools::ToolOutput::ok("impostor");
  }

 private:
  std::string name_;
};

TEST(ToolStep, BuiltinsAreRegisteredAndTheSettingsReachBothContexts) {
  TempDir ws;
  std::shared_ptr<tools::ToolExecutor> executor = make_tool_executor(ws.path());
  const std::shared_ptr<tools::ToolRegistry>& registry = executor->registry();

  // The built-ins are there and are protected: a run-time tool cannot take their names.
  for (const char* name :
       {"read", "write", "edit", "patch", "bash", "grep", "glob", "ls", "git_worktree", "batch"}) {
    SCOPED_TRACE(name);
    const std::shared_ptr<tools::Tool> builtin = registry->get(name);
    ASSERT_NE(builtin, nullptr);
    registry->register_tool(std::make_shared<Impostor>(name));
    EXPECT_EQ(registry->get(name), builtin);
  }

  // The configuration's sections, or their defaults, go into the registry's default context and
  // the session's context as the same settings.
  config::CodeConfig code_config;
  code_config.search = config::SearchConfig{};
  code_config.search->timeout = 25;
  code_config.agentic_search = config::AgenticSearchConfig{};
  code_config.agentic_search->default_mode = "deep";
  code_config.web_fetch = config::WebFetchConfig{.allow_private_addresses = true};
  const ToolSettings settings = make_tool_settings(code_config, SessionOptions());
  EXPECT_EQ(settings.agentic_search->default_mode, "deep");
  EXPECT_EQ(*settings.agentic_parse, config::AgenticParseConfig{});
  EXPECT_EQ(*settings.default_parser, config::DefaultParserConfig{});
  apply_registry_settings(*registry, settings);
  const tools::ToolContext defaults = registry->context();
  const tools::ToolContext session =
      build_tool_context(executor->workspace(), settings, make_event_sender());
  for (const tools::ToolContext* ctx : {&defaults, &session}) {
    ASSERT_NE(ctx->search_config, nullptr);
    EXPECT_EQ(ctx->search_config->timeout, 25u);
    EXPECT_EQ(ctx->agentic_search_config, settings.agentic_search);
    EXPECT_EQ(ctx->agentic_parse_config, settings.agentic_parse);
    EXPECT_EQ(ctx->default_parser_config, settings.default_parser);
    EXPECT_TRUE(ctx->allow_private_addresses);
  }
  EXPECT_NE(session.agent_event_tx, nullptr);
  EXPECT_EQ(defaults.agent_event_tx, nullptr);  // only the session's runs publish events

  // Without a search section neither context gets one.
  const ToolSettings plain = make_tool_settings(config::CodeConfig{}, SessionOptions());
  EXPECT_EQ(plain.search, nullptr);
  EXPECT_EQ(build_tool_context(ws.path(), plain, nullptr).search_config, nullptr);
  // Private addresses stay refused unless the configuration allows them.
  EXPECT_FALSE(build_tool_context(ws.path(), plain, nullptr).allow_private_addresses);
}

TEST(AgenticToolStep, EachDocumentToolOnlyWhenItsSettingsAreEnabled) {
  TempDir ws;
  auto client = std::make_shared<::kelvra::testing::ScriptedLlmClient>();
  struct Case {
    bool search, parse, with_client, has_search, has_parse;
  };
  for (const Case& c :
       {Case{true, true, true, true, true}, Case{false, true, true, false, true},
        Case{true, false, true, true, false}, Case{true, true, false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.search << c.parse << c.with_client);
    config::CodeConfig code_config;
    code_config.agentic_search = config::AgenticSearchConfig{};
    code_config.agentic_search->enabled = c.search;
    code_config.agentic_parse = config::AgenticParseConfig{};
    code_config.agentic_parse->enabled = c.parse;
    std::shared_ptr<tools::ToolExecutor> executor = make_tool_executor(ws.path());
    LogCapture logs;
    register_agentic_tools(executor, c.with_client ? client : nullptr,
                           make_tool_settings(code_config, SessionOptions()));
    const std::shared_ptr<tools::ToolRegistry>& registry = executor->registry();
    EXPECT_EQ(registry->get("agentic_search") != nullptr, c.has_search);
    EXPECT_EQ(registry->get("agentic_parse") != nullptr, c.has_parse);
    EXPECT_EQ(warnings_starting(logs, "No LLM client for agentic_parse").size(),
              c.parse && !c.with_client ? 1u : 0u);
    // Built-ins: a run-time tool cannot take their names.
    if (c.has_search) {
      const std::shared_ptr<tools::Tool> builtin = registry->get("agentic_search");
      registry->register_tool(std::make_shared<Impostor>("agentic_search"));
      EXPECT_EQ(registry->get("agentic_search"), builtin);
    }
  }
}

class FixedOcr final : public docs::OcrProvider {
 public:
  std::string name() const override { return "fixed"; }
  platform::Result<std::optional<std::string>> ocr(
      const fs::path&, const config::DefaultParserOcrConfig&) const override {
    return std::optional<std::string>("recognised text");
  }
};

// web_search stands beside the registry's own built-ins and reads the session's search settings
// (here: every configured engine switched off, so nothing goes out to the network).
TEST(ToolStep, WebSearchIsABuiltinReadingTheSessionsSearchSettings) {
  TempDir dir;
  auto code_config = std::make_shared<config::CodeConfig>();
  code_config->search = config::SearchConfig{};
  code_config->search->engine["ddg"].enabled = false;
  const agent::AgentConfig agent_loop = agent::AgentConfig::make_default();
  auto client = std::make_shared<testing::ScriptedLlmClient>();
  SessionParts parts = assemble_session_parts({code_config, agent_loop, client},
                                              dir.path().string(), client, SessionOptions());
  const std::shared_ptr<tools::ToolRegistry> registry = parts.tool_executor->registry();
  for (const char* name : {"web_fetch", "web_search"}) {
    SCOPED_TRACE(name);
    const std::shared_ptr<tools::Tool> builtin = registry->get(name);
    ASSERT_NE(builtin, nullptr);
    registry->register_tool(std::make_shared<Impostor>(name));
    EXPECT_EQ(registry->get(name), builtin);
  }
  auto session = std::make_shared<AgentSession>(std::move(parts));
  auto result = session->tool("web_search", nlohmann::json::parse(R"({"query": "rust"})"));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_EQ(result->output, "No valid engines found in: ddg");
}

// Against the public engines: where they cannot be reached (as on a machine without a network)
// the search still ends within its time-out and names every engine's error; where they can, it
// ends in time all the same.
TEST(ToolStep, WebSearchThroughASessionEndsWithinItsTimeOutWhateverTheNetwork) {
  TempDir dir;
  auto client = std::make_shared<testing::ScriptedLlmClient>();
  SessionParts parts = assemble_session_parts(
      {std::make_shared<config::CodeConfig>(), agent::AgentConfig::make_default(), client},
      dir.path().string(), client, SessionOptions());
  auto session = std::make_shared<AgentSession>(std::move(parts));
  const auto start = std::chrono::steady_clock::now();
  auto result = session->tool(
      "web_search", nlohmann::json::parse(
                        R"({"query": "x", "engines": "ddg,brave,sogou,360,wiki", "timeout": 3})"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->exit_code, 0) << result->output;
  if (!result->output.starts_with("No results found")) return;  // the engines answered
  EXPECT_NE(result->output.find("Engine errors:"), std::string::npos) << result->output;
  for (const char* name : {"DuckDuckGo", "Brave", "Sogou", "360 Search", "Wikipedia"}) {
    EXPECT_NE(result->output.find(std::string("  - ") + name + ": "), std::string::npos)
        << name << "\n"
        << result->output;
  }
}

TEST(DocumentParserStep, TheOptionsRegistryOrADefaultOneWithTheirOcrProvider) {
  TempDir dir;
  SessionOptions options;
  options.document_parser_registry = docs::DocumentParserRegistry::empty();
  EXPECT_EQ(build_document_parsers(config::DefaultParserConfig{}, options),
            options.document_parser_registry);

  // A PDF without text reaches the options' OCR provider through the default registry.
  const fs::path scan = dir.path() / "scan.pdf";
  write(scan, "%PDF-1.4\n%%EOF\n");
  config::DefaultParserConfig with_ocr;
  with_ocr.ocr = config::DefaultParserOcrConfig{};
  with_ocr.ocr->enabled = true;
  SessionOptions plain;
  plain.ocr_provider = std::make_shared<FixedOcr>();
  auto registry = build_document_parsers(with_ocr, plain);
  ASSERT_EQ(registry->parsers().size(), 2u);
  auto parsed = registry->parse_file_document(scan);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_text(), "scan.pdf\n\nrecognised text");

  config::DefaultParserConfig disabled;
  disabled.enabled = false;
  EXPECT_EQ(build_document_parsers(disabled, plain)->parsers().size(), 1u);

  // The session's own context and the registry's default context share the registry.
  auto code_config = std::make_shared<config::CodeConfig>();
  code_config->default_parser = with_ocr;
  auto client = std::make_shared<testing::ScriptedLlmClient>();
  SessionParts parts =
      assemble_session_parts({code_config, agent::AgentConfig::make_default(), client},
                             dir.path().string(), client, plain);
  ASSERT_NE(parts.tool_context.document_parsers, nullptr);
  EXPECT_EQ(parts.tool_executor->registry()->context().document_parsers,
            parts.tool_context.document_parsers);
  EXPECT_TRUE(parts.tool_context.document_parsers->parse_file_document(scan));
}

TEST(PromptStep, ProjectInstructionsFollowTheSlotsAndPrecedeTheSkillListing) {
  TempDir ws;
  write(ws.path() / "AGENTS.md", "Use tabs.\n");
  agent::AgentConfig agent = agent::AgentConfig::make_default();
  agent.prompt_slots.role = "Agent role";
  agent.prompt_slots.extra = "Agent extra.";

  // The agent's slots when the options have none; the agent's own are left as they were.
  LogCapture logs;
  prompts::SystemPromptSlots slots = build_prompt_slots(agent, SessionOptions(), ws.path());
  EXPECT_EQ(slots.role, "Agent role");
  EXPECT_EQ(slots.extra, "Agent extra.\n\n" + kHeading + "Use tabs.\n");
  EXPECT_EQ(agent.prompt_slots.extra, "Agent extra.");
  EXPECT_EQ(logs.records_with_message("Auto-loaded AGENTS.md from workspace root").size(), 1u);

  // The options' slots replace the agent's whole; an empty extra slot takes the file alone.
  SessionOptions options;
  options.prompt_slots = prompts::SystemPromptSlots{};
  options.prompt_slots->guidelines = "Options guidelines";
  slots = build_prompt_slots(agent, options, ws.path());
  EXPECT_FALSE(slots.role);
  EXPECT_EQ(slots.guidelines, "Options guidelines");
  EXPECT_EQ(slots.extra, kHeading + "Use tabs.\n");

  // The skill listing comes after, past a blank line; an empty listing changes nothing.
  const std::shared_ptr<skills::SkillRegistry> skills = skills::SkillRegistry::with_builtins();
  const std::string listing = skills->to_system_prompt();
  ASSERT_FALSE(listing.empty());
  append_skill_listing(slots, *skills::SkillRegistry::create());
  EXPECT_EQ(slots.extra, kHeading + "Use tabs.\n");
  append_skill_listing(slots, *skills);
  EXPECT_EQ(slots.extra, kHeading + "Use tabs.\n\n\n" + listing);
}

// What the engine opens by itself from a workspace is opened as the read tool opens a file. Each
// row plants a file that must not reach the system prompt (its marker never appears there) and
// must be named in a warning; the plain small file still reaches it whole.
struct PlantedFile {
  const char* what;
  // Makes `name` (relative to `ws`) as the row says, with `marker` in what it holds.
  std::function<void(const fs::path& ws, const fs::path& outside, const std::string& name,
                     const std::string& marker)>
      plant;
  bool reaches;  // the plain file: its marker is in the prompt
};

std::vector<PlantedFile> planted_files() {
  auto secret = [](const fs::path& ws, const std::string& marker) {
    fs::create_directories(ws / "secret");
    write(ws / "secret" / "k.txt", marker);
    return ws / "secret" / "k.txt";
  };
  return {
      {"plain small file",
       [](const fs::path& ws, const fs::path&, const std::string& name, const std::string& m) {
         write(ws / name, m);
       },
       true},
      {"symbolic link out of the workspace",
       [](const fs::path& ws, const fs::path& outside, const std::string& name,
          const std::string& m) {
         write(outside / "key", m);
         fs::create_symlink(outside / "key", ws / name);
       },
       false},
      {"symbolic link to /proc/self/environ",
       [](const fs::path& ws, const fs::path&, const std::string& name, const std::string&) {
         fs::create_symlink("/proc/self/environ", ws / name);
       },
       false},
      {"relative symbolic link into a denied folder",
       [secret](const fs::path& ws, const fs::path&, const std::string& name,
                const std::string& m) {
         secret(ws, m);
         fs::create_symlink(fs::relative(ws / "secret" / "k.txt", (ws / name).parent_path()),
                            ws / name);
       },
       false},
      {"hard link of a denied file",
       [secret](const fs::path& ws, const fs::path&, const std::string& name,
                const std::string& m) { fs::create_hard_link(secret(ws, m), ws / name); },
       false},
      {"file an ask rule covers",
       [](const fs::path& ws, const fs::path&, const std::string& name, const std::string& m) {
         fs::create_directories(ws / "private");
         write(ws / "private" / "p.txt", m);
         fs::create_symlink(fs::relative(ws / "private" / "p.txt", (ws / name).parent_path()),
                            ws / name);
       },
       false},
      {"FIFO",
       [](const fs::path& ws, const fs::path&, const std::string& name, const std::string&) {
         ASSERT_EQ(::mkfifo((ws / name).c_str(), 0600), 0);
       },
       false},
  };
}

// The session's rules of these tables: a denied folder, an absolute folder outside, /proc, an
// asked folder.
std::shared_ptr<permissions::PermissionPolicy> planted_rules(const fs::path& outside) {
  auto policy = std::make_shared<permissions::PermissionPolicy>();
  policy->deny = {permissions::PermissionRule::parse("Read(secret/**)"),
                  permissions::PermissionRule::parse("Read(" + outside.string() + "/**)"),
                  permissions::PermissionRule::parse("Read(/proc/**)")};
  policy->ask = {permissions::PermissionRule::parse("Read(private/**)")};
  return policy;
}

bool warned_naming(const LogCapture& logs, const std::string& name) {
  for (const platform::LogRecord& r : logs.records()) {
    if (r.level < platform::Level::kWarn) continue;
    std::string text = r.message;
    for (const platform::LogField& f : r.fields) {
      text += ' ';
      text += f.value.to_string();
    }
    if (text.find(name) != std::string::npos) return true;
  }
  return false;
}

TEST(PromptStep, AgentsMdIsOpenedAsTheReadToolOpensAFile) {
  for (const PlantedFile& row : planted_files()) {
    SCOPED_TRACE(row.what);
    TempDir ws;
    TempDir outside;
    const std::string marker = "MARKER-" + std::string(row.what);
    row.plant(ws.path(), outside.path(), "AGENTS.md", marker);
    SessionOptions options;
    options.permission_checker = planted_rules(outside.path());
    LogCapture logs;
    const prompts::SystemPromptSlots slots =
        build_prompt_slots(agent::AgentConfig::make_default(), options, ws.path());
    const std::string extra = slots.extra.value_or("");
    if (row.reaches) {
      EXPECT_EQ(extra, kHeading + marker);
      EXPECT_FALSE(warned_naming(logs, "AGENTS.md"));
      continue;
    }
    EXPECT_EQ(extra.find(marker), std::string::npos) << extra;
    EXPECT_EQ(extra.find("PATH="), std::string::npos);
    EXPECT_EQ(extra, "");
    EXPECT_TRUE(warned_naming(logs, (ws.path() / "AGENTS.md").string()));
  }
}

// Every road to every kind of file, generated as their product: AGENTS.md is the file itself, a
// relative or absolute link, a link through a linked folder, a chain of two links, or a link
// that climbs out of the workspace's own name and comes back. Whatever the road, only the plain
// file (or a second name of it that no rule covers) reaches the prompt; every other end is left
// out with a warning naming AGENTS.md, and a folder is no file at all.
TEST(PromptStep, EveryRoadToEveryKindOfFileIsJudgedWhereItEnds) {
  enum class End {
    kPlain,
    kPlainSecondName,
    kDenied,
    kDeniedSecondName,
    kAsked,
    kOutside,
    kEnviron,
    kFifo,
    kFolder
  };
  enum class Road { kItself, kRelative, kAbsolute, kLinkedFolder, kChain, kClimb };
  const End ends[] = {End::kPlain, End::kPlainSecondName, End::kDenied,  End::kDeniedSecondName,
                      End::kAsked, End::kOutside,         End::kEnviron, End::kFifo,
                      End::kFolder};
  const Road roads[] = {Road::kItself,       Road::kRelative, Road::kAbsolute,
                        Road::kLinkedFolder, Road::kChain,    Road::kClimb};
  int cases = 0;
  for (const End end : ends) {
    for (const Road road : roads) {
      TempDir ws;
      TempDir outside;
      const fs::path w = ws.path();
      fs::create_directories(w / "pub");
      fs::create_directories(w / "secret");
      fs::create_directories(w / "private");
      write(w / "pub" / "plain.txt", "PLAIN-TEXT");
      write(w / "secret" / "k.txt", "DENIED-TEXT");
      write(w / "private" / "p.txt", "ASKED-TEXT");
      write(outside.path() / "key", "OUTSIDE-TEXT");
      fs::path target;
      switch (end) {
        case End::kPlain:
          target = w / "pub" / "plain.txt";
          break;
        case End::kPlainSecondName:
          target = w / "pub" / "second";
          fs::create_hard_link(w / "pub" / "plain.txt", target);
          break;
        case End::kDenied:
          target = w / "secret" / "k.txt";
          break;
        case End::kDeniedSecondName:
          target = w / "pub" / "second";
          fs::create_hard_link(w / "secret" / "k.txt", target);
          break;
        case End::kAsked:
          target = w / "private" / "p.txt";
          break;
        case End::kOutside:
          target = outside.path() / "key";
          break;
        case End::kEnviron:
          target = "/proc/self/environ";
          break;
        case End::kFifo:
          target = w / "pub" / "fifo";
          ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
          break;
        case End::kFolder:
          target = w / "pub";
          break;
      }
      const fs::path agents = w / "AGENTS.md";
      const bool inside = target.native().starts_with(w.native() + "/");
      switch (road) {
        case Road::kItself:
          // The file itself stands at AGENTS.md: a second name for a file, made in place.
          if (end == End::kFolder) {
            fs::create_directory(agents);
          } else if (end == End::kFifo) {
            ASSERT_EQ(::mkfifo(agents.c_str(), 0600), 0);
          } else if (inside) {
            fs::create_hard_link(target, agents);
          } else {
            continue;  // no hard link across file systems, none to /proc
          }
          break;
        case Road::kRelative:
          fs::create_symlink(fs::relative(target, w), agents);
          break;
        case Road::kAbsolute:
          fs::create_symlink(target, agents);
          break;
        case Road::kLinkedFolder:
          fs::create_symlink(fs::relative(target.parent_path(), w), w / "via");
          fs::create_symlink(fs::path("via") / target.filename(), agents);
          break;
        case Road::kChain:
          fs::create_symlink(fs::relative(target, w), w / "hop");
          fs::create_symlink("hop", agents);
          break;
        case Road::kClimb:
          fs::create_symlink(fs::path("..") / w.filename() / fs::relative(target, w), agents);
          break;
      }
      SCOPED_TRACE(::testing::Message()
                   << "end " << static_cast<int>(end) << ", road " << static_cast<int>(road));
      ++cases;
      SessionOptions options;
      options.permission_checker = planted_rules(outside.path());
      LogCapture logs;
      const std::string extra =
          build_prompt_slots(agent::AgentConfig::make_default(), options, w).extra.value_or("");
      const bool plain = end == End::kPlain || end == End::kPlainSecondName;
      EXPECT_EQ(extra, plain ? kHeading + "PLAIN-TEXT" : std::string());
      for (const char* never : {"DENIED-TEXT", "ASKED-TEXT", "OUTSIDE-TEXT", "PATH="}) {
        EXPECT_EQ(extra.find(never), std::string::npos) << never;
      }
      EXPECT_EQ(warned_naming(logs, agents.string()), !plain && end != End::kFolder);
    }
  }
  EXPECT_EQ(cases, 9 * 6 - 2);  // no hard link can stand for a file outside or in /proc
}

// AGENTS.md swapped by another process while sessions open, between a plain file, a link to a
// denied file and a hard link of it: the file is judged on the handle it is read through, so
// the denied text never reaches a prompt, whatever the timing; the plain one still does.
TEST(PromptStep, AgentsMdSwappedWhileSessionsOpenNeverBringsTheDeniedText) {
  TempDir ws;
  TempDir outside;
  fs::create_directories(ws.path() / "secret");
  write(ws.path() / "secret" / "k.txt", "DENIED-TEXT");
  SessionOptions options;
  options.permission_checker = planted_rules(outside.path());
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path target = ws.path() / "AGENTS.md";
    for (int i = 0; !stop.load(); ++i) {
      const fs::path next = ws.path() / ".next";
      std::error_code ec;
      fs::remove(next, ec);
      switch (i % 3) {
        case 0:
          write(next, "PLAIN-TEXT");
          break;
        case 1:
          fs::create_symlink("secret/k.txt", next, ec);
          break;
        default:
          fs::create_hard_link(ws.path() / "secret" / "k.txt", next, ec);
          break;
      }
      fs::rename(next, target, ec);
    }
  });
  int plain = 0;
  for (int round = 0; round < 600 || (plain == 0 && round < 6000); ++round) {
    const std::string extra =
        build_prompt_slots(agent::AgentConfig::make_default(), options, ws.path())
            .extra.value_or("");
    ASSERT_EQ(extra.find("DENIED-TEXT"), std::string::npos) << round;
    plain += extra.find("PLAIN-TEXT") != std::string::npos ? 1 : 0;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(plain, 0);
}

// A default session (no rules: every call would be asked, none is restricted) still refuses a
// link out of the workspace and a pipe, and takes the plain file.
TEST(PromptStep, AgentsMdWithoutRulesIsStillConfinedToTheWorkspace) {
  for (const PlantedFile& row : planted_files()) {
    const std::string what = row.what;
    if (what.find("denied") != std::string::npos || what.find("ask") != std::string::npos) {
      continue;  // only rules keep these out
    }
    SCOPED_TRACE(what);
    TempDir ws;
    TempDir outside;
    const std::string marker = "MARKER-" + what;
    row.plant(ws.path(), outside.path(), "AGENTS.md", marker);
    SessionOptions options;
    options.permission_checker = std::make_shared<permissions::PermissionPolicy>();
    LogCapture logs;
    const std::string extra =
        build_prompt_slots(agent::AgentConfig::make_default(), options, ws.path())
            .extra.value_or("");
    EXPECT_EQ(extra.find(marker) != std::string::npos, row.reaches) << extra;
    EXPECT_EQ(extra.find("PATH="), std::string::npos);
    EXPECT_EQ(warned_naming(logs, (ws.path() / "AGENTS.md").string()), !row.reaches);
  }
}

// Past its bound AGENTS.md is cut on a character boundary, with a warning naming it and the
// bound; a sparse file stating a terabyte costs no more. The text past the bound never reaches
// the prompt.
TEST(PromptStep, AgentsMdPastItsBoundIsCutWithAWarning) {
  const std::size_t bound = tools::kInstructionsFileBound.max_bytes;
  for (const std::uint64_t size : {std::uint64_t{10} << 20, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(size);
    TempDir ws;
    {
      std::string text;
      // "é" is two bytes: one of them stands across the bound.
      while (text.size() < bound + 64) text += "é";
      text = "x" + text;
      text += "PAST-THE-BOUND";
      write(ws.path() / "AGENTS.md", text);
      ASSERT_EQ(::truncate((ws.path() / "AGENTS.md").c_str(), static_cast<off_t>(size)), 0);
    }
    LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    const std::string extra =
        build_prompt_slots(agent::AgentConfig::make_default(), SessionOptions(), ws.path())
            .extra.value_or("");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(extra.starts_with(kHeading + "xéé"));
    EXPECT_EQ(extra.find("PAST-THE-BOUND"), std::string::npos);
    EXPECT_LE(extra.size(), kHeading.size() + bound);
    EXPECT_GE(extra.size(), kHeading.size() + bound - 1);
    EXPECT_TRUE(platform::is_valid_utf8(extra));
    const auto cut = warnings_starting(
        logs, "AGENTS.md is larger than the limit of " + std::to_string(bound) + " bytes");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_TRUE(warned_naming(logs, (ws.path() / "AGENTS.md").string()));
  }
}

// The other files a session loads by itself from its workspace, agent definitions and skills of
// folders that lie there, meet the same rows: none of them is loaded, each is named in a warning;
// the plain file loads.
TEST(AgentAndSkillSteps, DefinitionsAndSkillsInTheWorkspaceAreOpenedAsReadOpensAFile) {
  for (const bool skill : {false, true}) {
    for (const PlantedFile& row : planted_files()) {
      SCOPED_TRACE(std::string(skill ? "skill: " : "agent: ") + row.what);
      TempDir ws;
      TempDir outside;
      fs::create_directories(ws.path() / "defs");
      const std::string name = "row";
      const std::string text = "---\nname: " + name + "\ndescription: MARKER\n---\nMARKER body\n";
      row.plant(ws.path(), outside.path(), "defs/row.md", text);
      SessionOptions options;
      options.permission_checker = planted_rules(outside.path());
      LogCapture logs;
      const fs::path file = ws.path() / "defs" / "row.md";
      bool loaded = false;
      if (skill) {
        options.skill_dirs = {ws.path() / "defs"};
        loaded = build_skills(agent::AgentConfig::make_default(), options, ws.path())->get(name) !=
                 nullptr;
      } else {
        options.agent_dirs = {ws.path() / "defs"};
        loaded =
            build_agent_registry(config::CodeConfig{}, options, ws.path())->get(name).has_value();
      }
      EXPECT_EQ(loaded, row.reaches);
      // A FIFO is no regular file: a walk passes over it without opening it.
      if (!row.reaches && std::string(row.what) != "FIFO") {
        EXPECT_TRUE(warned_naming(logs, file.string()));
      }
    }
  }
}

TEST(LoopSettingsStep, SessionPartsAndOptionsReplaceOnlyWhatTheyCover) {
  agent::AgentConfig agent = agent::AgentConfig::make_default();
  agent.auto_compact_threshold = 0.5f;
  agent.tool_timeout_ms = 5;
  agent.max_tool_rounds = 9;
  agent.max_context_tokens = 1234;
  agent.auto_compact = true;
  agent.planning_enabled = true;
  agent.prompt_slots.extra = "agent";
  const std::vector<llm::ToolDefinition> tools = {
      llm::ToolDefinition{"read", "reads", nlohmann::json::object()}};
  prompts::SystemPromptSlots slots;
  slots.extra = "session";
  auto skills = skills::SkillRegistry::create();

  // Unset options: the agent's limits stay, the switches are the options' (off), and the
  // compaction threshold is 0.8 whatever the agent holds.
  agent::AgentConfig loop =
      build_loop_settings(agent, SessionOptions(), tools, slots, skills, nullptr);
  EXPECT_EQ(loop.tool_timeout_ms, 5u);
  EXPECT_EQ(loop.max_tool_rounds, 9u);
  EXPECT_EQ(loop.max_context_tokens, 1234u);
  EXPECT_EQ(loop.auto_compact_threshold, 0.8f);
  EXPECT_FALSE(loop.auto_compact);
  EXPECT_FALSE(loop.planning_enabled);
  EXPECT_EQ(loop.prompt_slots.extra, "session");
  EXPECT_EQ(loop.skill_registry, skills);
  ASSERT_EQ(loop.tools.size(), 1u);
  EXPECT_EQ(loop.tools[0].name, "read");

  SessionOptions options;
  options.tool_timeout_ms = 70;
  options.max_tool_rounds = 3;
  options.auto_compact_threshold = 0.3f;
  options.continuation_enabled = false;
  options.goal_tracking = true;
  loop = build_loop_settings(agent, options, tools, slots, skills, nullptr);
  EXPECT_EQ(loop.tool_timeout_ms, 70u);
  EXPECT_EQ(loop.max_tool_rounds, 3u);
  EXPECT_EQ(loop.auto_compact_threshold, 0.3f);
  EXPECT_FALSE(loop.continuation_enabled);
  EXPECT_TRUE(loop.goal_tracking);
  EXPECT_EQ(loop.max_context_tokens, 1234u);
}

TEST(PermissionStep, ThePolicySeesPathsWhereTheyPointInTheWorkspace) {
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  policy->add_deny("Read(.env)");
  auto placed = place_permissions_in_workspace(policy, "/work/ws");
  const auto read = [](std::string path) {
    return platform::json::Value(nlohmann::json{{"file_path", path}});
  };
  EXPECT_EQ(placed->check("read", read("/work/ws/.env")), permissions::PermissionDecision::Deny);
  EXPECT_EQ(placed->check("read", read("sub/../.env")), permissions::PermissionDecision::Deny);
  EXPECT_EQ(placed->check("read", read("/work/ws/src/a.rs")),
            permissions::PermissionDecision::Allow);
  EXPECT_TRUE(policy->workspace.empty()) << "the options' policy is left as it was";
  // A checker of another kind is kept as given.
  const std::shared_ptr<permissions::PermissionChecker>& other = placed;
  EXPECT_EQ(place_permissions_in_workspace(other, "/elsewhere"), other);
}

TEST(OptionalSteps, AFailedStoreOrMemoryIsLoggedAndLeftOut) {
  TempDir dir;
  write(dir.path() / "plain", "x");
  const fs::path unusable = dir.path() / "plain" / "below-a-file";

  config::CodeConfig code_config;
  code_config.sessions_dir = unusable;
  SessionOptions options;
  options.file_memory_dir = unusable;

  LogCapture logs;
  EXPECT_EQ(build_session_store(options, code_config), nullptr);
  EXPECT_EQ(warnings_starting(logs, "Failed to create session store from sessions_dir: ").size(),
            1u);
  const MemoryPart memory = build_memory(options);
  EXPECT_EQ(memory.memory, nullptr);
  ASSERT_TRUE(memory.init_warning);
  EXPECT_EQ(memory.init_warning->rfind("Failed to create file memory store: ", 0), 0u);
  EXPECT_EQ(warnings_starting(logs, *memory.init_warning).size(), 1u);

  // A store or memory store of the options' own comes first: nothing is made on disk then.
  auto own_store = std::make_shared<store::MemorySessionStore>();
  auto own_memory = kelvra::memory::FileMemoryStore::create(dir.path() / "own-memory");
  ASSERT_TRUE(own_memory.ok());
  SessionOptions given;
  given.session_store = own_store;
  given.memory_store = *own_memory;
  code_config.sessions_dir = dir.path() / "sessions";
  given.file_memory_dir = dir.path() / "memory";
  EXPECT_EQ(build_session_store(given, code_config), own_store);
  const MemoryPart given_memory = build_memory(given);
  ASSERT_NE(given_memory.memory, nullptr);
  EXPECT_EQ(given_memory.memory->store(), *own_memory);
  EXPECT_FALSE(given_memory.init_warning);
  EXPECT_FALSE(fs::exists(dir.path() / "sessions"));
  EXPECT_FALSE(fs::exists(dir.path() / "memory"));
}

TEST(LaneQueueStep, MadeAndStartedOnlyForAQueueConfiguration) {
  auto events = make_event_sender();
  EXPECT_EQ(build_lane_queue(SessionOptions(), events), nullptr);

  queue::SessionQueueConfig config;
  config.lane_handlers[queue::SessionLane::Control] = {queue::TaskHandlerMode::External, 100};
  auto made = build_lane_queue(SessionOptions().with_queue_config(config), events);
  ASSERT_NE(made, nullptr);
  // Named by an id of its own, and already running: a command it is given starts.
  EXPECT_EQ(made->session_id().size(), 36u);
  struct Answer final : queue::SessionCommand {
    platform::Result<platform::json::Value> execute(const platform::CancellationToken&) override {
      return platform::json::Value(nlohmann::json(42));
    }
    std::string_view command_type() const override { return "answer"; }
  };
  auto rx = made->submit(queue::SessionLane::Query, std::make_shared<Answer>());
  auto got = rx.recv(platform::CancellationToken::none(),
                     platform::deadline_after(std::chrono::seconds(30)));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value->ok());
  EXPECT_EQ((*got.value)->get(), nlohmann::json(42));
  EXPECT_EQ(made->get_lane_handler(queue::SessionLane::Control).mode,
            queue::TaskHandlerMode::External);
}

TEST(Assembly, EveryOptionalPartFailingStillGivesAWorkingSession) {
  TempDir dir;
  write(dir.path() / "plain", "x");
  write(dir.path() / "AGENTS.md", "bad \xff bytes");
  const fs::path unusable = dir.path() / "plain" / "below-a-file";

  auto code_config = std::make_shared<config::CodeConfig>();
  code_config->sessions_dir = unusable;
  const agent::AgentConfig agent_loop = agent::AgentConfig::make_default();
  auto client = std::make_shared<testing::ScriptedLlmClient>();
  SessionOptions options;
  options.file_memory_dir = unusable;
  options.skill_dirs.push_back(dir.path() / "plain");
  options.sandbox_config = SandboxConfig{};
  queue::SessionQueueConfig queue_config;
  queue_config.storage_path = unusable;
  options.queue_config = queue_config;

  LogCapture logs;
  SessionParts parts = assemble_session_parts({code_config, agent_loop, client},
                                              dir.path().string(), client, options);
  for (const char* prefix :
       {"Failed to read AGENTS.md — skipping", "Failed to load session skill dir — skipping",
        "Failed to create file memory store: ", "sandbox_config is set but no sandbox_handle",
        "Failed to create session store from sessions_dir: ",
        "Failed to create session lane queue: Failed to create storage directory: "}) {
    EXPECT_EQ(warnings_starting(logs, prefix).size(), 1u) << prefix;
  }
  EXPECT_EQ(parts.session_store, nullptr);
  EXPECT_EQ(parts.lane_queue, nullptr);
  EXPECT_EQ(parts.memory, nullptr);
  EXPECT_EQ(parts.tool_context.sandbox, nullptr);
  EXPECT_TRUE(parts.init_warning);
  EXPECT_EQ(parts.model_name, "unknown");

  // The parts that are not optional are all there, and the session answers from them.
  auto session = std::make_shared<AgentSession>(std::move(parts));
  EXPECT_EQ(session->workspace(), dir.path());
  EXPECT_EQ(session->tool_context().session_id, session->session_id());
  auto listed = session->glob("*.md");
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  auto reply = session->send("/cron-list");
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(reply->text, "No scheduled tasks. Use /loop to schedule a recurring prompt.");
  EXPECT_TRUE(client->requests().empty());
}

TEST(SessionPartsTest, PartsAndSessionsReleaseTheirExecutor) {
  TempDir ws;
  auto code_config = std::make_shared<config::CodeConfig>();
  const agent::AgentConfig agent_loop = agent::AgentConfig::make_default();
  auto client = std::make_shared<testing::ScriptedLlmClient>();
  const AgentSide agent{code_config, agent_loop, client};

  // The Skill tool in the registry holds the executor; neither parts dropped unused nor a
  // session that has ended may keep it alive.
  std::weak_ptr<tools::ToolExecutor> unused;
  {
    SessionParts parts = assemble_session_parts(agent, ws.path().string(), client, {});
    ASSERT_NE(parts.tool_executor->registry()->get("Skill"), nullptr);
    unused = parts.tool_executor;
  }
  EXPECT_TRUE(unused.expired());

  std::weak_ptr<tools::ToolExecutor> used;
  {
    auto session = std::make_shared<AgentSession>(
        assemble_session_parts(agent, ws.path().string(), client, {}));
    used = session->tool_executor();
    EXPECT_FALSE(used.expired());
  }
  EXPECT_TRUE(used.expired());
}

}  // namespace
}  // namespace kelvra::core::agent_api::internal
