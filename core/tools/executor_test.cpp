#include "core/tools/executor.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/permissions/policy.hpp"
#include "platform/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace kelvra::core::tools {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::Level;

// The text must be valid JSON, since the parse result is dereferenced without a check.
json::Value args(const std::string& text) { return *json::parse(text); }

// Appends rather than using operator+ on a literal, which trips a false -Wrestrict in GCC 12.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

using ::kelvra::testing::TempDir;

// The temporary stream closes at the end of the statement, so the text can be read back as soon as
// this returns. An existing file is truncated. A path that cannot be opened raises nothing and
// writes nothing, which the test with the very long path relies on.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A tool that does what a script tells it: write `file_path` with "new", report failure, or
// return an error value. It counts its runs.
class ScriptedTool : public Tool {
 public:
  // With no paths given the tool declares none, and the executor then has no path to check against
  // the boundary, to snapshot or to name in the metadata.
  explicit ScriptedTool(std::string name, std::string description = "d",
                        std::vector<PathArgument> paths = {})
      : name_(std::move(name)), description_(std::move(description)), paths_(std::move(paths)) {}
  const std::vector<PathArgument>& path_arguments() const override { return paths_; }
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  json::Value parameters() const override { return nlohmann::json{{"type", "object"}}; }
  platform::Result<ToolOutput> execute(const json::Value& a, const ToolContext& ctx,
                                       const platform::CancellationToken&) override {
    // Counted before any early return, so runs that end in an error value are counted too.
    ++runs;
    const nlohmann::json& j = *a;
    // Comes before the write, so a call scripted to return an error value leaves the file as it
    // was. A call scripted with "fail" still writes.
    if (j.contains("error")) return platform::Error(j["error"].get<std::string>());
    if (j.contains("file_path") && j["file_path"].is_string()) {
      write_text(ctx.workspace / j["file_path"].get<std::string>(), "new");
    }
    ToolOutput out = j.value("fail", false) ? ToolOutput::error("it failed") : ToolOutput::ok("ok");
    if (j.contains("meta")) out.metadata = j["meta"];
    out.images.push_back({"image/png", "AAAA"});
    return out;
  }
  // Atomic because the registry test runs one instance from eight threads at once.
  std::atomic<int> runs{0};

 private:
  std::string name_;
  std::string description_;
  std::vector<PathArgument> paths_;
};

