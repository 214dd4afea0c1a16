// ls and glob on temporary workspaces.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/tools/builtin/ls.hpp"
#include "core/tools/builtin/test_workspace.hpp"

namespace kelvra::core::tools::builtin {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

// The unit is picked from the byte count before rounding: 1048575, one byte short of the next
// unit, is 1023.999KB and so reads "1024.0KB", while 1048576 reads "1.0MB". Below 1024 the count
// is shown whole, with no decimal.
TEST(LsTool, FormatsSizes) {
  struct Case {
    uint64_t bytes;
    const char* shown;
  };
  // 1280 bytes are exactly 1.25KB, and the tie goes to the even digit, "1.2KB"; rounding halves up
  // would give "1.3KB". GB is the largest unit, so 5ull << 40, which is 5 * 1024GB, stays
  // "5120.0GB".
  const Case cases[] = {{0, "0B"},
                        {700, "700B"},
                        {1023, "1023B"},
                        {1024, "1.0KB"},
                        {1280, "1.2KB"},
                        {1536, "1.5KB"},
                        {2048, "2.0KB"},
                        {1048575, "1024.0KB"},
                        {1048576, "1.0MB"},
                        {1073741823, "1024.0MB"},
                        {1073741824, "1.0GB"},
                        {5ull << 40, "5120.0GB"}};
  for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.shown) << c.bytes;
}

TEST(LsTool, ListsDirectoriesFirstThenByLowerCaseName) {
  Workspace ws;
  ws.put("README", std::string(700, 'r'));
  ws.put("a.txt", std::string(2048, 'a'));
  fs::create_directory(ws.root() / "src");
  ws.put("src/Zed.c", "");
  ws.put("src/beta", "");
  ws.put("src/Alpha", "");
  fs::create_directory(ws.root() / "src" / "inner");
  // The link points at a directory, yet it must be listed as a link: a listing that followed it
  // would put it among the directories with a trailing slash.
  fs::create_directory_symlink(ws.root() / "src" / "inner", ws.root() / "src" / "alink");
  ToolResult r = ws.call("ls", "{}");
  EXPECT_EQ(r.exit_code, 0);
  // A directory's size is what the file system reports for it.
  struct stat st {};
  // Fatal on failure, because the zeroed st would otherwise put a wrong size into the expected
  // text below.
  ASSERT_EQ(::lstat((ws.root() / "src").c_str(), &st), 0);
  const std::string src_size = format_size(static_cast<uint64_t>(st.st_size));
  // Plain byte order would put README before a.txt, since 'R' sorts below 'a'. The kind takes 7
  // columns, the right-aligned size 8 and the gap 2, so names start at column 17.
  EXPECT_EQ(r.output, fmt::format("Directory: {}/.\n\n"
                                  "dir    {:>8}  src/\n"
                                  "file      2.0KB  a.txt\n"
                                  "file       700B  README\n"
                                  "\n3 entries\n",
                                  ws.root().string(), src_size));
  ToolResult sub = ws.call("ls", R"({"path": "src"})");
  // lstat gives a symbolic link's size as the length of its target path, so the expected number is
  // that of the path the link was created with, not the size of the directory behind it.
  const std::string link_size = std::to_string((ws.root() / "src" / "inner").string().size()) + "B";
  EXPECT_NE(sub.output.find("\nlink   " + fmt::format("{:>8}", link_size) + "  alink\n"),
            std::string::npos)
      << sub.output;
  // Names sort by their lower-case form; the link sits among the non-directories.
  std::vector<std::string> names;
  std::istringstream lines(sub.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Keeps the entry rows only: the "Directory:" heading has a capital D and the closing count
    // starts with a digit. More than 17 characters means that a name follows the kind and size
    // columns.
    if (line.size() > 17 &&
        (line.rfind("dir", 0) == 0 || line.rfind("file", 0) == 0 || line.rfind("link", 0) == 0)) {
      names.push_back(line.substr(17));
    }
  }
  // "alink" comes before "Alpha" because 'i' sorts below 'p' once both are in lower case; byte
  // order would have put "Alpha" and "Zed.c" ahead of it.
  EXPECT_EQ(names, (std::vector<std::string>{"inner/", "alink", "Alpha", "beta", "Zed.c"}));
}

TEST(LsTool, ReportsEmptyMissingAndNonDirectories) {
  Workspace ws;
  fs::create_directory(ws.root() / "empty");
  ws.put("one/only", "x");
  ws.put("file.txt", "x");
  struct Case {
    const char* args;
    bool success;
    // Empty means that only the exit code is compared. The root listing needs this, as it holds
    // directories whose sizes depend on the file system.
    std::string content;
  };
  const Case cases[] = {
      {R"({"path": "empty"})", true, "Directory: " + ws.at("empty") + "\n\n(empty directory)\n"},
      {R"({"path": "one"})", true,
       "Directory: " + ws.at("one") + "\n\nfile         1B  only\n\n1 entries\n"},
      {R"({"path": "file.txt"})", false, "Not a directory: " + ws.at("file.txt")},
      {R"({"path": "nope"})", false, "Directory not found: " + ws.at("nope")},
      {R"({"path": 7})", true, ""},  // not a string: the workspace root
  };
  for (const Case& c : cases) {
    ToolResult r = ws.call("ls", c.args);
    EXPECT_EQ(r.exit_code, c.success ? 0 : 1) << c.args;
    if (!c.content.empty()) {
      EXPECT_EQ(r.output, c.content) << c.args;
    }
  }
}

