// The generated source tree the search benchmarks share: 20,000 Rust-like files of about 10 KB
// (200 MB) in 200 package folders of a git repository, with a few marker phrases sprinkled in
// ("ERR_TIMEOUT_EXCEEDED", "foo_handler", "bar_manager", "Deadline Reached", "DEADLINE reached")
// and ignored content ("*.log", "target/") that every search must skip.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>

namespace kelvra::bench {

inline constexpr int kDirs = 200;
inline constexpr int kFilesPerDir = 100;
inline constexpr std::size_t kFileBytes = 10 * 1024;

// Made on first use under the temporary directory as "<prefix><pid>"; the same every run.
inline const std::filesystem::path& source_tree(const std::string& prefix) {
  namespace fs = std::filesystem;
  static const fs::path root = [&] {
    fs::path r = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
    fs::create_directories(r);
    if (std::system(("git init -q " + r.string()).c_str()) != 0)
      std::fprintf(stderr, "git init failed\n");
    std::ofstream(r / ".gitignore") << "*.log\ntarget/\n";
    const char* words[] = {"alpha",  "beta",   "gamma",  "delta",  "queue",   "handler", "manager",
                           "buffer", "stream", "parse",  "render", "session", "token",   "cache",
                           "index",  "value",  "result", "error",  "config",  "worker"};
    std::mt19937 rng(7);
    auto word = [&] { return std::string(words[rng() % std::size(words)]); };
    for (int d = 0; d < kDirs; ++d) {
      const fs::path dir = r / ("mod" + std::to_string(d / 20)) / ("pkg" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string text;
        text.reserve(kFileBytes + 200);
        while (text.size() < kFileBytes) {
          const unsigned roll = rng() % 12000;
          std::string line = "    let " + word() + "_" + word() + " = " + word() + "::" + word() +
                             "(" + word() + ", " + std::to_string(rng() % 1000) + ");";
          if (roll == 0) line += " // ERR_TIMEOUT_EXCEEDED";
          if (roll == 1) line += " foo_handler(x);";
          if (roll == 2) line += " bar_manager.flush();";
          if (roll == 3) line += " // Deadline Reached";
          if (roll == 4) line += " // DEADLINE reached";
          text += line + "\n";
        }
        std::ofstream(dir / ("file" + std::to_string(f) + ".rs")) << text;
      }
      // Ignored content every search must skip.
      std::ofstream(dir / "trace.log") << "ERR_TIMEOUT_EXCEEDED foo_handler deadline reached\n";
    }
    fs::create_directories(r / "target");
    std::ofstream(r / "target" / "out.rs") << "ERR_TIMEOUT_EXCEEDED foo_handler deadline reached\n";
    return r;
  }();
  return root;
}

// Removes the tree and the files beside it named "<tree name><suffix>" for each suffix.
inline void remove_source_tree(const std::filesystem::path& root,
                               std::initializer_list<const char*> suffixes = {}) {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  for (const char* suffix : suffixes) {
    std::filesystem::remove(root.parent_path() / (root.filename().string() + suffix), ec);
  }
}

}  // namespace kelvra::bench
