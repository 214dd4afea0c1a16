#include "core/tools/builtin/grep.hpp"
#include "testing/temp_dir.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "core/permissions/policy.hpp"
#include "core/tools/builtin/internal/line_search.hpp"
#include "core/tools/output_cap.hpp"
#include "platform/process.hpp"
#include "platform/walk.hpp"

namespace kelvra::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using ::kelvra::testing::TempDir;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

void git_init(const fs::path& dir) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"init", "-q", dir.string()};
  auto out = platform::run_process_collect(spec);
  ASSERT_TRUE(out.ok() && out->result.success());
}

class GrepToolTest : public ::testing::Test {
 protected:
  GrepToolTest() { fs::create_directory(ws_); }
  std::string run(const json& args) {
    platform::Result<ToolOutput> out =
        tool_.execute(args, ToolContext::make(ws_), platform::CancellationToken::none());
    EXPECT_TRUE(out.ok());
    if (!out.ok()) return "";
    EXPECT_TRUE(out->success) << out->content;
    EXPECT_FALSE(out->metadata.has_value());
    return out->content;
  }
  // The files named in a report, without repetition.
  static std::set<std::string> files_of(const std::string& report) {
    std::set<std::string> files;
    static const re2::RE2 line(R"(^[> ](.*?):\d+: )");
    std::istringstream in(report);
    for (std::string l; std::getline(in, l);) {
      std::string file;
      if (re2::RE2::PartialMatch(l, line, &file)) files.insert(file);
    }
    return files;
  }

  TempDir dir_;
  fs::path ws_ = dir_.path() / "proj";
  GrepTool tool_;
};

TEST_F(GrepToolTest, MatchesContextWindowsAndCase) {
  put(ws_ / "a.txt", "x\nTODO one\ny\n");
  put(ws_ / "b.txt", "TODO a\r\nTODO b\nz");
  struct Case {
    json args;
    std::string report;
  };
  const Case cases[] = {
      {{{"pattern", "one"}}, ">a.txt:2: TODO one\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "one"}, {"context", 1}},
       " a.txt:1: x\n>a.txt:2: TODO one\n a.txt:3: y\n--\n\n1 match(es) in 1 file(s)"},
      // Windows of neighbouring matches are not merged.
      {{{"pattern", "TODO [ab]"}, {"context", 1}},
       ">b.txt:1: TODO a\n b.txt:2: TODO b\n--\n b.txt:1: TODO a\n>b.txt:2: TODO b\n b.txt:3: "
       "z\n--\n\n2 match(es) in 1 file(s)"},
      {{{"pattern", "a$"}}, ">b.txt:1: TODO a\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "todo one"}, {"-i", true}}, ">a.txt:2: TODO one\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "todo one"}, {"-i", "true"}}, "No matches found for pattern: todo one"},
      {{{"pattern", "one"}, {"context", "1"}}, ">a.txt:2: TODO one\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "one"}, {"context", std::numeric_limits<uint64_t>::max()}},
       " a.txt:1: x\n>a.txt:2: TODO one\n a.txt:3: y\n--\n\n1 match(es) in 1 file(s)"},
      {{{"pattern", "one"}, {"path", "a.txt"}, {"glob", "*.md"}},
       ">a.txt:2: TODO one\n\n1 match(es) in 1 file(s)"},
      // A negated glob keeps the files the rest does not match.
      {{{"pattern", "TODO"}, {"glob", "!a.*"}},
       ">b.txt:1: TODO a\n>b.txt:2: TODO b\n\n2 match(es) in 1 file(s)"},
      {{{"pattern", "TODO"}, {"glob", "!*.txt"}}, "No matches found for pattern: TODO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(run(c.args), c.report);
  }
  // A start that does not exist is an error naming it; a long pattern is not echoed whole.
  auto missing = tool_.execute(json{{"pattern", "one"}, {"path", "missing"}},
                               ToolContext::make(ws_), platform::CancellationToken::none());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->success);
  EXPECT_EQ(missing->content.rfind("Failed to resolve path: missing: ", 0), 0u) << missing->content;
  const std::string long_pattern(100000, 'q');
  const std::string none = run(json{{"pattern", long_pattern}});
  EXPECT_LT(none.size(), 1000u);
  EXPECT_EQ(none.rfind("No matches found for pattern: qqq", 0), 0u);
}