TEST(ToolRegistry, ProtectsBuiltinNamesAndListsDefinitionsInNameOrder) {
  platform::LogCapture logs;
  TempDir ws;
  ToolRegistry reg(ws.path());
  EXPECT_TRUE(reg.definitions().empty());
  auto builtin_read = std::make_shared<ScriptedTool>("read", "builtin");
  reg.register_builtin(builtin_read);
  reg.register_builtin(std::make_shared<ScriptedTool>("bash"));
  reg.register_tool(std::make_shared<ScriptedTool>("read", "shadow"));
  EXPECT_EQ(reg.get("read"), builtin_read);
  EXPECT_EQ(logs.records_with_message("Rejected registration of tool 'read': cannot shadow builtin")
                .size(),
            1u);

  reg.register_tool(std::make_shared<ScriptedTool>("mcp__git__log", "v1"));
  reg.register_tool(std::make_shared<ScriptedTool>("mcp__git__log", "v2"));
  reg.register_tool(std::make_shared<ScriptedTool>("mcp__github__pr"));
  const auto defs = reg.definitions();
  // Four names remain from six accepted or refused registrations: the shadowing "read" was
  // refused, and the second "mcp__git__log" took the place of the first.
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0].name, "bash");
  EXPECT_EQ(defs[1].name, "mcp__git__log");
  EXPECT_EQ(defs[1].description, "v2");
  EXPECT_EQ(defs[2].name, "mcp__github__pr");
  EXPECT_EQ(defs[3].name, "read");
  EXPECT_EQ(*defs[3].parameters, (nlohmann::json{{"type", "object"}}));
  // The tools themselves, in the same order as their definitions.
  const auto tools = reg.tools();
  ASSERT_EQ(tools.size(), defs.size());
  for (size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i]->name(), defs[i].name);
  EXPECT_EQ(tools[0], reg.get("bash"));

  // A built-in removed by prefix stays protected; calls to it end as unknown tools.
  reg.unregister_by_prefix("mcp__git__");
  // A prefix need not end at a separator: "rea" matches "read" and removes the built-in. With the
  // git tool gone as well, "bash" and "mcp__github__pr" are the two left.
  reg.unregister_by_prefix("rea");
  EXPECT_EQ(reg.definitions().size(), 2u);
  reg.register_tool(std::make_shared<ScriptedTool>("read"));
  EXPECT_EQ(reg.get("read"), nullptr);
  auto unknown = reg.execute_with_context("read", args("{}"), reg.context(), {});
  // An unknown tool is a result with exit code 1, not an error value, so the caller gets text it
  // can pass on.
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->output, "Unknown tool: read");
  EXPECT_EQ(unknown->exit_code, 1);
  // register_builtin replaces anything.
  reg.register_tool(std::make_shared<ScriptedTool>("grep", "runtime"));
  // The name becomes protected at this point, so the registration on the next line is refused and
  // the description stays "builtin".
  reg.register_builtin(std::make_shared<ScriptedTool>("grep", "builtin"));
  reg.register_tool(std::make_shared<ScriptedTool>("grep", "again"));
  EXPECT_EQ(reg.get("grep")->description(), "builtin");
  // The empty prefix matches every name, built-ins included.
  reg.unregister_by_prefix("");
  EXPECT_TRUE(reg.definitions().empty());
}

