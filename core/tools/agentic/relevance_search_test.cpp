/*
 * Checks the relevance search on small real folder trees and on file lists built in memory. The
 * workspace tests write files into a fresh temporary tree, run a search with a hand-made request
 * and compare paths, matched lines and scores with figures worked out from the scoring formula.
 * The sampling tests skip the disk and feed made-up matches straight to the sampler, so that
 * distances and weights can be checked exactly. Results are sorted before comparing where order is
 * not the point, and left as returned where ranking is under test.
 */
#include "core/tools/agentic/relevance_search.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/docs/document_parser.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::agentic {
namespace {

namespace fs = std::filesystem;

// Each test builds its own tree, so files put by one test cannot turn up in the results of
// another.
class Tree {
 public:
  const fs::path& root() const { return dir_.path(); }
  // Missing parent folders are made first, because opening a stream does not create them. The
  // stream is a temporary, so its bytes are flushed and the file closed by the end of the
  // statement, before a search reads it.
  void put(const fs::path& relative, std::string_view bytes) const {
    const fs::path p = root() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

 private:
  kelvra::testing::TempDir dir_{"kelvra-relevance"};
};

// `count` lines "filler <i>", with the given lines (1-based) replaced.
std::string numbered_lines(size_t count, const std::vector<std::pair<size_t, std::string>>& set) {
  // Positions past `count` are ignored, and when a position is given twice the later text wins.
  // Each line ends with a newline, so the text has exactly `count` lines.
  std::string text;
  for (size_t i = 1; i <= count; ++i) {
    std::string line = "filler " + std::to_string(i);
    for (const auto& [at, replacement] : set) {
      if (at == i) line = replacement;
    }
    text += line + "\n";
  }
  return text;
}

// Keeps the order of the results, so a test can compare the ranking itself or sort the names
// first.
std::vector<std::string> relative_names(const std::vector<FileMatch>& files, const fs::path& root) {
  std::vector<std::string> out;
  for (const FileMatch& f : files) out.push_back(f.path.lexically_relative(root).string());
  return out;
}

TEST(ExtractKeywords, BigramsFirstThenCleanedWordsCutToEight) {
  // The first query has seven words and so six bigrams, which leaves room for only two single
  // words out of the eight. "a b" and "go db" keep just their bigram, as their words are under 3
  // bytes. The last case shows lower-casing beyond ASCII; its literal is split because B and b are
  // hex digits and would otherwise be taken into the escape before them.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"How does the JWT token validation work?",
       {"How does", "does the", "the JWT", "JWT token", "token validation", "validation work?",
        "jwt", "token"}},
      {"a b", {"a b"}},
      {"go db", {"go db"}},
      {"fix_parser_bug()", {"fix_parser_bug"}},
      {"token token", {"token token", "token"}},
      {"JWT token", {"JWT token", "jwt", "token"}},
      {" \t\n ", {}},
      {"", {}},
      {"\xC3\x9C"
       "BER\xC3\x9C"
       "ber",
       {"\xC3\xBC"
        "ber\xC3\xBC"
        "ber"}},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(extract_keywords(query), expected) << query;
  }
}