TEST_F(GrepToolTest, ArgumentFailures) {
  platform::Result<ToolOutput> missing = tool_.execute(json{{"pattern", 3}}, ToolContext::make(ws_),
                                                       platform::CancellationToken::none());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, ToolOutput::error("pattern parameter is required"));
  platform::Result<ToolOutput> bad =
      tool_.execute(json{{"pattern", "("}, {"-i", true}}, ToolContext::make(ws_),
                    platform::CancellationToken::none());
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, ToolOutput::error("Invalid regex pattern '(': missing ): (?i)("));
  // A match never spans lines, so a pattern holding a line break could only find nothing.
  put(ws_ / "a.txt", "foo\nbar\n");
  platform::Result<ToolOutput> multiline = tool_.execute(
      json{{"pattern", "foo\nbar"}}, ToolContext::make(ws_), platform::CancellationToken::none());
  ASSERT_TRUE(multiline.ok());
  EXPECT_FALSE(multiline->success);
  EXPECT_TRUE(multiline->content.starts_with("Multiline search is not supported"))
      << multiline->content;
}

// A pattern past the bound is refused before it is compiled, so that its length costs nothing;
// one at the bound is searched.
TEST_F(GrepToolTest, APatternPastItsBoundIsRefusedBeforeItIsCompiled) {
  put(ws_ / "a.txt", "foo\n");
  const size_t bound = internal::LineSearcher::kMaxExpressionBytes;
  for (size_t size : {bound + 1, size_t{1} << 20, size_t{16} << 20}) {
    SCOPED_TRACE(size);
    const auto started = std::chrono::steady_clock::now();
    platform::Result<ToolOutput> refused =
        tool_.execute(json{{"pattern", std::string(size, 'x')}}, ToolContext::make(ws_),
                      platform::CancellationToken::none());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused->success);
    EXPECT_TRUE(refused->content.ends_with(" (" + std::to_string(size) +
                                           " characters)': over the limit of 131072 bytes"))
        << refused->content.substr(0, 300);
    EXPECT_LT(refused->content.size(), 300u);
    EXPECT_LT(seconds, 0.5);
  }
  EXPECT_NE(run(json{{"pattern", "f|" + std::string(bound - 2, 'x')}}).find("a.txt:1: foo"),
            std::string::npos);
}

// A large ignore file costs a walk little: its common forms are indexed, not tried one by one.
TEST_F(GrepToolTest, LargeIgnoreFilesCostTheSearchLittle) {
  git_init(ws_);
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 50; ++f) {
      // One file a folder matches: the answer stays short, and every file is read.
      put(ws_ / fmt::format("dir{}", d) / fmt::format("file{}.bin", f),
          f == 0 ? "a needle here\n" : "nothing here\n");
    }
  }
  // The cost is the CPU time the process spends on the call, not its wall time: other programs
  // on a busy machine stretch the second, not the first, and the bound is on the engine's work.
  auto cpu_seconds = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  auto best_of_five = [&] {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      const double started = cpu_seconds();
      const std::string out = run(json{{"pattern", "needle"}});
      best = std::min(best, cpu_seconds() - started);
      EXPECT_NE(out.find("40 match(es) in 40 file(s)"), std::string::npos)
          << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    }
    return best;
  };
  const double plain = best_of_five();
  std::string folders;
  for (int i = 0; i < 200'000; ++i) {
    folders += i % 2 == 0 ? fmt::format("nomatch{}/*.bin\n", i) : fmt::format("*.nomatch{}\n", i);
  }
  put(ws_ / ".gitignore", folders);
  const double with_folders = best_of_five();
  std::string deep;
  for (int i = 0; i < 2'000; ++i) {
    for (int k = 0; k < 200; ++k) deep += "**/";
    deep += fmt::format("nomatch{}\n", i);
  }
  put(ws_ / ".gitignore", deep);
  const double with_deep = best_of_five();
  std::printf(
      "[ measured ] grep of 2000 files: %.3f s of CPU plain, %.3f s under 200000 folder and "
      "ending lines, %.3f s under 2000 lines of 200 \"**/\"\n",
      plain, with_folders, with_deep);
  // Within three times the walk's own time; the few milliseconds beside it are for a busy
  // machine's noise on so short a run.
  EXPECT_LT(with_folders, 3 * plain + 0.005);
  EXPECT_LT(with_deep, 3 * plain + 0.005);
}

