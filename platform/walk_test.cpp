#include "platform/walk.hpp"
#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/glob.hpp"
#include "platform/ignore.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;

using ::kelvra::testing::TempDir;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs git in `dir` with no user or system configuration, so that only the files a test writes
// take part.
ProcessOutput git(const fs::path& dir, std::vector<std::string> args,
                  std::optional<std::string> stdin_data = std::nullopt) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.cwd = dir.string();
  spec.env["HOME"] = dir.string();
  spec.env["XDG_CONFIG_HOME"] = std::nullopt;
  spec.env["GIT_CONFIG_NOSYSTEM"] = "1";
  spec.stdin_data = std::move(stdin_data);
  auto out = run_process_collect(spec);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : ProcessOutput{};
}

std::set<std::string> walk_files(const fs::path& root, WalkOptions options) {
  std::mutex mu;
  std::set<std::string> files;
  walk(root, options, [&](const WalkEntry& e) {
    if (e.kind == EntryKind::kFile) {
      std::lock_guard<std::mutex> lock(mu);
      files.insert(e.relative);
    }
    return WalkAction::kContinue;
  });
  return files;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// Lines an ignore file may hold: names, anchored paths, directory-only patterns, negations,
// "**" in each position, classes, escapes and trailing blanks.
const char* const kPatternPool[] = {
    "*.log",  "!keep.log", "/build", "build/", "tmp/",       "**/cache", "docs/*.txt",
    "a/**/z", "gen/**",    "[ab].c", "?x.md",  "\\#hash",    "*.o  ",    "!src/*.o",
    "# note", "",          "x/",     "!x/",    "deep/*/*.h", "*.h",      "!inc.h",
    "/*.md",  "sub/",      "!sub/",  "*~",     ".env",       "!.env",    "a/b",
};
const char* const kDirPool[] = {"a", "b",    "build", "docs",  "tmp", "src",    "gen",
                                "x", "deep", "sub",   "cache", "z",   ".hidden"};
const char* const kFilePool[] = {"a.log", "keep.log", "a.c",       "b.c", "c.c",    "1x.md",
                                 "ab.md", "#hash",    "notes.txt", "m.o", "README", "x.h",
                                 "inc.h", "f~",       ".env",      "b",   "z"};

// Folders (at most `depth` below `root`) and files of names from the pools, made at random;
// the folders, `root` first.
std::vector<fs::path> random_tree(const fs::path& root, std::mt19937& rng,
                                  std::span<const char* const> dir_names,
                                  std::span<const char* const> file_names, int folders, int files,
                                  int depth) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<fs::path> dirs{root};
  for (int i = 0; i < folders; ++i) {
    fs::path parent = dirs[pick(dirs.size())];
    if (std::distance(root.begin(), root.end()) + depth <
        std::distance(parent.begin(), parent.end())) {
      continue;
    }
    fs::path d = parent / dir_names[pick(dir_names.size())];
    fs::create_directories(d);
    dirs.push_back(d);
  }
  for (int i = 0; i < files; ++i) {
    fs::path f = dirs[pick(dirs.size())] / file_names[pick(file_names.size())];
    if (!fs::is_directory(f)) write(f, "x");
  }
  return dirs;
}

// A tree of about a hundred files with ignore files at several levels, in a git repository,
// built from `seed`.
void generate_tree(const fs::path& root, unsigned seed, fs::path* global_file) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<fs::path> dirs = random_tree(root, rng, kDirPool, kFilePool, 30, 100, 5);
  auto rules = [&] {
    std::string text;
    size_t n = 2 + pick(5);
    for (size_t i = 0; i < n; ++i) {
      text.append(kPatternPool[pick(std::size(kPatternPool))]).append("\n");
    }
    return text;
  };
  for (int i = 0; i < 5; ++i) {
    fs::path d = dirs[pick(dirs.size())];
    std::ofstream(d / ".gitignore", std::ios::app) << rules();
  }
  git(root, {"init", "-q"});
  write(root / ".git" / "info" / "exclude", rules());
  *global_file = root / ".git" / "global-excludes";
  write(*global_file, rules());
}

