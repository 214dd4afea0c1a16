// read, write and edit on temporary workspaces, through the executor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "core/tools/builtin/read.hpp"
#include "core/tools/builtin/test_workspace.hpp"
#include "core/tools/output_cap.hpp"
#include "platform/files_testing.hpp"
#include "platform/os_error.hpp"
#include "testing/full_tables.hpp"

namespace kelvra::core::tools::builtin {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

struct Expect {
  const char* args;
  bool success;
  std::string content;
};

void check(Workspace& ws, const char* tool, const std::vector<Expect>& cases) {
  for (const Expect& c : cases) {
    ToolResult r = ws.call(tool, c.args);
    EXPECT_EQ(r.exit_code, c.success ? 0 : 1) << tool << " " << c.args << ": " << r.output;
    EXPECT_EQ(r.output, c.content) << tool << " " << c.args;
  }
}

TEST(ReadTool, ShowsNumberedWindowsOfLines) {
  Workspace ws;
  ws.put("xyz.txt", "x\ny\nz\n");
  ws.put("crlf.txt", "a\r\nb\r\n");
  ws.put("empty.txt", "");
  ws.put("nl.txt", "\n");
  ws.put("long.txt", std::string(2001, 'a') + "\n");
  // 1999 ASCII bytes, then a two-byte character that straddles byte 2000.
  ws.put("cut.txt", std::string(1999, 'b') + "\xc3\xa9" + "c\n");
  ws.put("pic.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  fs::create_directory(ws.root() / "dir");
  const std::string more1 = "\n... (1 more lines not shown, use offset/limit to read more)\n";
  check(ws, "read",
        {
            {R"({"file_path": "xyz.txt", "offset": 1, "limit": 1})", true, "     2\ty\n" + more1},
            {R"({"file_path": "xyz.txt"})", true, "     1\tx\n     2\ty\n     3\tz\n"},
            {R"({"file_path": "xyz.txt", "offset": 3})", false,
             "Offset 3 exceeds file length (3 lines)"},
            {R"({"file_path": "xyz.txt", "limit": 0})", true,
             "\n... (3 more lines not shown, use offset/limit to read more)\n"},
            {R"({"file_path": "xyz.txt", "offset": 2, "limit": 18446744073709551615})", true,
             "     3\tz\n"},
            {R"({"file_path": "empty.txt"})", true, ""},
            {R"({"file_path": "empty.txt", "offset": 10})", true, ""},
            {R"({"file_path": "nl.txt"})", true, "     1\t\n"},
            {R"({"file_path": "crlf.txt"})", true, "     1\ta\n     2\tb\n"},
            {R"({"file_path": "long.txt"})", true, "     1\t" + std::string(2000, 'a') + "\n"},
            {R"({"file_path": "cut.txt"})", true, "     1\t" + std::string(1999, 'b') + "\n"},
            {R"({"file_path": "pic.png"})", false,
             "Failed to read file " + ws.at("pic.png") + ": stream did not contain valid UTF-8"},
            {R"({"file_path": "dir"})", false,
             "Failed to read file " + ws.at("dir") + ": Is a directory (os error 21)"},
        });
  // A missing file and one outside: the resolver's own message after the tool's prefix.
  ToolResult missing = ws.call("read", R"({"file_path": "nope.txt"})");
  EXPECT_EQ(missing.exit_code, 1);
  // The path named once, the prefix not repeated.
  EXPECT_EQ(missing.output.rfind("Failed to resolve path: nope.txt: ", 0), 0u) << missing.output;
  ToolOutput outside = ws.direct("read", R"({"file_path": "/etc/hostname"})");
  EXPECT_FALSE(outside.success);
  EXPECT_EQ(outside.content, "Failed to resolve path: Path escapes workspace: /etc/hostname");
  EXPECT_FALSE(outside.metadata.has_value());
}

// A file is read through a first buffer and a larger one only when it goes on past that (a small
// file through a small one): sizes on either side of each first read's, and one past two of them,
// are counted and shown whole.
TEST(ReadTool, CountsEveryLineWhereverTheFirstReadEnds) {
  Workspace ws;
  for (const size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{8193},
                            kOutputCap - 1, kOutputCap, kOutputCap + 1, 2 * kOutputCap + 7}) {
    SCOPED_TRACE(size);
    std::string text;
    for (size_t i = 0; i < size / 2; ++i) text += "x\n";
    if (size % 2) text += "y";
    const size_t lines = size / 2 + size % 2;
    ws.put("f.txt", text);
    const std::string number = std::to_string(lines);
    const std::string args =
        R"({"file_path": "f.txt", "offset": )" + std::to_string(lines - 1) + R"(, "limit": 1})";
    ToolResult r = ws.call("read", args.c_str());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, std::string(number.size() < 6 ? 6 - number.size() : 0, ' ') + number +
                            "\t" + (size % 2 ? "y" : "x") + "\n");
  }
}