// A file bigger than what is held at once is searched block by block: windows that cross from
// one block into the next, and a line longer than a block, come out as from the whole file.
TEST_F(GrepToolTest, BigFilesAreSearchedInBlocksAsIfWhole) {
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  constexpr std::size_t kWidth = 100;             // bytes per line, newline included
  const std::size_t per_block = kBlock / kWidth;  // lines wholly in the first block
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < 3 * per_block; ++i) {
    std::string l = "line ";  // appended: a "literal" + string sum trips a false warning in GCC 12
    l.append(std::to_string(i)).append(" ");
    l.resize(kWidth - 1, 'x');
    lines.push_back(std::move(l));
  }
  // Matches at the start, around both block ends, and at the end.
  std::set<std::size_t> matches = {0,
                                   2,
                                   per_block - 2,
                                   per_block - 1,
                                   per_block,
                                   per_block + 1,
                                   2 * per_block - 1,
                                   lines.size() - 1};
  for (std::size_t m : matches) lines[m].replace(0, 6, "needle");
  struct Case {
    const char* name;
    std::size_t long_line;  // a line made longer than a block (none: SIZE_MAX)
    uint64_t context;
  };
  for (const Case& c : {Case{"no context", SIZE_MAX, 0}, Case{"context 3", SIZE_MAX, 3},
                        Case{"a long line", 5, 2}}) {
    SCOPED_TRACE(c.name);
    // The long line lies outside every window: shown, it would fill the report by itself.
    std::vector<std::string> file = lines;
    if (c.long_line != SIZE_MAX) file[c.long_line] = std::string(kBlock + 1000, 'y');
    std::string text;
    for (const std::string& l : file) text += l + "\n";
    put(ws_ / "big.txt", text);
    const std::set<std::size_t>& found = matches;
    const std::vector<std::string>& seen = file;
    // The report a whole-file search writes.
    std::string expected;
    for (std::size_t m : found) {
      const std::size_t first = m >= c.context ? m - c.context : 0;
      const std::size_t last = std::min(lines.size() - 1, m + c.context);
      for (std::size_t k = first; k <= last; ++k) {
        expected.append(k == m ? ">" : " ").append("big.txt:").append(std::to_string(k + 1));
        expected.append(": ").append(seen[k]).append("\n");
      }
      if (c.context > 0) expected += "--\n";
    }
    expected.append("\n").append(std::to_string(found.size())).append(" match(es) in 1 file(s)");
    if (c.long_line != SIZE_MAX) {
      expected +=
          "\n\n1 file was searched only in part: big.txt (line 6 is longer than 4 MiB; "
          "only its first 4 MiB were searched)";
    }
    const std::string out = run({{"pattern", "^needle"}, {"context", c.context}});
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected);
  }
}

TEST_F(GrepToolTest, IgnoreRulesHiddenFilesAndBinaries) {
  put(ws_ / ".gitignore", "ignored.txt\nbuild/\n");
  put(ws_ / "ignored.txt", "needle\n");
  put(ws_ / "build" / "out.txt", "needle\n");
  put(ws_ / "kept.txt", "needle\n");
  put(ws_ / ".env", "needle\n");
  put(ws_ / ".github" / "ci.yml", "needle\n");
  static constexpr char kPng[] = "\x89PNG\r\n\x1a\n\xff\xfe needle\n";
  put(ws_ / "image.png", std::string(kPng, sizeof(kPng) - 1));
  // Outside a repository the .gitignore has no effect.
  EXPECT_EQ(files_of(run({{"pattern", "needle"}})),
            (std::set<std::string>{".env", ".github/ci.yml", "build/out.txt", "ignored.txt",
                                   "kept.txt"}));
  git_init(ws_);
  EXPECT_EQ(files_of(run({{"pattern", "needle"}})),
            (std::set<std::string>{".env", ".github/ci.yml", "kept.txt"}));
  // An ignore file above the searched directory counts too.
  put(ws_ / "sub" / "ignored.txt", "needle\n");
  put(ws_ / "sub" / "x.txt", "needle\n");
  EXPECT_EQ(files_of(run({{"pattern", "needle"}, {"path", "sub"}})),
            (std::set<std::string>{"sub/x.txt"}));
}