// The oracle: every file git does not ignore, judging each file and each of its directories with
// `git check-ignore` (a file below an ignored directory is ignored, as git never looks inside).
std::set<std::string> git_visible_files(const fs::path& root, const fs::path& global_file) {
  std::set<std::string> files, dirs;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    (it->is_directory() ? dirs : files).insert(rel);
  }
  std::string input;
  for (const auto& f : files) input.append(f).append("\n");
  for (const auto& d : dirs) input.append(d).append("\n");
  ProcessOutput out = git(
      root, {"-c", "core.excludesFile=" + global_file.string(), "check-ignore", "--stdin"}, input);
  std::set<std::string> ignored = lines_of(out.stdout_text);
  std::set<std::string> visible;
  for (const auto& f : files) {
    bool hidden = ignored.count(f) > 0;
    for (fs::path p = fs::path(f).parent_path(); !hidden && !p.empty(); p = p.parent_path()) {
      hidden = ignored.count(p.string()) > 0;
    }
    if (!hidden) visible.insert(f);
  }
  return visible;
}

// The walk finds what git leaves visible (two oracles: check-ignore on every path, and git's own
// listing); `visible` and `ignored` add up how the rules cut.
void expect_walk_as_git(const fs::path& root, const fs::path& global, const std::string& trace,
                        size_t& visible, size_t& ignored) {
  std::set<std::string> expected = git_visible_files(root, global);
  WalkOptions options;
  options.skip_git_dir = true;
  options.global_excludes_file = global;
  std::set<std::string> got = walk_files(root, options);
  ProcessOutput listed = git(root, {"-c", "core.excludesFile=" + global.string(), "ls-files",
                                    "--others", "--exclude-standard"});
  ASSERT_EQ(lines_of(listed.stdout_text), expected) << trace;
  ASSERT_EQ(got, expected) << trace;
  WalkOptions everything = WalkOptions::no_ignore();
  everything.skip_git_dir = true;
  const size_t all = walk_files(root, everything).size();
  visible += got.size();
  ignored += all - got.size();
}

// Twenty-four generated trees in four cases of six, each case a test of its own: every tree
// costs three runs of git.
class GeneratedTrees : public ::testing::TestWithParam<unsigned> {};

TEST_P(GeneratedTrees, AgreeWithGitCheckIgnore) {
  constexpr unsigned kSeedsPerCase = 6;
  size_t visible = 0, ignored = 0;
  const unsigned first = GetParam() * kSeedsPerCase + 1;
  for (unsigned seed = first; seed < first + kSeedsPerCase; ++seed) {
    TempDir tmp;
    fs::path global;
    generate_tree(tmp.path(), seed, &global);
    ASSERT_NO_FATAL_FAILURE(
        expect_walk_as_git(tmp.path(), global, fmt::format("seed {}", seed), visible, ignored));
  }
  // The generated rules must cut both ways for the comparison to mean something.
  EXPECT_GT(visible, 125u);
  EXPECT_GT(ignored, 75u);
  std::printf("visible %zu, ignored %zu\n", visible, ignored);
}

INSTANTIATE_TEST_SUITE_P(Walk, GeneratedTrees, ::testing::Range(0u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return "Seeds" + std::to_string(info.param * 6 + 1) + "To" +
                                  std::to_string(info.param * 6 + 6);
                         });