// Whole windows of files around the size read first without a buffer of the heap, with lines of
// every length from one byte to longer than that read, each ending on every side of it: shown as a
// reader formatting the whole text at once shows them.
TEST(ReadTool, ShowsWholeWindowsOfFilesAroundTheFirstReadsSize) {
  Workspace ws;
  for (const size_t size : {size_t{4094}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{4098},
                            size_t{8191}, size_t{8192}, size_t{8193}}) {
    for (const size_t line : {size_t{0}, size_t{1}, size_t{6}, size_t{2047}, size_t{2048},
                              size_t{4095}, size_t{4096}, size_t{5000}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, lines of " + std::to_string(line));
      std::string text;
      while (text.size() < size) {
        text += std::string(std::min(line, size - text.size()),
                            static_cast<char>('a' + text.size() % 26));
        if (text.size() < size) text += '\n';
      }
      ws.put("f.txt", text);
      std::string expected;
      size_t number = 0;
      for (size_t at = 0; at < text.size();) {
        const size_t nl = std::min(text.find('\n', at), text.size());
        const std::string n = std::to_string(++number);
        expected += std::string(6 - n.size(), ' ') + n + "\t" +
                    text.substr(at, std::min<size_t>(nl - at, ReadTool::kMaxLineBytes)) + "\n";
        at = nl + 1;
      }
      ToolResult r = ws.call("read", R"({"file_path": "f.txt", "limit": 10000})");
      EXPECT_EQ(r.exit_code, 0) << r.output.substr(0, 200);
      EXPECT_EQ(r.output, expected);
    }
  }
}

// Counts built in C++ or handed over from Python are held as signed integers; they must window the
// file like the same numbers parsed from the model's text.
TEST(ReadTool, TakesCountsHeldAsSignedIntegers) {
  Workspace ws;
  ws.put("xyz.txt", "x\ny\nz\n");
  nlohmann::json args = {{"file_path", "xyz.txt"}, {"offset", int64_t{1}}, {"limit", int64_t{1}}};
  ASSERT_TRUE(args["offset"].is_number_integer() && !args["offset"].is_number_unsigned());
  ToolOutput out = ws.direct("read", platform::json::Value(args));
  EXPECT_EQ(out.content,
            "     2\ty\n\n... (1 more lines not shown, use offset/limit to read more)\n");
}

TEST(ReadTool, WritesLargeLineNumbersWhole) {
  Workspace ws;
  std::string text;
  for (int i = 0; i < 1000001; ++i) text += "l\n";
  ws.put("big.txt", text);
  ToolResult r = ws.call("read", R"({"file_path": "big.txt", "offset": 999999, "limit": 1})");
  EXPECT_EQ(r.output,
            "1000000\tl\n\n... (1 more lines not shown, use offset/limit to read more)\n");
}

// A window that does not fit the cap ends at the last whole line that does; the file is not read
// further, so lines past the cap are never judged, and the closing line says where to go on.
TEST(ReadTool, StopsAtTheCapAndSaysWhereTheRestBegins) {
  constexpr int kLines = 20000;
  constexpr std::size_t kLineBytes = 50;  // "\n" included
  auto row = [](int i) {
    std::string digits = std::to_string(i);
    return "row " + std::string(5 - digits.size(), '0') + digits + std::string(40, 'x') + "\n";
  };
  std::string text;
  for (int i = 0; i < kLines; ++i) text += row(i);
  Workspace ws;
  ws.put("rows.txt", text);
  // Bytes that are not UTF-8, well past what the cap can show.
  text.replace(15000 * kLineBytes, 4, "\xff\xfe\xff\xfe");
  ws.put("bad-tail.txt", text);
  constexpr std::size_t kShownLine = 6 + 1 + kLineBytes;  // "{:>6}\t" and the line
  constexpr std::size_t kFit = kOutputCap / kShownLine;
  struct Case {
    std::string args;
    int first;   // the first line shown, counted from 1
    int shown;   // how many
    bool noted;  // closed by the truncation notice (else whole, with the trailer)
  };
  const Case cases[] = {
      {R"({"file_path": "rows.txt", "limit": 100000000})", 1, kFit, true},
      {R"({"file_path": "rows.txt"})", 1, kFit, true},
      {R"({"file_path": "rows.txt", "offset": 100, "limit": 100000000})", 101, kFit, true},
      {R"({"file_path": "bad-tail.txt", "limit": 100000000})", 1, kFit, true},
      {R"({"file_path": "rows.txt", "limit": )" + std::to_string(kFit) + "}", 1, kFit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolResult r = ws.call("read", c.args.c_str());
    ASSERT_EQ(r.exit_code, 0) << r.output.substr(0, 200);
    std::string want;
    for (int i = c.first; i < c.first + c.shown; ++i) {
      const std::string number = std::to_string(i);
      want += std::string(6 - number.size(), ' ') + number + "\t" + row(i - 1);
    }
    const int last = c.first + c.shown - 1;
    if (c.noted) {
      want += lines_truncation_notice(c.first, last, (kLines - last) * kLineBytes);
    } else {
      want += "\n... (" + std::to_string(kLines - last) +
              " more lines not shown, use offset/limit to read more)\n";
    }
    EXPECT_EQ(r.output, want);
    EXPECT_LE(r.output.size(), kOutputCap + kClosingRoom);
  }
  EXPECT_EQ(lines_truncation_notice(101, 1896, 1234567),
            "[output truncated: lines 101 to 1,896 shown, 1,234,567 more bytes of the file not "
            "shown; read the file with offset/limit, continuing at offset 1896]");
}

TEST(WriteTool, CreatesFilesAndParentsAndReportsTheChange) {
  Workspace ws;
  // A file whose directories are all new, through the executor's boundary check.
  ToolResult r = ws.call("write", R"({"file_path": "a/b/c.txt", "content": "hello world"})");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "Wrote 11 bytes (1 lines) to " + ws.at("a/b/c.txt"));
  EXPECT_EQ(ws.get("a/b/c.txt"), "hello world");
  ASSERT_TRUE(r.metadata.has_value());
  EXPECT_EQ(platform::json::dump(*r.metadata),
            R"({"after":"hello world","file_path":"a/b/c.txt"})");
  r = ws.call("write", R"({"file_path": "top.txt", "content": "hello world"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "Wrote 11 bytes (1 lines) to " + ws.at("top.txt"));
  EXPECT_EQ(platform::json::dump(*r.metadata), R"({"after":"hello world","file_path":"top.txt"})");

  ws.put("old.txt", "before text");
  r = ws.call("write", R"({"file_path": "old.txt", "content": "x\n\n"})");
  EXPECT_EQ(r.output, "Wrote 3 bytes (2 lines) to " + ws.at("old.txt"));
  EXPECT_EQ(platform::json::dump(*r.metadata),
            R"({"after":"x\n\n","before":"before text","file_path":"old.txt"})");

  ws.put("bin.dat", "\xff\xfe");
  r = ws.call("write", R"({"file_path": "bin.dat", "content": ""})");
  EXPECT_EQ(r.output, "Wrote 0 bytes (0 lines) to " + ws.at("bin.dat"));
  EXPECT_EQ(platform::json::dump(*r.metadata), R"({"after":"","file_path":"bin.dat"})");
  EXPECT_EQ(ws.get("bin.dat"), "");

  for (const char* content : {"q", "q\n"}) {
    ToolOutput o = ws.direct("write", nlohmann::json{{"file_path", "q.txt"}, {"content", content}});
    EXPECT_NE(o.content.find("(1 lines)"), std::string::npos) << o.content;
  }
  // Into a subdirectory and back out: sub is created on the way.
  ToolOutput o = ws.direct("write", R"({"file_path": "sub/../notes.txt", "content": "n"})");
  EXPECT_EQ(o.content, "Wrote 1 bytes (1 lines) to " + ws.at("notes.txt"));
  EXPECT_TRUE(fs::is_directory(ws.root() / "sub"));
}

TEST(WriteTool, RefusesTargetsOutsideWithoutCreatingAnything) {
  Workspace ws;
  Workspace other;
  fs::create_directory(ws.root() / "d");
  fs::create_directory_symlink(other.root(), ws.root() / "out");
  fs::create_directory(ws.root() / "x");
  const std::string outside = (other.root() / "new" / "f.txt").string();
  struct Case {
    std::string file_path;
    fs::path must_not_exist;
  };
  const Case cases[] = {
      {"../escape/f.txt", ws.root().parent_path() / "escape"},
      {outside, other.root() / "new"},
      {"out/deeper/f.txt", other.root() / "deeper"},  // through a link to outside
  };
  for (const Case& c : cases) {
    ToolOutput o = ws.direct("write", nlohmann::json{{"file_path", c.file_path}, {"content", "x"}});
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.content, "Failed to resolve path: Path escapes workspace: " + c.file_path);
    EXPECT_FALSE(fs::exists(c.must_not_exist)) << c.must_not_exist;
  }
  // A directory at the target: the write fails and the directory stays.
  ToolResult r = ws.call("write", R"({"file_path": "d", "content": "x"})");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "Failed to write file " + ws.at("d") + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(ws.root() / "d"));
}