TEST(FileKind, ByExactExtension) {
  // "main.RS" is no code file because case counts, ".bashrc" has no extension because its only dot
  // leads the name, and "a.b.json" is judged by what follows its last dot.
  const std::vector<std::pair<std::string, FileKind>> cases = {
      {"main.RS", FileKind::kOther},   {"Makefile", FileKind::kOther},
      {".bashrc", FileKind::kOther},   {"a.h", FileKind::kCode},
      {"src/x.tsx", FileKind::kCode},  {"notes.adoc", FileKind::kDocs},
      {"a.b.json", FileKind::kConfig}, {"conf.yml", FileKind::kConfig},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(file_kind(name), kind) << name;
  EXPECT_EQ(file_kind_label(FileKind::kOther), "file");
  EXPECT_FLOAT_EQ(file_kind_weight(FileKind::kOther), 0.8f);
}

TEST(SearchWorkspace, ScoresByDensityCoverageAndKind) {
  Tree tree;
  // 100 lines, 4 hit lines holding 2 of the 3 keywords.
  tree.put(
      "notes.md",
      numbered_lines(
          100, {{10, "Alpha one"}, {20, "x ALPHA"}, {30, "beta and alpha"}, {40, "only beta"}}));
  tree.put("other.txt", "nothing to see\n");
  SearchRequest request;
  // Expected score: 4 hit lines over the square root of 100 lines is 0.4, times 2 of 3 keywords
  // found, times 0.9 for a docs file, which gives 0.24. "Alpha" and "ALPHA" count as hits for
  // "alpha", so matching ignores case.
  request.workspace = tree.root();
  request.keywords = {"alpha", "beta", "gamma"};
  const std::vector<FileMatch> files = search_workspace(request);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NEAR(files[0].relevance, 0.4f * (2.0f / 3.0f) * 0.9f, 1e-6);
  EXPECT_EQ(files[0].kind, FileKind::kDocs);
  ASSERT_EQ(files[0].matches.size(), 4u);
  EXPECT_EQ(files[0].matches[2].line_number, 30u);
  EXPECT_EQ(files[0].matches[2].content, "beta and alpha");
  EXPECT_EQ(files[0].matches[2].context_before,
            (std::vector<std::string>{"filler 28", "filler 29"}));
  EXPECT_EQ(files[0].matches[2].context_after,
            (std::vector<std::string>{"filler 31", "filler 32"}));
  EXPECT_TRUE(files[0].lines.empty());  // not asked for
}

TEST(SearchWorkspace, KeepsTwentyMatchLinesPreferringTheRichestAndClipsContext) {
  Tree tree;
  std::vector<std::pair<size_t, std::string>> hits;
  for (size_t i = 1; i <= 30; ++i) hits.emplace_back(i, "alpha");
  hits.back().second = "alpha beta";  // line 30 holds two keywords: always kept
  tree.put("a.rs", numbered_lines(30, hits));
  SearchRequest request;
  request.workspace = tree.root();
  request.keywords = {"alpha", "beta"};
  request.context_lines = 2;
  const std::vector<FileMatch> files = search_workspace(request);
  ASSERT_EQ(files.size(), 1u);
  const std::vector<MatchLine>& m = files[0].matches;
  ASSERT_EQ(m.size(), 20u);
  EXPECT_EQ(m.front().line_number, 1u);
  EXPECT_TRUE(m.front().context_before.empty());
  EXPECT_EQ(m.front().context_after, (std::vector<std::string>{"alpha", "alpha"}));
  EXPECT_EQ(m.back().line_number, 30u);
  EXPECT_TRUE(m.back().context_after.empty());
  // The density uses the 20 kept lines, not the 30 that matched: 20 / sqrt(30) is about 3.65,
  // times full coverage, times 1.2 for code, so about 4.38.
  EXPECT_NEAR(files[0].relevance, (20.0f / std::sqrt(30.0f)) * 1.0f * 1.2f, 1e-5);
}

TEST(SearchWorkspace, HugeContextStopsAtTheFileEnds) {
  Tree tree;
  tree.put("a.txt", "one\ntwo alpha\nthree\n");
  SearchRequest request;
  request.workspace = tree.root();
  request.keywords = {"alpha"};
  // With the largest possible count, adding it to or taking it from a line number would wrap
  // around, so the window has to be cut to the file's ends without doing that sum.
  request.context_lines = UINT64_MAX;
  const std::vector<FileMatch> files = search_workspace(request);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].matches[0].context_before, std::vector<std::string>{"one"});
  EXPECT_EQ(files[0].matches[0].context_after, std::vector<std::string>{"three"});
}

TEST(SearchWorkspace, IncludeMatchesFileNamesOnly) {
  Tree tree;
  for (const char* name : {"src/a.rs", "deep/er/b.rs", "c.ts", "d.tsx", "e.py"}) {
    tree.put(name, "alpha\n");
  }
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
      {"*.rs", {"deep/er/b.rs", "src/a.rs"}},
      {"src/*.rs", {}},
      {"*.{ts,tsx}", {"c.ts", "d.tsx"}},
      {"[", {"c.ts", "d.tsx", "deep/er/b.rs", "e.py", "src/a.rs"}},
  };
  for (const auto& [include, expected] : cases) {
    SearchRequest request;
    request.workspace = tree.root();
    request.keywords = {"alpha"};
    request.include = include;
    std::vector<std::string> names = relative_names(search_workspace(request), tree.root());
    // The five files differ in kind and so in score; sorting keeps the ranking out of this check.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected) << *include;
  }
}

TEST(SearchWorkspace, PlainFilesOverOneMebibyteAreSkippedWithoutRegistry) {
  Tree tree;
  std::string text = "alpha\n";
  // Padded to exactly the limit, which is still read; "over.txt" has one byte more. "binary.txt"
  // is small and holds the keyword but is not valid UTF-8, so it is left out as well.
  text.resize(kMaxPlainFileBytes, 'x');
  tree.put("fits.txt", text);
  tree.put("over.txt", text + "x");
  tree.put("binary.txt", std::string("alpha\n\xFF\xFE", 8));
  SearchRequest request;
  request.workspace = tree.root();
  request.keywords = {"alpha"};
  EXPECT_EQ(relative_names(search_workspace(request), tree.root()),
            std::vector<std::string>{"fits.txt"});
}