// Patterns of the forms the rules index (a name, "*" and an ending, a folder's names and a last
// component of either form, "**/" runs before a name) among forms they do not, generated: the
// indexed rules must decide as git decides, each in its place in the file's order.
std::string generated_pattern(std::mt19937& rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* const folders[] = {"a", "b", "build", "deep", "a/b", "deep/x", "sub"};
  const char* const names[] = {"a", "b", "z", "x.h", "m.o", "f.bin", "a.log", "build", "x"};
  const char* const endings[] = {".log", ".o", ".bin", ".h", "b", "g"};
  const char* const others[] = {"[ab].log", "?.o",        "d*/x.h", "a/**/z", "*/m.o",
                                "x*",       "deep/*/*.h", "b/**",   "**/b/**"};
  std::string p;
  switch (pick(9)) {
    case 0:
      p = names[pick(std::size(names))];
      break;
    case 1:
      p = std::string("*") + endings[pick(std::size(endings))];
      break;
    case 2:
      p = std::string(folders[pick(std::size(folders))]) + "/" + names[pick(std::size(names))];
      break;
    case 3:
      p = std::string(folders[pick(std::size(folders))]) + "/*" + endings[pick(std::size(endings))];
      break;
    case 4:
      p = std::string("/") + names[pick(std::size(names))];
      break;
    case 5: {
      const size_t runs = 1 + pick(4);
      for (size_t k = 0; k < runs; ++k) p += "**/";
      p += pick(3) == 0 ? std::string(folders[pick(std::size(folders))]) + "/" : "";
      p += names[pick(std::size(names))];
      break;
    }
    case 6:
      p = std::string(folders[pick(std::size(folders))]) + "/**/**/" +
          names[pick(std::size(names))];
      break;
    default:
      p = others[pick(std::size(others))];
      break;
  }
  if (pick(4) == 0) p += "/";
  if (pick(5) == 0) p = "!" + p;
  return p;
}

class GeneratedIndexedRules : public ::testing::TestWithParam<unsigned> {};

TEST_P(GeneratedIndexedRules, AgreeWithGitCheckIgnore) {
  constexpr unsigned kSeedsPerCase = 6;
  size_t visible = 0, ignored = 0;
  const unsigned first = GetParam() * kSeedsPerCase + 1;
  for (unsigned seed = first; seed < first + kSeedsPerCase; ++seed) {
    TempDir tmp;
    std::mt19937 rng(seed * 7919);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const char* const dirs[] = {"a", "b", "build", "deep", "x", "sub", "z"};
    const char* const files[] = {"a", "b", "z", "x.h", "m.o", "f.bin", "a.log", "n.txt", "xb"};
    const std::vector<fs::path> made = random_tree(tmp.path(), rng, dirs, files, 25, 120, 4);
    for (int i = 0; i < 3; ++i) {
      std::string text;
      for (size_t n = 4 + pick(12); n > 0; --n) text += generated_pattern(rng) + "\n";
      std::ofstream(made[i == 0 ? 0 : pick(made.size())] / ".gitignore", std::ios::app) << text;
    }
    git(tmp.path(), {"init", "-q"});
    const fs::path global = tmp.path() / ".git" / "no-global-excludes";
    write(global, "");
    std::ifstream rules(tmp.path() / ".gitignore");
    std::stringstream text;
    text << rules.rdbuf();
    ASSERT_NO_FATAL_FAILURE(expect_walk_as_git(
        tmp.path(), global, fmt::format("seed {}, the top rules:\n{}", seed, text.str()), visible,
        ignored));
  }
  EXPECT_GT(visible, 60u);
  EXPECT_GT(ignored, 100u);
  std::printf("visible %zu, ignored %zu\n", visible, ignored);
}

INSTANTIATE_TEST_SUITE_P(Walk, GeneratedIndexedRules, ::testing::Range(0u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return "Seeds" + std::to_string(info.param * 6 + 1) + "To" +
                                  std::to_string(info.param * 6 + 6);
                         });