// A disk that fills up in the middle of the write: every changing tool reports it and the old
// content stays whole, with no temporary left behind.
TEST(FileTools, AFailedWriteLeavesTheOldFileWhole) {
  Workspace ws;
  platform::internal::set_atomic_write_hook_for_testing(
      [](platform::internal::AtomicWriteStep step, const fs::path&) -> platform::Status {
        if (step == platform::internal::AtomicWriteStep::kWritten) {
          return platform::errno_error(ENOSPC);
        }
        return {};
      });
  struct Case {
    const char* tool;
    const char* args;
    const char* prefix;
  };
  const Case cases[] = {
      {"write", R"({"file_path": "f.txt", "content": "new"})", "Failed to write file "},
      {"edit", R"({"file_path": "f.txt", "old_string": "old", "new_string": "new"})",
       "Failed to write file "},
      {"patch", R"({"file_path": "f.txt", "diff": "@@ -1 +1 @@\n-old content\n+new"})",
       "Failed to write patched file "},
  };
  for (const Case& c : cases) {
    ws.put("f.txt", "old content");
    ToolResult r = ws.call(c.tool, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.tool;
    EXPECT_EQ(r.output, c.prefix + ws.at("f.txt") + ": No space left on device (os error 28)");
    EXPECT_EQ(ws.get("f.txt"), "old content");
    size_t entries = 0;
    for (auto it = fs::directory_iterator(ws.root()); it != fs::directory_iterator(); ++it) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary file stays";
  }
  platform::internal::set_atomic_write_hook_for_testing({});
}

TEST(WriteTool, WritesThroughALinkInsideTheWorkspace) {
  Workspace ws;
  ws.put("real.txt", "old");
  fs::create_symlink(ws.root() / "real.txt", ws.root() / "alias.txt");
  ToolResult r = ws.call("write", R"({"file_path": "alias.txt", "content": "new"})");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(fs::is_symlink(ws.root() / "alias.txt"));
  EXPECT_EQ(ws.get("real.txt"), "new");
}

// A result over 256 MiB is refused before anything is allocated, and the file stays as it was.
TEST(EditTool, RefusesAnOversizedResult) {
  Workspace ws;
  const std::string megabyte(1 << 20, 'm');
  ws.put("big.txt", megabyte);
  nlohmann::json args = {{"file_path", "big.txt"},
                         {"old_string", ""},
                         {"new_string", megabyte},
                         {"replace_all", true}};
  ToolResult r = ws.call("edit", args.dump());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "Edit refused: " + ws.at("big.txt") + " would become " +
                          std::to_string((uint64_t{1} << 20) * ((1 << 20) + 2)) +
                          " bytes, over the limit of 256 MiB");
  EXPECT_EQ(ws.get("big.txt"), megabyte);
}