TEST(SearchWorkspace, TiesComeInPathOrderAndTheLimitCuts) {
  Tree tree;
  // Same content and kind give equal scores, so only the path decides. Compared as strings, "c.rs"
  // comes before "c/d.rs", since '.' (0x2E) sorts below '/' (0x2F); comparing path components
  // would put "c/d.rs" first. The limit of 3 then cuts "c/d.rs".
  for (const char* name : {"b.rs", "a.rs", "c/d.rs", "c.rs"}) tree.put(name, "alpha\n");
  SearchRequest request;
  request.workspace = tree.root();
  request.keywords = {"alpha"};
  request.max_results = 3;
  EXPECT_EQ(relative_names(search_workspace(request), tree.root()),
            (std::vector<std::string>{"a.rs", "b.rs", "c.rs"}));
  // Here a limit of 0 means no results, unlike find_matching_files, which still finds one.
  request.max_results = 0;
  EXPECT_TRUE(search_workspace(request).empty());
  request.max_results = 10;
  request.keywords = {};
  EXPECT_TRUE(search_workspace(request).empty());
}

TEST(SearchWorkspace, HonoursIgnoreFilesAndNeverReadsOutsideTheWorkspace) {
  Tree tree;
  kelvra::testing::TempDir outside("kelvra-relevance-outside");
  std::ofstream(outside.path() / "secret.txt") << "alpha secret\n";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test starts no thread before this
  ASSERT_EQ(std::system(("git init -q " + tree.root().string()).c_str()), 0);
  tree.put(".gitignore", "ignored.txt\n");
  tree.put("ignored.txt", "alpha\n");
  tree.put(".hidden.txt", "alpha\n");
  tree.put("kept.txt", "alpha\n");
  // All three links lead to text holding the keyword, so only the place they lead to can keep a
  // file out. "in.txt" points inside the workspace and is reported under its own name next to
  // "kept.txt".
  fs::create_symlink(outside.path() / "secret.txt", tree.root() / "out.txt");
  fs::create_directory_symlink(outside.path(), tree.root() / "outdir");
  fs::create_symlink(tree.root() / "kept.txt", tree.root() / "in.txt");
  SearchRequest request;
  request.workspace = tree.root();
  request.keywords = {"alpha"};
  std::vector<std::string> names = relative_names(search_workspace(request), tree.root());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.txt", "in.txt", "kept.txt"}));

  // The name search must leave out the same files, although it matches names and not content:
  // "ignored.txt", "out.txt" and "outdir/secret.txt" all hold "txt".
  std::vector<std::string> found;
  for (const fs::path& p : find_matching_files(tree.root(), {"txt"}, 100, std::nullopt)) {
    found.push_back(p.lexically_relative(tree.root()).string());
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{".hidden.txt", "in.txt", "kept.txt"}));
}

// A parser that gives one fixed document for every ".spec" file.
class SpecParser : public docs::DocumentParser {
 public:
  std::string name() const override { return "spec"; }
  std::vector<std::string> supported_extensions() const override { return {"spec"}; }
  // Gives an empty text on purpose: the lines the test expects can only come from parse_document.
  platform::Result<std::string> parse(const fs::path&) const override { return std::string(); }
  platform::Result<docs::ParsedDocument> parse_document(const fs::path&) const override {
    docs::ParsedDocument doc;
    // The spaces around the title, the ones after "Hello" and the blank line in the text are there
    // to be dropped; the space before "world" is there to be kept.
    doc.title = " Spec ";
    docs::DocumentBlock block;
    block.kind = docs::DocumentBlockKind::kHeading;
    block.label = "Intro";
    block.text = "Hello  \n\n world";
    block.location = docs::DocumentBlockLocation{3, std::nullopt, std::nullopt};
    doc.blocks.push_back(block);
    return doc;
  }
  uint64_t max_file_size() const override { return 1024; }
};