// An ignore file is read on the search's behalf, so it is judged as a read of it: one the policy
// keeps from being read (by its name, or as a second name of a covered file) changes nothing of
// what is searched, and the report names it; one it allows still ignores.
TEST_F(GrepToolTest, IgnoreFilesThePolicyKeepsFromBeingReadHaveNoEffect) {
  git_init(ws_);
  put(ws_ / ".gitignore", "top.txt\nmid.txt\n");
  put(ws_ / "top.txt", "needle\n");
  put(ws_ / "sub" / "mid.txt", "needle\n");
  put(ws_ / "sub" / ".ignore", "low.txt\n");
  put(ws_ / "sub" / "low.txt", "needle\n");
  put(ws_ / "sub" / "kept.txt", "needle\n");
  fs::create_directories(ws_ / "secret");
  fs::create_hard_link(ws_ / ".gitignore", ws_ / "secret" / "rules");
  struct Case {
    std::vector<std::string> deny;
    std::string path;  // empty: the whole workspace
    std::set<std::string> found;
    std::vector<std::string> named;  // the ignore files the report names as left out
  };
  const std::vector<Case> cases = {
      {{}, "", {"sub/kept.txt"}, {}},
      {{"Read(other/**)"}, "", {"sub/kept.txt"}, {}},
      {{"Read(.gitignore)"}, "", {"sub/kept.txt", "sub/mid.txt", "top.txt"}, {".gitignore"}},
      {{"Read(**/.ignore)"}, "", {"sub/kept.txt", "sub/low.txt"}, {"sub/.ignore"}},
      {{"Read(**/.ignore)", "Read(.gitignore)"},
       "",
       {"sub/kept.txt", "sub/low.txt", "sub/mid.txt", "top.txt"},
       {".gitignore", "sub/.ignore"}},
      // A second name of the ignore file, in a denied folder.
      {{"Read(secret/**)"}, "", {"sub/kept.txt", "sub/mid.txt", "top.txt"}, {".gitignore"}},
      // The folder searched is the ignore file's own, and one below the ignore file's.
      {{"Read(sub/.ignore)"}, "sub", {"sub/kept.txt", "sub/low.txt"}, {"sub/.ignore"}},
      {{"Read(.gitignore)"}, "sub", {"sub/kept.txt", "sub/mid.txt"}, {".gitignore"}},
      {{"Read(**/.ignore)"}, "sub", {"sub/kept.txt", "sub/low.txt"}, {"sub/.ignore"}},
  };
  for (const Case& c : cases) {
    const std::string row = fmt::format("deny {} in '{}'", fmt::join(c.deny, ", "), c.path);
    auto policy = std::make_shared<permissions::PermissionPolicy>(
        permissions::PermissionPolicy::permissive());
    policy->workspace = ws_.string();
    for (const std::string& rule : c.deny) policy->add_deny(rule);
    ToolContext ctx = ToolContext::make(ws_);
    ctx.read_guards = {policy};
    json args = {{"pattern", "needle"}};
    if (!c.path.empty()) args["path"] = c.path;
    platform::Result<ToolOutput> out =
        tool_.execute(args, ctx, platform::CancellationToken::none());
    ASSERT_TRUE(out.ok()) << row;
    EXPECT_TRUE(out->success) << row << ": " << out->content;
    EXPECT_EQ(files_of(out->content), c.found) << row << ": " << out->content;
    const bool warned = out->content.find("left out (the permission policy") != std::string::npos;
    EXPECT_EQ(warned, !c.named.empty()) << row << ": " << out->content;
    for (const std::string& name : c.named) {
      EXPECT_NE(out->content.find(" " + name), std::string::npos) << row << ": " << out->content;
    }
  }
}