// The definitions are built once per state of the registry and handed out alike until it
// changes; under writers that add, replace and remove tools while readers take the list, every
// writer sees its own change in the list it takes right after it, and every list is one the
// registry was in (sorted, one definition per name).
TEST(ToolRegistry, DefinitionsFollowEveryChangeAndAreSharedBetweenChanges) {
  TempDir ws;
  ToolRegistry reg(ws.path());
  reg.register_builtin(std::make_shared<ScriptedTool>("read"));
  const auto first = reg.shared_definitions();
  // Compares the handles, not the contents: an unchanged registry must give out the very same
  // list. Holding `first` to the end of the test also keeps its address from being reused by a
  // later list.
  EXPECT_EQ(reg.shared_definitions(), first);
  reg.register_tool(std::make_shared<ScriptedTool>("read", "shadow"));  // refused: no change
  EXPECT_EQ(reg.shared_definitions(), first);
  reg.unregister_by_prefix("nothing_");  // removes nothing: no change
  EXPECT_EQ(reg.shared_definitions(), first);
  reg.register_tool(std::make_shared<ScriptedTool>("extra", "v1"));
  const auto second = reg.shared_definitions();
  EXPECT_NE(second, first);
  EXPECT_EQ(first->size(), 1u) << "a list given out never changes";
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].description, "v1");

  // Keep this at ten or fewer. Writers remove their tool by prefix, and with an eleventh writer
  // the prefix "w1" would also remove "w10", so that writer would miss its own change.
  constexpr int kWriters = 4;
  constexpr int kSteps = 300;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  std::vector<std::thread> writers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto list = reg.shared_definitions();
        for (size_t i = 1; i < list->size(); ++i) {
          // The strict comparison catches a duplicate name as well as a wrong order.
          if (!((*list)[i - 1].name < (*list)[i].name)) ++wrong;
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string name = "w";
      name += std::to_string(w);
      for (int step = 0; step < kSteps; ++step) {
        // Steps go in threes: add, replace, remove. Steps 0 and 1 register v0 and v1, step 2
        // removes the tool, and step 299 is again a removal, so the writers leave none of their
        // tools behind.
        const bool add = step % 3 != 2;
        std::string version = "v";
        version += std::to_string(step);
        if (add) {
          reg.register_tool(std::make_shared<ScriptedTool>(name, version));
        } else {
          reg.unregister_by_prefix(name);
        }
        const auto list = reg.shared_definitions();
        const auto it = std::find_if(list->begin(), list->end(),
                                     [&](const llm::ToolDefinition& d) { return d.name == name; });
        // Only this writer touches the name, so the list taken right after the change has one
        // right answer whatever the other threads do: the version just registered, or no entry
        // after a removal.
        if (add ? (it == list->end() || it->description != version) : it != list->end()) ++wrong;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // Set only after the writers are joined, so the readers keep checking for as long as there are
  // changes. It must come before the readers are joined, because they loop until they see it.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(reg.shared_definitions(), reg.shared_definitions());
}

TEST(ToolRegistry, RunsToolsAndRecordsTelemetry) {
  TempDir ws;
  // The folder has to exist, since `sub/..` resolves on disk only through a real `sub`.
  fs::create_directory(ws.path() / "sub");
  ToolRegistry reg(ws.path() / "sub" / "..");
  EXPECT_EQ(reg.context().workspace, ws.path());  // the default context is canonical
  auto tool = std::make_shared<ScriptedTool>("t");
  reg.register_tool(tool);

  platform::Span span("call", {"kelvra.tool.exit_code", "kelvra.tool.success"});
  {
    // The registry records on the span that is entered while the call runs. The guard leaves it at
    // the end of the block, and the attributes are read from the span afterwards.
    auto entered = span.enter();
    auto r =
        reg.execute_with_context("t", args(R"({"fail":true,"meta":{"k":1}})"), reg.context(), {});
    // A tool that reports failure still gives an ok Result, with exit code 1 and its images and
    // metadata kept. Only an error value returned by the tool, as with "boom" below, makes the
    // Result itself fail.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->name, "t");
    EXPECT_EQ(r->output, "it failed");
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->images.size(), 1u);
    EXPECT_EQ(*r->metadata->get().find("k"), 1);
  }
  EXPECT_EQ(span.attribute("kelvra.tool.exit_code"), platform::LogValue(1));
  EXPECT_EQ(span.attribute("kelvra.tool.success"), platform::LogValue(false));

  auto err = reg.execute_with_context("t", args(R"({"error":"boom"})"), reg.context(), {});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().display(), "boom");

  // Many runs of the same tool at once, while tools come and go.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&reg, i] {
      for (int j = 0; j < 50; ++j) {
        auto r = reg.execute_with_context("t", args("{}"), reg.context(), {});
        EXPECT_TRUE(r.ok() && r->exit_code == 0);
        // Each thread adds and removes a name of its own, x0 to x7. None of these is a prefix of
        // another or of "t", so the tool being run stays registered throughout.
        reg.register_tool(std::make_shared<ScriptedTool>(cat({"x", std::to_string(i)})));
        reg.unregister_by_prefix(cat({"x", std::to_string(i)}));
      }
    });
  }
  for (auto& t : threads) t.join();
  // The failed run and the "boom" run above make 2, and 8 threads with 50 calls each make 400.
  EXPECT_EQ(tool->runs.load(), 2 + 400);
}

// A tool that moves a manual clock on by a given time while it runs.
class TakesTime : public Tool {
 public:
  TakesTime(std::shared_ptr<const platform::ManualClock> clock, std::chrono::nanoseconds takes)
      : clock_(std::move(clock)), takes_(takes) {}
  std::string name() const override { return "slow"; }
  std::string description() const override { return "d"; }
  json::Value parameters() const override { return nlohmann::json{{"type", "object"}}; }
  platform::Result<ToolOutput> execute(const json::Value&, const ToolContext&,
                                       const platform::CancellationToken&) override {
    // The registry must hold this same clock. The advance falls between its readings before and
    // after the call, so it is the whole measured duration.
    clock_->advance(takes_);
    return ToolOutput::ok("done");
  }