// Results are relative to the workspace even when "path" narrows the search, and directories match
// and count as files do. Finding nothing is a success, and so is a missing base directory, which
// ls reports as an error.
TEST(GlobTool, FindsPathsRelativeToTheWorkspace) {
  Workspace ws;
  ws.put("a.md", "");
  ws.put("docs/b.md", "");
  ws.put("docs/deep/c.md", "");
  ws.put(".gitignore", "*.md\n");  // glob follows no ignore file
  ws.put("Upper.MD", "");
  fs::create_directory(ws.root() / "dir.md");
  struct Case {
    const char* args;
    std::string content;
  };
  const Case cases[] = {
      {R"({"pattern": "*.md"})", "a.md\ndir.md\n\n2 file(s) found"},
      {R"({"pattern": "*.md", "path": "docs"})", "docs/b.md\n\n1 file(s) found"},
      {R"({"pattern": "**/*.md"})", "a.md\ndir.md\ndocs/b.md\ndocs/deep/c.md\n\n4 file(s) found"},
      {R"({"pattern": "docs/**"})", "docs/b.md\ndocs/deep\ndocs/deep/c.md\n\n3 file(s) found"},
      {R"({"pattern": "docs/*/c.md"})", "docs/deep/c.md\n\n1 file(s) found"},
      {R"({"pattern": "docs\\b.md"})", "docs/b.md\n\n1 file(s) found"},
      {R"({"pattern": "sub/../a.md"})", "a.md\n\n1 file(s) found"},
      {R"({"pattern": "*.txt"})", "No files found matching pattern: *.txt"},
      {R"({"pattern": "*.md", "path": "missing"})", "No files found matching pattern: *.md"},
      {R"({"pattern": "*"})", ".gitignore\nUpper.MD\na.md\ndir.md\ndocs\n\n5 file(s) found"},
  };
  for (const Case& c : cases) {
    ToolResult r = ws.call("glob", c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args;
    EXPECT_EQ(r.output, c.content) << c.args;
  }
}

TEST(GlobTool, RefusesBadPatternsAndPatternsThatLeaveTheWorkspace) {
  Workspace ws;
  ws.put("a.md", "");
  // Syntax errors give positions in the pattern joined to the root, so the expected numbers depend
  // on the root's length. The added 1 is the joining slash: "[a" fails at its first character,
  // which is exactly base_len.
  const std::string base_len = std::to_string(ws.root().string().size() + 1);
  struct Case {
    const char* args;
    std::string content;
  };
  // Starts with the quote that closes the pattern in each message below.
  const std::string stay =
      "': the pattern must stay inside the workspace (no absolute pattern, no '..' above it)";
  const Case cases[] = {
      {R"({"pattern": "***"})", "Invalid glob pattern '***': Pattern syntax error near position " +
                                    std::to_string(ws.root().string().size() + 3) +
                                    ": wildcards are either regular `*` or recursive `**`"},
      {R"({"pattern": "a**"})", "Invalid glob pattern 'a**': Pattern syntax error near position " +
                                    std::to_string(ws.root().string().size() + 2) +
                                    ": recursive wildcards must form a single path component"},
      {R"({"pattern": "[a"})", "Invalid glob pattern '[a': Pattern syntax error near position " +
                                   base_len + ": invalid range pattern"},
      {R"({"pattern": "/etc/*"})", "Invalid glob pattern '/etc/*" + stay},
      {R"({"pattern": "../*"})", "Invalid glob pattern '../*" + stay},
      {R"({"pattern": "x/../../*"})", "Invalid glob pattern 'x/../../*" + stay},
      {R"({"pattern": "*/../../etc"})", "Invalid glob pattern '*/../../etc" + stay},
  };
  for (const Case& c : cases) {
    ToolResult r = ws.call("glob", c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args;
    EXPECT_EQ(r.output, c.content) << c.args;
  }
}

TEST(GlobTool, TakesTheBaseDirectoryLiterally) {
  Workspace outer;
  // Every special character here is legal in a directory name. Read as a pattern, "a[1]*" would
  // want a name starting with "a1" and would miss this very directory, so nothing would be found.
  fs::path odd = outer.root() / "a[1]*";
  fs::create_directories(odd / "src");
  // The temporary stream closes at the end of the statement, so the file is on disk before glob
  // runs.
  std::ofstream(odd / "src" / "x.h") << "";
  std::ofstream(odd / "y.h") << "";
  // The executor and its context are built by hand so that the oddly named directory is itself the
  // workspace root.
  ToolExecutor exec(odd);
  auto r = exec.execute_with_context("glob", *platform::json::parse(R"({"pattern": "**/*.h"})"),
                                     ToolContext::make(odd), platform::CancellationToken::none());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "src/x.h\ny.h\n\n2 file(s) found");
}

TEST(GlobTool, AnOutsideBaseIsRefusedAndLinksAreNotEntered) {
  Workspace ws;
  Workspace other;
  other.put("o.txt", "");
  fs::create_directory_symlink(other.root(), ws.root() / "out");
  ws.put("in.txt", "");
  ToolOutput abs = ws.direct("glob", nlohmann::json{{"pattern", "*.txt"}, {"path", other.root()}});
  EXPECT_FALSE(abs.success);
  EXPECT_EQ(abs.content,
            "Failed to resolve path: Path escapes workspace: " + other.root().string());
  // The link is listed as an entry, but o.txt behind it must not show up.
  ToolOutput all = ws.direct("glob", R"({"pattern": "**/*"})");
  EXPECT_EQ(all.content, "in.txt\nout\n\n2 file(s) found");
  // This pattern has neither a leading slash nor "..", so its refusal comes from where the link
  // leads. Naming the link outright is an error, whereas the wildcard search above merely passes
  // it by.
  ToolOutput through = ws.direct("glob", R"({"pattern": "out/*"})");
  EXPECT_FALSE(through.success);
  // Holds when the phrase is present: find must not return npos.
  EXPECT_EQ(through.content.find("must stay inside the workspace") == std::string::npos, false);
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