// Many rules of the indexed forms cost a match what a few do: 20,000 folder-and-ending rules,
// and the last rule (a name after "**/" runs) still decides.
TEST(IgnoreRules, MatchInTimeThatDoesNotGrowWithIndexedRules) {
  std::string many;
  for (int i = 0; i < 19'999; ++i) {
    many += i % 2 == 0 ? fmt::format("nomatch{}/*.bin\n", i) : fmt::format("*.ext{}\n", i);
  }
  std::string deep;
  for (int k = 0; k < 200; ++k) deep += "**/";
  many += deep + "found\n";
  IgnoreRules rules = IgnoreRules::parse(many);
  const std::vector<std::string_view> hit = {"src", "deep", "found"};
  const std::vector<std::string_view> miss = {"src", "nomatch2", "x", "a.bin"};
  const std::vector<std::string_view> folder = {"nomatch4", "a.bin"};
  EXPECT_EQ(rules.match(hit, false), IgnoreMatch::kIgnore);
  EXPECT_EQ(rules.match(miss, false), IgnoreMatch::kNone);
  EXPECT_EQ(rules.match(folder, false), IgnoreMatch::kIgnore);
  const auto started = std::chrono::steady_clock::now();
  size_t ignored = 0;
  for (int i = 0; i < 100'000; ++i) {
    ignored += rules.match(i % 2 == 0 ? hit : miss, false) == IgnoreMatch::kIgnore;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(ignored, 50'000u);
  // A scan of the rules would take minutes for these; the index, microseconds a match.
  EXPECT_LT(seconds, 5.0);
  std::printf("[ measured ] 100000 matches over 20000 rules: %.3f s\n", seconds);
}

// A file past the bound of lines or bytes is cut there, and a warning names it; a link or
// anything but a regular file put where an ignore file goes is left out with a warning.
TEST(IgnoreRules, CutsAFilePastItsBoundsAndLeavesOutLinksAndOtherKinds) {
  std::string lines;
  for (size_t i = 0; i < kMaxIgnoreFileLines; ++i) lines += fmt::format("x{}\n", i);
  bool cut = true;
  IgnoreRules::parse(lines, &cut);
  EXPECT_FALSE(cut);
  lines += "last\n";
  IgnoreRules over = IgnoreRules::parse(lines, &cut);
  EXPECT_TRUE(cut);
  const std::vector<std::string_view> last = {"last"}, first = {"x0"};
  EXPECT_EQ(over.match(last, false), IgnoreMatch::kNone);
  EXPECT_EQ(over.match(first, false), IgnoreMatch::kIgnore);
  std::string bytes(kMaxIgnoreFileBytes, 'y');
  bytes += "\nlong\n";
  IgnoreRules::parse("short\n" + bytes, &cut);
  EXPECT_TRUE(cut);

  TempDir tmp;
  write(tmp.path() / "top" / "a.txt", "x");
  write(tmp.path() / "top" / "b.txt", "x");
  write(tmp.path() / "secret.txt", "*.txt\n");
  write(tmp.path() / "big" / "c.txt", "x");
  write(tmp.path() / "big" / "d.log", "x");
  write(tmp.path() / "big" / ".gitignore", lines);
  write(tmp.path() / "fifo" / "e.txt", "x");
  git(tmp.path(), {"init", "-q"});
  fs::create_symlink(tmp.path() / "secret.txt", tmp.path() / "top" / ".gitignore");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo" / ".ignore").c_str(), 0600), 0);
  LogCapture logs(Level::kWarn);
  WalkOptions options;
  options.skip_git_dir = true;
  options.global_excludes_file = tmp.path() / ".git" / "none";
  std::set<std::string> files = walk_files(tmp.path(), options);
  EXPECT_EQ(files.count("top/a.txt"), 1u) << "a link's rules are not read";
  EXPECT_EQ(files.count("fifo/e.txt"), 1u);
  EXPECT_EQ(files.count("big/d.log"), 1u);
  std::string said;
  for (const LogRecord& r : logs.records()) said += r.message + "\n";
  EXPECT_NE(said.find("Ignore file " + (tmp.path() / "top" / ".gitignore").string() +
                      " is a symbolic link; it was left out"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("Ignore file " + (tmp.path() / "fifo" / ".ignore").string() +
                      " is not a regular file; it was left out"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("Ignore file " + (tmp.path() / "big" / ".gitignore").string() +
                      " is past the limit of 20000 lines or 1048576 bytes"),
            std::string::npos)
      << said;
}

// An ignore file its owner refuses is as if absent: over generated trees of ".ignore" and
// ".gitignore" files, refusing a random part of them walks as the same tree with that part
// deleted, and the owner is asked about each one the walk reads, with the folder it lies in.
TEST(Walk, RefusedIgnoreFilesAreAsIfAbsent) {
  std::mt19937 rng(20261218);
  const std::vector<std::string> names = {"a.txt", "b.log", "c", "d.txt"};
  int changed = 0;  // walks the refusals changed, so that the table shows something
  for (int round = 0; round < 30; ++round) {
    TempDir tmp;
    const fs::path root = tmp.path() / "tree";
    fs::create_directories(root / ".git");
    std::vector<fs::path> folders = {root, root / "p", root / "p" / "q", root / "r"};
    std::vector<fs::path> ignore_files;
    for (const fs::path& folder : folders) {
      for (const std::string& n : names) write(folder / n, "x");
      for (const char* kind : {".ignore", ".gitignore"}) {
        if (rng() % 2 == 0) continue;
        std::string rules;
        for (const std::string& n : names) {
          if (rng() % 3 == 0) rules += (rng() % 4 == 0 ? "!" : "") + n + "\n";
        }
        if (rng() % 4 == 0) rules += "q/\n";
        write(folder / kind, rules);
        ignore_files.push_back(folder / kind);
      }
    }
    const std::string trace = fmt::format("round {}", round);
    for (const fs::path& start : {root, root / "p"}) {
      std::set<fs::path> refused;
      for (const fs::path& f : ignore_files) {
        if (rng() % 2 == 0) refused.insert(f);
      }
      std::mutex mu;
      std::set<fs::path> asked;
      WalkOptions options;
      options.skip_git_dir = true;
      options.global_excludes_file = tmp.path() / "none";
      options.may_read_ignore_file = [&](const fs::path& file, int dir, const std::string& name) {
        struct stat by_dir {
        }, by_path{};
        if (dir >= 0) {
          EXPECT_EQ(::fstatat(dir, name.c_str(), &by_dir, AT_SYMLINK_NOFOLLOW), 0) << trace;
          EXPECT_EQ(::lstat(file.c_str(), &by_path), 0) << trace;
          EXPECT_EQ(by_dir.st_ino, by_path.st_ino) << trace << " " << file;
        }
        EXPECT_EQ(file.filename().native(), name) << trace;
        std::lock_guard<std::mutex> lock(mu);
        asked.insert(file);
        return refused.count(file) == 0;
      };
      const std::set<std::string> got = walk_files(start, options);
      // Those at or above the start are always asked about; those below it when their folder
      // is entered; no other.
      for (const fs::path& f : ignore_files) {
        const fs::path below = f.parent_path().lexically_relative(start);
        const fs::path above = start.lexically_relative(f.parent_path());
        const bool is_below = !below.empty() && *below.begin() != "..";
        const bool is_above = !above.empty() && *above.begin() != "..";
        if (is_above) {
          EXPECT_EQ(asked.count(f), 1u) << trace << " " << f;
        } else if (!is_below) {
          EXPECT_EQ(asked.count(f), 0u) << trace << " " << f;
        }
      }
      for (const fs::path& f : asked) {
        if (f.native().starts_with(root.native() + "/")) {
          EXPECT_NE(std::find(ignore_files.begin(), ignore_files.end(), f), ignore_files.end())
              << trace << " " << f;
        }
      }
      // The same tree with the refused files emptied (an empty one is as if absent).
      const fs::path copy = tmp.path() / "copy";
      fs::remove_all(copy);
      fs::copy(root, copy, fs::copy_options::recursive);
      for (const fs::path& f : refused) write(copy / f.lexically_relative(root), "");
      WalkOptions plain;
      plain.skip_git_dir = true;
      plain.global_excludes_file = tmp.path() / "none";
      EXPECT_EQ(got, walk_files(copy / start.lexically_relative(root), plain)) << trace;
      if (got != walk_files(start, plain)) ++changed;
    }
  }
  EXPECT_GT(changed, 10);
}

TEST(Walk, StartsBelowTheTopOfARepositoryWithTheRulesAbove) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q"});
  write(tmp.path() / ".gitignore", "*.log\nsub/skip/\n");
  write(tmp.path() / "sub" / "a.log", "");
  write(tmp.path() / "sub" / "a.txt", "");
  write(tmp.path() / "sub" / "skip" / "b.txt", "");
  write(tmp.path() / "sub" / "keep" / "c.txt", "");
  WalkOptions options;
  options.global_excludes_file = tmp.path() / "none";
  EXPECT_EQ(walk_files(tmp.path() / "sub", options),
            (std::set<std::string>{"a.txt", "keep/c.txt"}));
}

TEST(Walk, GitRulesApplyOnlyInsideARepositoryAndDotIgnoreEverywhere) {
  TempDir tmp;
  write(tmp.path() / ".gitignore", "*.log\n");
  write(tmp.path() / ".ignore", "*.tmp\n");
  write(tmp.path() / "a.log", "");
  write(tmp.path() / "a.tmp", "");
  write(tmp.path() / "w" / "b.tmp", "");
  WalkOptions options;
  options.global_excludes_file = tmp.path() / "none";
  // No repository: ".gitignore" has no effect; ".ignore" does, also from above the root.
  EXPECT_EQ(walk_files(tmp.path(), options),
            (std::set<std::string>{".gitignore", ".ignore", "a.log"}));
  EXPECT_EQ(walk_files(tmp.path() / "w", options), std::set<std::string>{});
  options.parents = false;
  EXPECT_EQ(walk_files(tmp.path() / "w", options), std::set<std::string>{"b.tmp"});
  EXPECT_EQ(walk_files(tmp.path(), WalkOptions::no_ignore()).size(), 5u);
}

TEST(Walk, DotIgnoreOverridesGitignoreAndDeeperFilesOverrideShallower) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q"});
  write(tmp.path() / ".gitignore", "*.log\n*.dat\n");
  write(tmp.path() / ".ignore", "!keep.log\n");
  write(tmp.path() / "keep.log", "");
  write(tmp.path() / "drop.log", "");
  write(tmp.path() / "d" / ".gitignore", "!*.dat\n");
  write(tmp.path() / "d" / "x.dat", "");
  write(tmp.path() / "y.dat", "");
  WalkOptions options;
  options.skip_git_dir = true;
  options.global_excludes_file = tmp.path() / "none";
  EXPECT_EQ(
      walk_files(tmp.path(), options),
      (std::set<std::string>{".gitignore", ".ignore", "keep.log", "d/.gitignore", "d/x.dat"}));
}

TEST(Walk, ReportsHiddenEntriesAndLinksWithoutFollowingThem) {
  TempDir tmp;
  write(tmp.path() / ".github" / "ci.yml", "");
  write(tmp.path() / "real" / "f", "");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  fs::create_directory_symlink(tmp.path(), tmp.path() / "real" / "loop");
  std::mutex mu;
  std::map<std::string, EntryKind> seen;
  walk(tmp.path(), WalkOptions::no_ignore(), [&](const WalkEntry& e) {
    std::lock_guard<std::mutex> lock(mu);
    seen[e.relative] = e.kind;
    EXPECT_EQ(e.path, e.relative.empty() ? tmp.path() : tmp.path() / e.relative);
    return WalkAction::kContinue;
  });
  std::map<std::string, EntryKind> expected{
      {"", EntryKind::kDirectory},          {".github", EntryKind::kDirectory},
      {".github/ci.yml", EntryKind::kFile}, {"real", EntryKind::kDirectory},
      {"real/f", EntryKind::kFile},         {"real/loop", EntryKind::kSymlink},
      {"link", EntryKind::kSymlink}};
  EXPECT_EQ(seen, expected);
  WalkOptions no_hidden = WalkOptions::no_ignore();
  no_hidden.hidden = false;
  EXPECT_EQ(walk_files(tmp.path(), no_hidden), std::set<std::string>{"real/f"});
}

// A wide tree: 40 directories of 50 files.
void generate_wide(const fs::path& root) {
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 50; ++f) write(root / fmt::format("d{}", d) / fmt::format("f{}", f), "");
  }
}