 private:
  std::shared_ptr<const platform::ManualClock> clock_;
  std::chrono::nanoseconds takes_;
};

// The time a call takes is read from the registry's clock, whatever the real time taken.
TEST(ToolRegistry, TimesCallsByItsClock) {
  TempDir ws;
  const auto clock = std::make_shared<platform::ManualClock>();
  ToolRegistry reg(ws.path(), clock);
  // Durations are cut down to whole milliseconds, not rounded: 999 microseconds count as 0. Two
  // hours are 2 * 3600 * 1000 = 7,200,000 ms.
  const struct {
    std::chrono::nanoseconds takes;
    uint64_t ms;
  } cases[] = {{std::chrono::nanoseconds(0), 0},
               {std::chrono::microseconds(999), 0},
               {std::chrono::milliseconds(1234), 1234},
               {std::chrono::hours(2), 7'200'000}};
  for (const auto& c : cases) {
    // The tool's name is "slow" in every case, so this replaces the tool of the case before.
    reg.register_tool(std::make_shared<TakesTime>(clock, c.takes));
    platform::Span span("call", {"kelvra.tool.duration_ms"});
    auto entered = span.enter();
    ASSERT_TRUE(reg.execute_with_context("slow", args("{}"), reg.context(), {}).ok());
    EXPECT_EQ(span.attribute("kelvra.tool.duration_ms"), platform::LogValue(c.ms));
  }
}