TEST(EditTool, ReplacesExactlyOnceOrEverywhere) {
  Workspace ws;
  struct Case {
    const char* initial;
    const char* args;  // file_path is "f.txt"
    bool success;
    const char* message;  // "{}" stands for the file's path
    const char* after;
  };
  const Case cases[] = {
      {"aaa", R"("old_string": "aa", "new_string": "b")", true, "Replaced 1 occurrence(s) in {}",
       "ba"},
      {"same", R"("old_string": "same", "new_string": "same")", true,
       "Replaced 1 occurrence(s) in {}", "same"},
      {"one foo", R"("old_string": "foo", "new_string": "bar", "replace_all": true)", true,
       "Replaced 1 occurrence(s) in {}", "one bar"},
      {"foo foo foo", R"("old_string": "foo", "new_string": "foofoo", "replace_all": true)", true,
       "Replaced 3 occurrence(s) in {}", "foofoo foofoo foofoo"},
      {"foo foo", R"("old_string": "foo", "new_string": "bar")", false,
       "old_string found 2 times in {}. Use replace_all=true to replace all occurrences, or "
       "provide a more specific string.",
       "foo foo"},
      {"abc", R"("old_string": "x", "new_string": "y")", false, "old_string not found in {}",
       "abc"},
      {"", R"("old_string": "", "new_string": "new")", true, "Replaced 1 occurrence(s) in {}",
       "new"},
      {"a\xc3\xa9", R"("old_string": "", "new_string": "-")", false,
       "old_string found 3 times in {}. Use replace_all=true to replace all occurrences, or "
       "provide a more specific string.",
       "a\xc3\xa9"},
      {"a\xc3\xa9", R"("old_string": "", "new_string": "-", "replace_all": true)", true,
       "Replaced 3 occurrence(s) in {}", "-a-\xc3\xa9-"},
      {"l1\r\nl2\r\n", R"("old_string": "l1", "new_string": "L1")", true,
       "Replaced 1 occurrence(s) in {}", "L1\r\nl2\r\n"},
      {"\xff\xfe", R"("old_string": "a", "new_string": "b")", false,
       "Failed to read file {}: stream did not contain valid UTF-8", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    ws.put("f.txt", c.initial);
    ToolResult r = ws.call("edit", std::string(R"({"file_path": "f.txt", )") + c.args + "}");
    std::string message = c.message;
    message.replace(message.find("{}"), 2, ws.at("f.txt"));
    EXPECT_EQ(r.exit_code, c.success ? 0 : 1) << c.args;
    EXPECT_EQ(r.output, message) << c.args;
    EXPECT_EQ(ws.get("f.txt"), c.after) << c.args;
    // The executor records which file an edit touched.
    ASSERT_TRUE(r.metadata.has_value());
    EXPECT_EQ(platform::json::dump(*r.metadata), R"({"file_path":"f.txt"})");
  }
  ToolResult missing =
      ws.call("edit", R"({"file_path": "none", "old_string": "a", "new_string": "b"})");
  EXPECT_EQ(missing.output.rfind("Failed to resolve path: none: ", 0), 0u);
  EXPECT_FALSE(fs::exists(ws.root() / "none"));
}

// An argument of any length is echoed as an excerpt: a 10 MB path or pattern gets a short answer
// from every tool that takes one, through the executor and from the tool itself.
// A megabyte is thousands of times what any answer may echo, and an instrumented build takes
// minutes over a path of millions of components: the suite runs a megabyte, the full run
// (KELVRA_FULL_TABLES=1) ten, but an instrumented build still one.
size_t huge_bytes() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return size_t{1} << 20;
#else
  return ::kelvra::testing::full_tables() ? size_t{10} << 20 : size_t{1} << 20;
#endif
}