TEST(Walk, ParallelAndSingleThreadedWalksFindTheSameAndStopEarly) {
  TempDir tmp;
  generate_wide(tmp.path());
  WalkOptions one = WalkOptions::no_ignore();
  one.threads = 1;
  WalkOptions many = WalkOptions::no_ignore();
  many.threads = 8;
  std::set<std::string> a = walk_files(tmp.path(), one);
  EXPECT_EQ(a.size(), 2000u);
  EXPECT_EQ(walk_files(tmp.path(), many), a);
  // The parallel walk really reads on several threads; a walk of one directory on one.
  auto threads_seen = [&](const fs::path& root) {
    std::mutex mu;
    std::set<std::thread::id> ids;
    walk(root, many, [&](const WalkEntry& e) {
      // Slow entries, so that one thread alone could not finish before the others start.
      if (e.kind == EntryKind::kFile) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard<std::mutex> lock(mu);
      ids.insert(std::this_thread::get_id());
      return WalkAction::kContinue;
    });
    return ids.size();
  };
  EXPECT_GT(threads_seen(tmp.path()), 1u);
  EXPECT_EQ(threads_seen(tmp.path() / "d3"), 1u);

  // Stopping: after the visitor says so, only entries already in flight in other threads can
  // still arrive, never the rest of the tree.
  std::atomic<int> visits{0};
  walk(tmp.path(), many, [&](const WalkEntry&) {
    return ++visits >= 10 ? WalkAction::kStop : WalkAction::kContinue;
  });
  EXPECT_LT(visits.load(), 10 + 8 * 51);

  // Skipping a directory keeps its entries out.
  std::atomic<int> files{0};
  walk(tmp.path(), many, [&](const WalkEntry& e) {
    if (e.kind == EntryKind::kFile) ++files;
    return e.relative == "d7" ? WalkAction::kSkip : WalkAction::kContinue;
  });
  EXPECT_EQ(files.load(), 1950);

  CancellationToken cancel;
  cancel.cancel();
  std::atomic<int> after_cancel{0};
  walk(
      tmp.path(), many,
      [&](const WalkEntry&) {
        ++after_cancel;
        return WalkAction::kContinue;
      },
      {}, cancel);
  EXPECT_LE(after_cancel.load(), 1);  // the root only
}