// Snapshots are stamped with the history's clock's UTC time.
TEST(FileHistory, StampsSnapshotsByItsClock) {
  const auto clock = std::make_shared<platform::ManualClock>();
  FileHistory h(3, clock);
  // The manual clock stands still until it is advanced, so the first snapshot must carry exactly
  // this time and the second exactly 90 seconds more.
  const auto first = clock->utc_current();
  h.save_snapshot("a", "one", "edit");
  clock->advance(std::chrono::seconds(90));
  h.save_snapshot("a", "two", "edit");
  const auto a = h.list_versions("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].timestamp, first);
  EXPECT_EQ(a[1].timestamp, first + std::chrono::seconds(90));
}

TEST(FileHistory, KeepsCapacityAndOrder) {
  FileHistory h(3);
  EXPECT_TRUE(h.list_versions("a").empty());
  // The return value is the version given to the snapshot. Versions count per path, so "a" and "b"
  // both start at 0, while the capacity of 3 is shared by all paths.
  EXPECT_EQ(h.save_snapshot("a", "one", "edit"), 0u);
  EXPECT_EQ(h.save_snapshot("b", "", "patch"), 0u);
  EXPECT_EQ(h.save_snapshot("a", "two!", "write"), 1u);
  EXPECT_EQ(h.save_snapshot("c", "x", "edit"), 0u);  // evicts the oldest of all: a's version 0
  auto a = h.list_versions("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].version, 1u);
  EXPECT_EQ(a[0].size, 4u);
  EXPECT_EQ(a[0].tool_name, "write");
  // The next snapshot of a is numbered by what a holds, so version 1 comes twice; b's only
  // snapshot is now the oldest and goes, and b with it.
  EXPECT_EQ(h.save_snapshot("a", "three", "edit"), 1u);
  a = h.list_versions("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].version, 1u);
  EXPECT_EQ(a[0].size, 4u);
  EXPECT_EQ(a[1].version, 1u);
  EXPECT_EQ(a[1].size, 5u);
  // Not a strict comparison: this history runs on its default clock, and two snapshots taken in
  // quick succession may carry the same time.
  EXPECT_LE(a[0].timestamp, a[1].timestamp);
  EXPECT_TRUE(h.list_versions("b").empty());
  EXPECT_EQ(h.list_versions("c").size(), 1u);
}

TEST(DeclaredPath, TheBuiltinsNameTheFilesTheyReadAndWrite) {
  TempDir ws;
  // The fixture is not used here, so these are the real built-ins and their own path declarations.
  ToolExecutor exec(ws.path());
  const auto& reg = *exec.registry();
  struct Case {
    const char* tool;
    const char* args;
    PathAccess use;
    std::optional<std::string> want;
  };
  // The use asked for must match the declaration: "read" declares its path for reading only, so
  // asking for the written path gives nothing. A value that is not a string and arguments that are
  // not an object give nothing either, rather than an error.
  const Case cases[] = {
      {"edit", R"({"file_path":"f"})", PathAccess::kWrite, "f"},
      {"write", R"({"file_path":"f"})", PathAccess::kWrite, "f"},
      {"patch", R"({"file_path":"f"})", PathAccess::kWrite, "f"},
      {"read", R"({"file_path":"f"})", PathAccess::kWrite, std::nullopt},
      {"read", R"({"file_path":"f"})", PathAccess::kRead, "f"},
      {"ls", R"({"path":"d"})", PathAccess::kRead, "d"},
      {"grep", R"({"path":"d"})", PathAccess::kRead, "d"},
      {"glob", R"({"path":"d"})", PathAccess::kRead, "d"},
      {"bash", R"({"path":"d"})", PathAccess::kRead, std::nullopt},
      {"write", R"({"file_path":3})", PathAccess::kWrite, std::nullopt},
      {"patch", "[]", PathAccess::kWrite, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(declared_path(*reg.get(c.tool), args(c.args), c.use), c.want) << c.tool << c.args;
  }
}

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() : exec_(ws_.path()) {
    // Each stand-in declares the path arguments of the built-in it replaces.
    for (const char* name : {"read", "edit", "write", "patch", "ls", "grep", "glob", "bash"}) {
      exec_.registry()->register_builtin(
          std::make_shared<ScriptedTool>(name, "d", exec_.registry()->get(name)->path_arguments()));
    }
    fs::create_directory(ws_.path() / "src");
    write_text(ws_.path() / "src" / "a.txt", "old");
  }
  // Passes a context, so the boundary check takes part. Tests that need to skip that check call
  // `exec_.execute` directly.
  platform::Result<ToolResult> run(const std::string& name, const std::string& a) {
    return exec_.execute_with_context(name, args(a), exec_.registry()->context(), {});
  }
  // Must stay declared before `exec_`, which is built from its path and destroyed before it.
  TempDir ws_;
  TempDir outside_;
  ToolExecutor exec_;
};

TEST_F(ExecutorTest, WorkspaceBoundary) {
  fs::create_directory_symlink(outside_.path(), ws_.path() / "out");
  // For a workspace /tmp/w this makes /tmp/w2. A boundary check that compared text prefixes would
  // accept /tmp/w2/f, which the last "patch" case expects to be refused.
  fs::create_directory(cat({ws_.path().string(), "2"}));  // a sibling sharing the text prefix
  // The target does not exist yet, but writing through the link would create it outside the
  // workspace, so the check must follow the link even so. "dangling-in" is the counterpart whose
  // missing target lies inside.
  fs::create_symlink(outside_.path() / "created-by-write", ws_.path() / "dangling");
  fs::create_symlink("src/not-yet", ws_.path() / "dangling-in");
  const std::string ws = ws_.path().string();
  struct Case {
    const char* tool;
    std::string args;
    std::string error;  // empty: passes
  };
  // Arguments that are absent or not strings pass, as does "bash", which declares no path. In
  // "new/../../f.txt" the ".." follows a folder that does not exist, so the answer is "cannot
  // resolve" rather than "escapes".
  const Case cases[] = {
      {"read", R"({"file_path":"src/missing.txt"})", ""},
      {"read", R"({"file_path":"src/a.txt"})", ""},
      {"read", R"({"file_path":")" + ws + R"(/src/a.txt"})", ""},
      {"ls", R"({"path":"."})", ""},
      {"grep", R"({"pattern":"x"})", ""},
      {"bash", R"({"command":"cat /etc/passwd","path":"/"})", ""},
      {"edit", R"({"file_path":7})", ""},
      {"write", R"({"file_path":{"a":1}})", ""},
      {"write", R"({"file_path":"new/dir/f.txt"})", ""},  // the write tool makes the folders
      {"write", R"({"file_path":"new/../../f.txt"})",
       "Workspace boundary check failed: cannot resolve path 'new/../../f.txt' for tool 'write'"},
      {"write", R"({"file_path":"out/new/f"})",
       "Workspace boundary violation: tool 'write' path 'out/new/f' escapes workspace '" + ws +
           "'"},
      {"write", R"({"file_path":"dangling-in"})", ""},
      {"write", R"({"file_path":"dangling"})",
       "Workspace boundary violation: tool 'write' path 'dangling' escapes workspace '" + ws + "'"},
      {"ls", R"({"path":"/"})",
       "Workspace boundary violation: tool 'ls' path '/' escapes workspace '" + ws + "'"},
      {"read", R"({"file_path":"../x"})",
       "Workspace boundary violation: tool 'read' path '../x' escapes workspace '" + ws + "'"},
      {"glob", R"({"path":"out"})",
       "Workspace boundary violation: tool 'glob' path 'out' escapes workspace '" + ws + "'"},
      {"write", R"({"file_path":"out/f"})",
       "Workspace boundary violation: tool 'write' path 'out/f' escapes workspace '" + ws + "'"},
      {"patch", R"({"file_path":")" + ws + R"(2/f"})",
       "Workspace boundary violation: tool 'patch' path '" + ws + "2/f' escapes workspace '" + ws +
           "'"},
  };
  for (const auto& c : cases) {
    auto status = exec_.check_workspace_boundary(c.tool, args(c.args), exec_.registry()->context());
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.tool << " " << c.args << ": " << status.error().display();
    } else {
      ASSERT_FALSE(status.ok()) << c.tool << " " << c.args;
      EXPECT_EQ(status.error().display(), c.error);
    }
  }
  ToolContext gone = exec_.registry()->context();
  gone.workspace = ws_.path() / "nope";
  auto status = exec_.check_workspace_boundary("ls", args(R"({"path":"."})"), gone);
  ASSERT_FALSE(status.ok());
  // Only the start of the message is compared, so the rest of the system's own error text is left
  // open.
  EXPECT_EQ(status.error().display().rfind("Workspace boundary check failed: cannot canonicalize "
                                           "workspace '" +
                                               ws + "/nope': No such file",
                                           0),
            0u)
      << status.error().display();

  // The same call outside the workspace is refused by execute_with_context; execute skips the
  // boundary check, so the stand-in runs (the real tools confine themselves: see their tests).
  auto refused = run("ls", R"({"path":"/"})");
  EXPECT_FALSE(refused.ok());
  auto direct = exec_.execute("ls", args(R"({"path":"/"})"), {});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->exit_code, 0);
}

TEST_F(ExecutorTest, GuardDeniesBeforeAnythingElseAndNeverAsks) {
  permissions::PermissionPolicy guard;  // default Ask: lets everything else through
  // "Edit" denies the whole tool, while "Bash(rm:*)" denies only matching commands: "ls" runs
  // below and "rm -rf x" does not.
  guard.add_deny("Bash(rm:*)").add_deny("Edit");
  exec_.set_guard_policy(std::make_shared<permissions::PermissionPolicy>(guard));
  platform::LogCapture logs;
  auto denied = run("edit", R"({"file_path":"src/a.txt"})");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().display(),
            "Defense-in-depth: Tool 'edit' is blocked by guard permission policy");
  // The guard is asked before the debug line that announces a call, so a denied call leaves no log
  // line at all. It also comes before the snapshot, as the empty history shows.
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(exec_.file_history()->list_versions("src/a.txt").empty());

  auto asked = run("bash", R"({"command":"ls"})");
  ASSERT_TRUE(asked.ok());
  // The guard holds for `execute` as well, though that entry skips the boundary check.
  EXPECT_FALSE(exec_.execute("bash", args(R"({"command":"rm -rf x"})"), {}).ok());
}