// A call with a huge argument, named for the tool and the argument.
struct HugeCall {
  const char* name;
  const char* tool;
  nlohmann::json args;
};

std::vector<HugeCall> huge_calls() {
  const size_t bytes = huge_bytes();
  const std::string huge(bytes, 'p');
  const std::string huge_dirs = [bytes] {
    std::string s;
    while (s.size() < bytes) s += "dir/";
    return s;
  }();
  return {
      {"read_long_name", "read", {{"file_path", huge}}},
      {"read_deep_path", "read", {{"file_path", huge_dirs}}},
      {"write_long_name", "write", {{"file_path", huge}, {"content", "x"}}},
      {"edit_long_name", "edit", {{"file_path", huge}, {"old_string", "a"}, {"new_string", "b"}}},
      {"edit_long_old_string",
       "edit",
       {{"file_path", "a.txt"}, {"old_string", huge}, {"new_string", "b"}}},
      {"patch_long_name", "patch", {{"file_path", huge}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}}},
      {"patch_long_line",
       "patch",
       {{"file_path", "a.txt"}, {"diff", "@@ -1 +1 @@\n-" + huge + "\n+b\n"}}},
      {"ls_long_name", "ls", {{"path", huge}}},
      {"ls_deep_path", "ls", {{"path", huge_dirs}}},
      {"glob_long_pattern", "glob", {{"pattern", huge}}},
      {"glob_deep_pattern", "glob", {{"pattern", huge_dirs + "*"}}},
      {"glob_long_path", "glob", {{"pattern", "*"}, {"path", huge}}},
      {"grep_long_pattern", "grep", {{"pattern", huge}}},
      {"grep_long_path", "grep", {{"pattern", "x"}, {"path", huge}}},
  };
}

// Each call, through the executor and to the tool itself, is a test of its own, so that the slow
// ones (a grep compiles the megabyte pattern it is given) run at once.
class HugeArguments : public ::testing::TestWithParam<std::tuple<HugeCall, bool>> {};

TEST_P(HugeArguments, EveryToolAnswersBriefly) {
  const auto& [call, through_executor] = GetParam();
  const auto& [name, tool, args] = call;
  Workspace ws;
  ws.put("a.txt", "text\n");
  if (through_executor) {
    auto through = ws.executor().execute_with_context(tool, args, ws.context(),
                                                      platform::CancellationToken::none());
    const std::string said = through.ok() ? through->output : through.error().display();
    EXPECT_LT(said.size(), 300u) << said.substr(0, 400);
  } else {
    const std::string direct = ws.direct(tool, platform::json::Value(args)).content;
    EXPECT_LT(direct.size(), 300u) << direct.substr(0, 400);
  }
}

INSTANTIATE_TEST_SUITE_P(EachTool, HugeArguments,
                         ::testing::Combine(::testing::ValuesIn(huge_calls()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<HugeCall, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_through_the_executor" : "_direct");
                         });

}  // namespace
}  // namespace kelvra::core::tools::builtin