// A deep and uneven tree, so that directories of every depth interleave among the threads.
void generate_nested(const fs::path& root, int depth, int& n) {
  for (int i = 0; i < 4; ++i) write(root / fmt::format("f{}", n++), "");
  if (depth == 0) return;
  for (int d = 0; d < 3 + depth % 2; ++d)
    generate_nested(root / fmt::format("d{}", d), depth - 1, n);
}

TEST(Walk, PositionsGiveTheSingleThreadedOrder) {
  TempDir tmp;
  int n = 0;
  generate_nested(tmp.path(), 5, n);
  // And a directory big enough to be shared out among the threads.
  for (int i = 0; i < 1000; ++i) write(tmp.path() / "d1" / "flat" / fmt::format("f{}", i), "");
  WalkOptions one = WalkOptions::no_ignore();
  one.threads = 1;
  std::vector<std::string> expected;
  walk(tmp.path(), one, [&](const WalkEntry& e) {
    expected.push_back(e.relative);
    return WalkAction::kContinue;
  });
  WalkOptions many = WalkOptions::no_ignore();
  many.threads = 8;
  std::mutex mu;
  std::vector<std::pair<WalkPosition, std::string>> seen;
  walk(tmp.path(), many, [&](const WalkEntry& e) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(e.position, e.relative);
    return WalkAction::kContinue;
  });
  std::sort(seen.begin(), seen.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> ordered;
  for (auto& [position, relative] : seen) ordered.push_back(relative);
  EXPECT_GT(expected.size(), 1000u);
  EXPECT_EQ(ordered, expected);
}