// Files are read in chunks, the first of which decides early whether a file is text at all. Where
// it ends, or where a bad byte stands, must not change what a file contributes.
TEST_F(GrepToolTest, FilesAreJudgedWholeWhateverTheirChunks) {
  const std::size_t chunk = std::size_t{64} * 1024;
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string text;
    bool searched;
  };
  auto filler = [](std::size_t n) { return std::string(n, 'a'); };
  const Case cases[] = {
      {"a character cut by the first chunk's end", filler(chunk - 1) + euro + "\nneedle\n", true},
      {"a character ending the first chunk", filler(chunk - 3) + euro + "\nneedle\n", true},
      {"a bad byte in the first chunk", "needle\n\xFF" + filler(2 * chunk), false},
      {"a bad byte past the first chunk", "needle\n" + filler(2 * chunk) + "\xC3(\n", false},
      {"a character cut at the very end", "needle\n" + filler(chunk) + "\xE2\x82", false},
      {"small and clean", "x\nneedle\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws_);
    put(ws_ / "f.txt", c.text);
    EXPECT_EQ(files_of(run({{"pattern", "needle"}})).size(), c.searched ? 1u : 0u);
  }
}

TEST_F(GrepToolTest, GlobTestsFileNamesOnly) {
  put(ws_ / "src" / "lib.rs", "fn main\n");
  put(ws_ / "src" / "lib.rs.bak", "fn main\n");
  put(ws_ / "web" / "a.ts", "fn main\n");
  put(ws_ / "web" / "b.tsx", "fn main\n");
  struct Case {
    std::string glob;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"*.rs", {"src/lib.rs"}},
      {"src/*.rs", {}},
      {"*.{ts,tsx}", {"web/a.ts", "web/b.tsx"}},
      {"[", {"src/lib.rs", "src/lib.rs.bak", "web/a.ts", "web/b.tsx"}},  // does not compile
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob);
    EXPECT_EQ(files_of(run({{"pattern", "fn main"}, {"glob", c.glob}})), c.files);
  }
}

TEST_F(GrepToolTest, PathsOutsideTheWorkspaceAreRefused) {
  // A sibling whose name merely begins with the workspace's name is outside it.
  const fs::path sibling = dir_.path() / "proj2";
  put(sibling / "x.txt", "needle\n");
  put(ws_ / "inner" / "y.txt", "needle\n");
  platform::Result<ToolOutput> out =
      tool_.execute(json{{"pattern", "needle"}, {"path", sibling.string()}}, ToolContext::make(ws_),
                    platform::CancellationToken::none());
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->content, "Failed to resolve path: Path escapes workspace: " + sibling.string());
  // Inside, the path is shown as walked below the workspace.
  EXPECT_EQ(run({{"pattern", "needle"}, {"path", "./inner"}}),
            ">./inner/y.txt:1: needle\n\n1 match(es) in 1 file(s)");
  EXPECT_EQ(run({{"pattern", "needle"}, {"path", (ws_ / "inner").string()}}),
            ">inner/y.txt:1: needle\n\n1 match(es) in 1 file(s)");
}

TEST_F(GrepToolTest, LargeSearchesAreCappedAndDeterministic) {
  // 300 files of 40 matching lines of about 60 bytes each: far past the cap.
  for (int f = 0; f < 300; ++f) {
    std::string text;
    for (int l = 0; l < 40; ++l) {
      text.append("line ").append(std::to_string(l)).append(" needle ");
      text.append(40, 'x').append("\n");
    }
    std::string dir = "d", name = "f";
    dir += std::to_string(f % 7);
    name.append(std::to_string(f)).append(".txt");
    put(ws_ / dir / name, text);
  }
  const std::string first = run({{"pattern", "needle"}});
  EXPECT_EQ(run({{"pattern", "needle"}}), first);
  const std::string marker = "\n... (output truncated)\n";
  const auto at = first.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(at, GrepTool::kOutputCap);
  EXPECT_LT(at, GrepTool::kOutputCap + 200);
  // The counts agree with what was written, and each file's lines stand together in order.
  std::size_t written = 0;
  std::set<std::string> files;
  std::string current;
  std::istringstream in(first.substr(0, at));
  static const re2::RE2 row(R"(^>(.*?):(\d+): line \d+ needle)");
  int last_line = 0;
  for (std::string l; std::getline(in, l);) {
    std::string file;
    int number = 0;
    ASSERT_TRUE(re2::RE2::PartialMatch(l, row, &file, &number)) << l;
    ++written;
    if (file != current) {
      EXPECT_TRUE(files.insert(file).second) << "file reported twice: " << file;
      current = file;
      last_line = 0;
    }
    EXPECT_EQ(number, last_line + 1);
    last_line = number;
  }
  EXPECT_EQ(first.substr(at + marker.size()), "Found " + std::to_string(written) + " matches in " +
                                                  std::to_string(files.size()) +
                                                  " files (output truncated)");
}