TEST_F(ExecutorTest, SnapshotsEditsAndNamesTheChangedFile) {
  platform::LogCapture logs;
  auto r = run("edit", R"({"file_path":"src/a.txt","secret":"hunter2"})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(**r->metadata, (nlohmann::json{{"file_path", "src/a.txt"}}));
  auto r2 = run("edit", R"({"file_path":"src/a.txt","fail":true,"meta":{"file_path":"x","k":2}})");
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->exit_code, 1);
  // The path from the call's arguments replaces the "x" that the tool reported, and the tool's
  // other key is kept. A run with a non-zero exit code gets the path too.
  EXPECT_EQ(**r2->metadata, (nlohmann::json{{"file_path", "src/a.txt"}, {"k", 2}}));
  auto versions = exec_.file_history()->list_versions("src/a.txt");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].version, 0u);
  EXPECT_EQ(versions[0].size, 3u);  // "old"
  EXPECT_EQ(versions[1].version, 1u);
  EXPECT_EQ(versions[1].size, 3u);  // "new", written by the first call

  // A new file gives an empty snapshot; metadata that is not an object is left alone.
  auto w = run("write", R"({"file_path":"src/b.txt","meta":[1]})");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(**w->metadata, nlohmann::json::array({1}));
  ASSERT_EQ(exec_.file_history()->list_versions("src/b.txt").size(), 1u);
  EXPECT_EQ(exec_.file_history()->list_versions("src/b.txt")[0].size, 0u);

  // An error value: no metadata, the snapshot stays, an error line is logged.
  auto e = run("patch", R"({"file_path":"src/a.txt","error":"disk full"})");
  ASSERT_FALSE(e.ok());
  // Two edits and this patch make three: the snapshot is taken before the tool runs, so a call
  // that then fails has already added one.
  EXPECT_EQ(exec_.file_history()->list_versions("src/a.txt").size(), 3u);
  EXPECT_EQ(logs.records_with_message("Tool patch failed: disk full").size(), 1u);

  // read and bash neither snapshot nor get metadata; an unknown tool completes with exit 1.
  auto rd = run("read", R"({"file_path":"src/a.txt"})");
  ASSERT_TRUE(rd.ok());
  EXPECT_FALSE(rd->metadata.has_value());
  auto unknown = run("nope", "{}");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->output, "Unknown tool: nope");
  EXPECT_EQ(logs.records_with_message("Tool nope completed with exit_code=1").size(), 1u);
  // One line, although "edit" ran twice: the second run was scripted to fail and completed with
  // exit code 1.
  EXPECT_EQ(logs.records_with_message("Tool edit completed with exit_code=0").size(), 1u);

  // Arguments are logged at debug level only.
  for (const auto& rec : logs.records()) {
    if (rec.message.find("hunter2") != std::string::npos) {
      EXPECT_EQ(rec.level, Level::kDebug) << rec.message;
    }
  }
  ASSERT_EQ(
      logs.records_with_message(
              R"(Executing tool: edit with args: {"file_path":"src/a.txt","secret":"hunter2"})")
          .size(),
      1u);

  // A file that is not valid UTF-8 is not snapshotted, and the warning names it.
  write_text(ws_.path() / "bin.dat", std::string("\xff\xfe", 2));
  // A snapshot that cannot be taken does not stop the call. The tool still runs, and only the
  // warning shows that no earlier version was kept.
  ASSERT_TRUE(run("edit", R"({"file_path":"bin.dat"})").ok());
  EXPECT_TRUE(exec_.file_history()->list_versions("bin.dat").empty());
  bool warned = false;
  for (const auto& rec : logs.records()) {
    warned |= rec.level == Level::kWarn &&
              rec.message.rfind("Failed to capture snapshot for bin.dat: ", 0) == 0;
  }
  EXPECT_TRUE(warned);

  // A path of any length is shown by its first characters and its length, in every line.
  logs.clear();
  // 1 << 20 is 1,048,576 characters, the count expected in the warning below.
  const std::string long_path(1 << 20, 'p');
  const std::string long_args = nlohmann::json{{"file_path", long_path}, {"content", "x"}}.dump();
  (void)run("write", long_args);  // the boundary check may refuse it first
  ASSERT_TRUE(exec_.execute("write", args(long_args), {}).ok());
  warned = false;
  for (const auto& rec : logs.records()) {
    // One verbatim copy of the path would take over a million bytes, so this bound fails if any
    // log line repeats it whole.
    EXPECT_LT(rec.message.size(), 2000u) << rec.message.substr(0, 300);
    warned |= rec.level == Level::kWarn &&
              rec.message.rfind("Failed to capture snapshot for " + long_path.substr(0, 200) +
                                    "\u2026 (1048576 characters): ",
                                0) == 0;
  }
  EXPECT_TRUE(warned);
}