TEST(Walk, ReportsWhatItCannotReadAndGoesOn) {
  TempDir tmp;
  write(tmp.path() / "ok" / "f", "");
  write(tmp.path() / "locked" / "g", "");
  std::vector<std::string> errors;
  auto sink = [&](const Error& e) { errors.push_back(e.display()); };
  walk(
      tmp.path() / "missing", WalkOptions::no_ignore(),
      [](const WalkEntry&) {
        ADD_FAILURE() << "nothing to visit";
        return WalkAction::kContinue;
      },
      sink);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], fmt::format("Failed to read {}: No such file or directory (os error 2)",
                                   (tmp.path() / "missing").string()));

  // A file as root is reported alone, whatever the rules say.
  write(tmp.path() / ".ignore", "*.log\n");
  write(tmp.path() / "a.log", "");
  int count = 0;
  walk(tmp.path() / "a.log", WalkOptions{}, [&](const WalkEntry& e) {
    ++count;
    EXPECT_EQ(e.kind, EntryKind::kFile);
    EXPECT_EQ(e.depth, 0u);
    return WalkAction::kContinue;
  });
  EXPECT_EQ(count, 1);

  if (::geteuid() == 0) return;  // permissions do not stop root
  errors.clear();
  fs::permissions(tmp.path() / "locked", fs::perms::none);
  std::set<std::string> files = walk_files(tmp.path(), WalkOptions::no_ignore());
  walk(
      tmp.path(), WalkOptions::no_ignore(), [](const WalkEntry&) { return WalkAction::kContinue; },
      sink);
  fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(files.count("ok/f"), 1u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Failed to read directory"), std::string::npos);
}

