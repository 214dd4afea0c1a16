/*
 * Pins what callers of the built-in tools can observe: which tools exist and in what order, the
 * exact description and parameter schema of six of them, and how they answer malformed arguments.
 * The first test compares the list from builtin_tools() with the registry of an executor, the
 * second reads tools out of such a registry, and the third runs them through Workspace::call. Each
 * test builds its own Workspace. Expected texts are written out in full, so a change to a tool's
 * wording, schema or error message has to be made here as well.
 */
#include "core/tools/builtin/builtin.hpp"

#include <gtest/gtest.h>

#include "core/tools/builtin/ls.hpp"
#include "core/tools/builtin/test_workspace.hpp"

namespace kelvra::core::tools::builtin {
namespace {

using testing::Workspace;

// Works in two steps: the order is checked on the vector from builtin_tools(), then membership is
// checked on the executor's registry, where batch joins the set. Adding a built-in means extending
// the literal list at its exact position; the registry half follows by itself, since it is derived
// from the same vector.
TEST(Builtins, AFreshExecutorHoldsTheBuiltinsInTheirFixedOrder) {
  std::vector<std::string> order;
  for (const auto& tool : builtin_tools()) order.push_back(tool->name());
  // The tools other modules add take their places between these.
  EXPECT_EQ(order, (std::vector<std::string>{"read", "write", "edit", "patch", "bash", "grep",
                                             "glob", "ls", "web_fetch", "git_worktree"}));

  Workspace ws;
  auto registry = ws.executor().registry();
  std::vector<std::string> names;
  for (const auto& def : registry->definitions()) names.push_back(def.name);
  // Both sides are sorted, so this half says nothing about the order in which definitions() yields
  // the tools. Sorting keeps repeats, so a missing, extra or twice-registered name still makes the
  // vectors differ.
  std::sort(names.begin(), names.end());
  std::vector<std::string> sorted = order;
  sorted.push_back("batch");  // registered after the set, holding the registry
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
  // Built-in names cannot be taken by a later tool.
  auto read = registry->get("read");
  registry->register_tool(std::make_shared<LsTool>());  // "ls" again, as a run-time tool
  ws.executor().register_dynamic_tool(read);
  EXPECT_EQ(registry->get("read"), read);
}

// The exact schema text of each tool: members in key order, fixed descriptions, examples.
TEST(Builtins, SchemasAreExact) {
  Workspace ws;
  struct Case {
    const char* tool;
    const char* description;
    const char* schema;
  };
  // Six tools have a row; bash, grep, web_fetch, git_worktree and batch have none, so their
  // schemas are not compared here. Object members are in key order but arrays keep their own:
  // write lists content before file_path under properties, yet file_path first under required. In
  // the raw strings a backslash stays a backslash, so the \n in the patch example is the
  // two-character JSON escape.
  const Case cases[] = {
      {"read",
       "Read the contents of a file. Returns line-numbered output. Supports text files and "
       "images.",
       R"({"additionalProperties":false,"examples":[{"file_path":"src/main.rs"},{"file_path":"src/main.rs","limit":80,"offset":40}],"properties":{"file_path":{"description":"Required. Path to the file to read, absolute or relative to the workspace. Always provide this exact field name: 'file_path'.","type":"string"},"limit":{"description":"Optional. Maximum number of lines to read. Default: 2000.","type":"integer"},"offset":{"description":"Optional. Line number to start reading from. 0-indexed. Default: 0.","type":"integer"}},"required":["file_path"],"type":"object"})"},
      {"write",
       "Write content to a file. Creates the file and parent directories if they don't exist.",
       R"({"additionalProperties":false,"examples":[{"content":"hello world","file_path":"notes.txt"}],"properties":{"content":{"description":"Required. Full content to write to the file. Always provide this exact field name: 'content'.","type":"string"},"file_path":{"description":"Required. Path to the file to write. Always provide this exact field name: 'file_path'.","type":"string"}},"required":["file_path","content"],"type":"object"})"},
      {"edit",
       "Edit a file by replacing a specific string with another. The old_string must be unique "
       "in the file unless replace_all is true.",
       R"({"additionalProperties":false,"examples":[{"file_path":"src/lib.rs","new_string":"new_value","old_string":"old_value"},{"file_path":"src/lib.rs","new_string":"bar","old_string":"foo","replace_all":true}],"properties":{"file_path":{"description":"Required. Path to the file to edit. Always provide this exact field name: 'file_path'.","type":"string"},"new_string":{"description":"Required. The replacement string.","type":"string"},"old_string":{"description":"Required. The exact string to replace. It must be unique unless replace_all=true.","type":"string"},"replace_all":{"description":"Optional. Replace all occurrences. Default: false.","type":"boolean"}},"required":["file_path","old_string","new_string"],"type":"object"})"},
      {"patch",
       "Apply a unified diff patch to a file. Use this for complex multi-line edits where the "
       "edit tool would be cumbersome. The diff must be in unified diff format with @@ hunk "
       "headers.",
       R"({"additionalProperties":false,"examples":[{"diff":"@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3","file_path":"src/lib.rs"}],"properties":{"diff":{"description":"Required. Unified diff content with @@ hunk headers.","type":"string"},"file_path":{"description":"Required. Path to the file to patch. Always provide this exact field name: 'file_path'.","type":"string"}},"required":["file_path","diff"],"type":"object"})"},
      {"glob", "Find files matching a glob pattern. Returns a list of file paths.",
       R"({"additionalProperties":false,"examples":[{"pattern":"**/*.rs"},{"path":"docs","pattern":"*.md"}],"properties":{"path":{"description":"Optional. Base directory for the search. Default: workspace root.","type":"string"},"pattern":{"description":"Required. Glob pattern to match, for example '**/*.rs' or 'src/**/*.ts'. Always provide this exact field name: 'pattern'.","type":"string"}},"required":["pattern"],"type":"object"})"},
      {"ls", "List contents of a directory with file types and sizes.",
       R"({"additionalProperties":false,"examples":[{},{"path":"src"}],"properties":{"path":{"description":"Optional. Directory path to list. Default: workspace root.","type":"string"}},"required":[],"type":"object"})"},
  };
  for (const Case& c : cases) {
    auto tool = ws.executor().registry()->get(c.tool);
    // ASSERT leaves the test at once when the name is not registered, because the next lines
    // dereference the pointer.
    ASSERT_NE(tool, nullptr) << c.tool;
    EXPECT_EQ(tool->description(), c.description);
    // Comparing dumped text rather than JSON values makes spacing, member order and the order of
    // the examples part of the check.
    EXPECT_EQ(platform::json::dump(tool->parameters()), c.schema) << c.tool;
  }
}

// Arguments of the wrong type count as absent; the first missing required one is named.
TEST(Builtins, ArgumentsOfTheWrongTypeCountAsAbsent) {
  Workspace ws;
  // Three distinct lines make a wrongly accepted offset visible: 1 would drop x, and 2.5 cut down
  // to 2 would leave z alone.
  ws.put("three.txt", "x\ny\nz\n");
  // Two occurrences of ab make the edit depend on replace_all: without it the call must fail.
  ws.put("two.txt", "ab ab\n");
  // args is unparsed JSON text, which lets a row pass a bare null in place of an object. content
  // is a std::string because the edit rows build their message at run time from the workspace
  // path.
  struct Case {
    const char* tool;
    const char* args;
    bool success;
    std::string content;
  };
  // The full file as read prints it: the line number right-aligned in six columns, a tab, then the
  // line. Numbers start at 1 although offset counts from 0.
  const std::string all = "     1\tx\n     2\ty\n     3\tz\n";
  // The rows share one workspace and run in order. Those that name two.txt are all expected to
  // fail and leave it as it was, so the last row still finds ab two times.
  const Case cases[] = {
      {"read", "null", false, "file_path parameter is required"},
      {"read", R"({"file_path": 42})", false, "file_path parameter is required"},
      {"write", "{}", false, "file_path parameter is required"},
      {"write", R"({"file_path": "n.txt"})", false, "content parameter is required"},
      {"edit", R"({"file_path": "two.txt", "new_string": "c"})", false,
       "old_string parameter is required"},
      {"edit", R"({"file_path": "two.txt", "old_string": "c"})", false,
       "new_string parameter is required"},
      {"patch", R"({"file_path": "two.txt"})", false, "diff parameter is required"},
      {"glob", R"({"pattern": ["*"]})", false, "pattern parameter is required"},
      // Integers: a string, a negative number, a fraction and an exponent take the default.
      {"read", R"({"file_path": "three.txt", "offset": "1"})", true, all},
      {"read", R"({"file_path": "three.txt", "offset": -1})", true, all},
      {"read", R"({"file_path": "three.txt", "offset": 2.5})", true, all},
      {"read", R"({"file_path": "three.txt", "offset": 1e3})", true, all},
      // Booleans: only the literal true counts.
      {"edit",
       R"({"file_path": "two.txt", "old_string": "ab", "new_string": "c", "replace_all": "true"})",
       false,
       "old_string found 2 times in " + ws.at("two.txt") +
           ". Use replace_all=true to replace all occurrences, or provide a more specific "
           "string."},
      {"edit",
       R"({"file_path": "two.txt", "old_string": "ab", "new_string": "c", "replace_all": 1})",
       false,
       "old_string found 2 times in " + ws.at("two.txt") +
           ". Use replace_all=true to replace all occurrences, or provide a more specific "
           "string."},
  };
  for (const Case& c : cases) {
    ToolResult r = ws.call(c.tool, c.args);
    // EXPECT lets the remaining rows run after a mismatch, and the streamed tool name and
    // arguments tell which row failed. Error text and normal results are both read from output, so
    // the exit code is what tells them apart.
    EXPECT_EQ(r.exit_code, c.success ? 0 : 1) << c.tool << " " << c.args;
    EXPECT_EQ(r.output, c.content) << c.tool << " " << c.args;
  }
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