// A tool that throws what it is told to.
class ThrowingTool : public Tool {
 public:
  std::string name() const override { return "throws"; }
  std::string description() const override { return "d"; }
  json::Value parameters() const override { return nlohmann::json{{"type", "object"}}; }
  platform::Result<ToolOutput> execute(const json::Value& a, const ToolContext&,
                                       const platform::CancellationToken&) override {
    const std::string what = (*a).value("throw", std::string());
    if (what == "bad_alloc") throw std::bad_alloc();
    // An int is not a std::exception, so it reaches the executor's catch-all handler and is
    // reported as "unknown exception".
    if (what == "int") throw 7;
    throw std::runtime_error(what);
  }
};

TEST_F(ExecutorTest, AnExceptionFromAToolBecomesItsFailedResult) {
  exec_.register_dynamic_tool(std::make_shared<ThrowingTool>());
  struct Case {
    const char* args;
    std::string output;
  };
  const Case cases[] = {
      {R"({"throw":"bad_alloc"})", "Tool throws failed: std::bad_alloc"},
      {R"({"throw":"boom"})", "Tool throws failed: boom"},
      {R"({"throw":"int"})", "Tool throws failed: unknown exception"},
  };
  for (const Case& c : cases) {
    // Both entry points go through the same `run`, which holds the handlers, so the outcome must
    // be the same with and without a context.
    for (bool with_context : {true, false}) {
      auto r = with_context ? run("throws", c.args) : exec_.execute("throws", args(c.args), {});
      ASSERT_TRUE(r.ok()) << c.args;
      EXPECT_EQ(r->exit_code, 1);
      EXPECT_EQ(r->output, c.output);
      EXPECT_EQ(r->name, "throws");
    }
  }
}

TEST_F(ExecutorTest, HistoryCapacityOverManyFiles) {
  EXPECT_EQ(exec_.file_history()->max_snapshots(), 500u);
  for (int i = 0; i < 501; ++i) {
    // Calls the snapshot step alone, without running a tool. None of the files exists, so each
    // call saves an empty snapshot. The 501 calls cover f0 to f500, one more than the capacity of
    // 500, so only f0 is dropped.
    exec_.capture_snapshot("write", args(cat({R"({"file_path":"f)", std::to_string(i), R"("})"})));
  }
  EXPECT_TRUE(exec_.file_history()->list_versions("f0").empty());
  EXPECT_EQ(exec_.file_history()->list_versions("f500").size(), 1u);
}

}  // namespace
}  // namespace kelvra::core::tools