// Over a tree of many directories (one of them big enough to be shared out among the threads),
// searched on several threads, the files stand in the report
// in the order a one-thread walk visits them; a capped report is that order's first files.
TEST_F(GrepToolTest, ReportsInWalkOrderOverManyDirectories) {
  struct Case {
    int lines;  // matching lines per file
    bool capped;
  };
  for (const Case& c : {Case{1, false}, Case{30, true}}) {
    SCOPED_TRACE(c.lines);
    fs::remove_all(ws_);
    fs::create_directory(ws_);
    std::string text;
    for (int l = 0; l < c.lines; ++l) text.append("needle ").append(60, 'x').append("\n");
    // Names built by appending (a "literal" + string sum trips a false warning in GCC 12).
    auto named = [](const char* prefix, int i, const char* suffix = "") {
      std::string name(prefix);
      name.append(std::to_string(i)).append(suffix);
      return name;
    };
    for (int a = 0; a < 12; ++a) {
      put(ws_ / named("a", a) / "top.txt", text);
      for (int b = 0; b < 10; ++b) {
        for (int f = 0; f < (a == 5 && b == 3 ? 700 : 4); ++f)
          put(ws_ / named("a", a) / named("b", b) / named("f", f, ".txt"), text);
      }
    }
    std::vector<std::string> walked;
    platform::WalkOptions one;
    one.threads = 1;
    platform::walk(ws_, one, [&](const platform::WalkEntry& e) {
      if (e.kind == platform::EntryKind::kFile) walked.push_back(e.relative);
      return platform::WalkAction::kContinue;
    });
    const std::string out = run({{"pattern", "needle"}});
    EXPECT_EQ(out.find("(output truncated)") != std::string::npos, c.capped);
    std::vector<std::string> reported;
    static const re2::RE2 line(R"(^>(.*?):\d+: )");
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      std::string file;
      if (re2::RE2::PartialMatch(l, line, &file) && (reported.empty() || reported.back() != file)) {
        reported.push_back(file);
      }
    }
    ASSERT_FALSE(reported.empty());
    if (c.capped) {
      ASSERT_LT(reported.size(), walked.size());
      walked.resize(reported.size());
    }
    EXPECT_EQ(reported, walked);
  }
}

// One huge matching line, or a context wide enough to take in a whole file, stays within the cap.
TEST_F(GrepToolTest, HugeLinesAndContextsStayWithinTheCap) {
  std::string huge = "needle ";
  huge.append(200u << 20, 'x');
  put(ws_ / "huge.txt", huge);
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "other needle line " + std::to_string(i) + "\n";
  put(ws_ / "many.txt", many);
  huge.clear();
  huge.shrink_to_fit();
  const json cases[] = {
      {{"pattern", "needle"}, {"path", "huge.txt"}},
      {{"pattern", "needle"}, {"path", "many.txt"}, {"context", 18446744073709551615ull}},
      {{"pattern", "needle"}, {"context", 18446744073709551614ull}},
  };
  const std::string partly =
      "\n\n1 file was searched only in part: huge.txt (line 1 is longer "
      "than 4 MiB; only its first 4 MiB were searched)";
  for (const json& args : cases) {
    std::string out = run(args);
    SCOPED_TRACE(args.dump());
    EXPECT_LE(out.size(), kOutputCap + kClosingRoom);
    EXPECT_NE(out.find("\n... (output truncated)\n"), std::string::npos) << out.substr(0, 300);
    // The line too long to hold is named after the report.
    if (out.ends_with(partly)) out.resize(out.size() - partly.size());
    EXPECT_NE(out.find("(output truncated)", out.size() - 30), std::string::npos);
  }
}

TEST_F(GrepToolTest, Schema) {
  const json schema = *tool_.parameters();
  EXPECT_EQ(schema["required"], json::array({"pattern"}));
  EXPECT_EQ(schema["properties"]["-i"]["type"], "boolean");
  EXPECT_EQ(schema["examples"][1],
            json({{"pattern", "fn main"}, {"path", "src"}, {"glob", "*.rs"}, {"context", 2}}));
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
