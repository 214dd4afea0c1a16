#include "platform/walk.hpp"
#include "testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/glob.hpp"
#include "platform/ignore.hpp"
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

// A tree of about a hundred files with ignore files at several levels, in a git repository,
// built from `seed`.
void generate_tree(const fs::path& root, unsigned seed, fs::path* global_file) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<fs::path> dirs{root};
  for (int i = 0; i < 30; ++i) {
    fs::path parent = dirs[pick(dirs.size())];
    if (std::distance(root.begin(), root.end()) + 5 < std::distance(parent.begin(), parent.end())) {
      continue;
    }
    fs::path d = parent / kDirPool[pick(std::size(kDirPool))];
    fs::create_directories(d);
    dirs.push_back(d);
  }
  for (int i = 0; i < 100; ++i) {
    fs::path f = dirs[pick(dirs.size())] / kFilePool[pick(std::size(kFilePool))];
    if (!fs::is_directory(f)) write(f, "x");
  }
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
    std::set<std::string> expected = git_visible_files(tmp.path(), global);
    WalkOptions options;
    options.skip_git_dir = true;
    options.global_excludes_file = global;
    std::set<std::string> got = walk_files(tmp.path(), options);
    // The second oracle: git's own listing of the files it does not ignore.
    ProcessOutput listed = git(tmp.path(), {"-c", "core.excludesFile=" + global.string(),
                                            "ls-files", "--others", "--exclude-standard"});
    ASSERT_EQ(lines_of(listed.stdout_text), expected) << "seed " << seed;
    ASSERT_EQ(got, expected) << "seed " << seed;
    size_t all = walk_files(tmp.path(),
                            [] {
                              WalkOptions o = WalkOptions::no_ignore();
                              o.skip_git_dir = true;
                              return o;
                            }())
                     .size();
    visible += got.size();
    ignored += all - got.size();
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