TEST(SearchWorkspace, ReadsDocumentsThroughTheRegistry) {
  Tree tree;
  // The byte 0xFF makes this file invalid as plain text, and its bytes lack the keyword. It is
  // found through the text its parser returns.
  tree.put("doc.spec", "binary \xFF content");
  tree.put("plain.txt", "  world  \r\n\n \nworld\n");
  tree.put("Makefile", "world\n");  // no parser takes it
  // Starting from an empty registry makes the two parsers below the only ones, so "Makefile" has
  // none and is left out although it holds the keyword.
  auto registry = docs::DocumentParserRegistry::empty();
  registry->register_parser(std::make_shared<docs::PlainTextParser>());
  registry->register_parser(std::make_shared<SpecParser>());
  SearchRequest request;
  request.workspace = tree.root();
  request.keywords = {"world"};
  request.parsers = registry;
  request.keep_lines = true;
  std::vector<FileMatch> files = search_workspace(request);
  std::sort(files.begin(), files.end(),
            [](const FileMatch& a, const FileMatch& b) { return a.path < b.path; });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].lines, (std::vector<std::string>{"# Spec", "[loc] page=3", "[heading] Intro",
                                                      "Hello", " world"}));
  // Trailing blanks and '\r' are trimmed, lines left empty are dropped and leading blanks stay, so
  // four lines become two.
  EXPECT_EQ(files[1].lines, (std::vector<std::string>{"  world", "world"}));
}

// Hits are 1-based and must lie between 1 and `lines`, because each one indexes the line list at
// `at - 1`. The relevance of 1 keeps the file's own score out of the region's expected score.
FileMatch sampled_file(size_t lines, const std::vector<uint64_t>& hits) {
  FileMatch file;
  file.relevance = 1.0f;
  for (size_t i = 1; i <= lines; ++i) file.lines.push_back("line " + std::to_string(i));
  for (uint64_t at : hits) {
    MatchLine m;
    m.line_number = at;
    m.content = file.lines[at - 1];
    file.matches.push_back(m);
  }
  return file;
}

TEST(MonteCarloSample, TakesEveryLineNearAMatchWithItsFirstDistance) {
  const std::vector<EvidenceRegion> regions = monte_carlo_sample({sampled_file(20, {10, 14})}, 5);
  ASSERT_EQ(regions.size(), 1u);
  const std::vector<SampledLine>& lines = regions[0].sampled_lines;
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0].line_number, 1u);
  EXPECT_EQ(lines[0].distance, 9u);
  EXPECT_EQ(lines[13].distance, 4u);  // line 14 keeps its distance from line 10
  EXPECT_NEAR(lines[13].weight, std::exp(-16.0f / 18.0f), 1e-6);
  EXPECT_EQ(lines[19].distance, 6u);
  float sum = 0;
  size_t zero = 0;
  for (const SampledLine& l : lines) {
    sum += l.weight;
    zero += l.distance == 0 ? 1 : 0;
  }
  EXPECT_EQ(zero, 1u);
  EXPECT_NEAR(sum, 7.644f, 1e-3);
  EXPECT_NEAR(regions[0].score, sum / std::sqrt(20.0f), 1e-5);
}

TEST(MonteCarloSample, DenseMatchesNarrowTheWindowAndTheBestComeFirst) {
  std::vector<uint64_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  FileMatch dense = sampled_file(80, ten);
  FileMatch empty = sampled_file(40, {});
  FileMatch sparse = sampled_file(40, {20});
  sparse.relevance = 0.1f;
  // The sparse file is passed first but must come second, and the file without matches yields no
  // region.
  const std::vector<EvidenceRegion> regions = monte_carlo_sample({sparse, empty, dense}, 5);
  ASSERT_EQ(regions.size(), 2u);
  // sigma = max(5 - 20 * 10 / 80, 2) = 2.5 for the dense file: r = 7, lines 1 to 17.
  EXPECT_EQ(regions[0].sampled_lines.size(), 17u);
  EXPECT_EQ(regions[1].file.relevance, 0.1f);
  EXPECT_EQ(monte_carlo_sample({sparse, dense}, 1).size(), 1u);
}

TEST(FindMatchingFiles, StopsAtTheLimitButAlwaysFindsOne) {
  Tree tree;
  for (const char* name : {"one_token.rs", "two_token.rs", "three_token.rs", "other.rs"}) {
    // The files are empty, so only their names can match.
    tree.put(name, "");
  }
  EXPECT_EQ(find_matching_files(tree.root(), {"TOKEN"}, 0, std::nullopt).size(), 1u);
  EXPECT_EQ(find_matching_files(tree.root(), {"TOKEN"}, 2, std::nullopt).size(), 2u);
  EXPECT_EQ(find_matching_files(tree.root(), {"token"}, 10, std::nullopt).size(), 3u);
  EXPECT_EQ(find_matching_files(tree.root(), {"token"}, 10, std::string("one*")).size(), 1u);
  // Without keywords not even the "at least one" rule applies.
  EXPECT_TRUE(find_matching_files(tree.root(), {}, 10, std::nullopt).empty());
}

}  // namespace
}  // namespace kelvra::core::tools::agentic