TEST(IgnoreRules, GlobalExcludesFileComesFromGitConfiguration) {
  TempDir tmp;
  std::string home = tmp.path().string();
  // Nothing configured: git's default place.
  EXPECT_EQ(global_git_excludes_file(home, std::nullopt),
            tmp.path() / ".config" / "git" / "ignore");
  EXPECT_EQ(global_git_excludes_file(home, "/xdg"), fs::path("/xdg/git/ignore"));
  EXPECT_EQ(global_git_excludes_file(std::nullopt, std::nullopt), std::nullopt);
  // The XDG config names one, ~/.gitconfig names another and wins.
  write(tmp.path() / ".config" / "git" / "config", "[core]\n excludesfile = /from/xdg\n");
  EXPECT_EQ(global_git_excludes_file(home, std::nullopt), fs::path("/from/xdg"));
  write(tmp.path() / ".gitconfig",
        "[user]\n name = x\n[Core]\n\texcludesFile = \"~/my-ignores\"\n");
  EXPECT_EQ(global_git_excludes_file(home, std::nullopt), tmp.path() / "my-ignores");
}

TEST(IgnoreRules, ParsesTheLinesOfAnIgnoreFile) {
  IgnoreRules rules = IgnoreRules::parse(
      "# comment\n\n*.log\n!keep.log\n\\#lit\n\\!bang\ntrail   \nesc\\ \nonly/\n/top\r\n");
  struct Case {
    const char* path;
    bool dir;
    IgnoreMatch expected;
  };
  const Case cases[] = {
      {"a/b.log", false, IgnoreMatch::kIgnore}, {"keep.log", false, IgnoreMatch::kWhitelist},
      {"#lit", false, IgnoreMatch::kIgnore},    {"!bang", false, IgnoreMatch::kIgnore},
      {"trail", false, IgnoreMatch::kIgnore},   {"esc ", false, IgnoreMatch::kIgnore},
      {"x/only", true, IgnoreMatch::kIgnore},   {"x/only", false, IgnoreMatch::kNone},
      {"top", false, IgnoreMatch::kIgnore},     {"x/top", false, IgnoreMatch::kNone},
      {"# comment", false, IgnoreMatch::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.match(split_path_components(c.path), c.dir), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace kelvra::platform
