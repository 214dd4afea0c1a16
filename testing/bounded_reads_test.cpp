// Every file the engine reads whole is read under the bound of its kind: a sparse file that states
// a terabyte (no disk, an archive can carry one) fails at once, naming the file and the bound,
// and takes no memory for what its status claims.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/config/code_config.hpp"
#include "core/skills/skill.hpp"
#include "core/store/session_store.hpp"
#include "core/subagent/agent_definition.hpp"
#include "lane/storage.hpp"
#include "memory/file_store.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;

// A file of `size` bytes that holds none on disk.
void sparse(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  { std::ofstream out(path, std::ios::binary); }
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The warnings logged, with their fields, one text each.
std::string warnings(const platform::LogCapture& logs) {
  std::string out;
  for (const platform::LogRecord& r : logs.records()) {
    if (r.level < platform::Level::kWarn) continue;
    out += r.message;
    for (const platform::LogField& f : r.fields) {
      out += ' ';
      out += f.value.to_string();
    }
    out += "\n";
  }
  return out;
}

struct Kind {
  const char* name;
  platform::FileBound bound;
  // Plants the file of `size` below `dir` and loads it; gives the file and what was said of it
  // (the error, else the warnings).
  std::function<std::pair<fs::path, std::string>(const fs::path& dir, std::uint64_t size)> load;
};

std::vector<Kind> kinds() {
  return {
      {"session file", platform::kSessionFileBound,
       [](const fs::path& dir, std::uint64_t size) {
         const fs::path file = dir / "s1.json";
         sparse(file, size);
         auto store = core::store::FileSessionStore::create(dir);
         EXPECT_TRUE(store.ok());
         auto loaded = (*store)->load("s1");
         EXPECT_FALSE(loaded.ok());
         return std::pair{file, loaded.ok() ? std::string() : loaded.error().display()};
       }},
      {"memory index", platform::kStoreFileBound,
       [](const fs::path& dir, std::uint64_t size) {
         const fs::path file = dir / "index.json";
         sparse(file, size);
         auto store = memory::FileMemoryStore::create(dir);
         EXPECT_FALSE(store.ok());
         return std::pair{file, store.ok() ? std::string() : store.error().display()};
       }},
      {"memory item", platform::kStoreFileBound,
       [](const fs::path& dir, std::uint64_t size) {
         const fs::path file = dir / "items" / "m1.json";
         sparse(file, size);
         platform::LogCapture logs;
         auto store = memory::FileMemoryStore::create(dir);
         EXPECT_TRUE(store.ok());
         if (store.ok()) {
           auto got = (*store)->retrieve("m1");
           if (!got.ok()) return std::pair{file, got.error().display()};
         }
         return std::pair{file, warnings(logs)};
       }},
      {"lane storage file", platform::kStoreFileBound,
       [](const fs::path& dir, std::uint64_t size) {
         const fs::path file = dir / "commands.json";
         sparse(file, size);
         platform::LogCapture logs;
         auto storage = lane::LocalStorage::create(dir);
         if (!storage.ok()) return std::pair{file, storage.error().message()};
         return std::pair{file, warnings(logs)};
       }},
      {"configuration file", platform::kConfigFileBound,
       [](const fs::path& dir, std::uint64_t size) {
         const fs::path file = dir / "agent.hcl";
         sparse(file, size);
         auto config = core::config::CodeConfig::from_file(file);
         EXPECT_FALSE(config.ok());
         return std::pair{file, config.ok() ? std::string() : config.error().message()};
       }},
      {"agent definition", platform::kDefinitionFileBound,
       [](const fs::path& dir, std::uint64_t size) {
         const fs::path file = dir / "big.md";
         sparse(file, size);
         std::vector<core::subagent::AgentLoadFailure> failures;
         EXPECT_TRUE(core::subagent::load_agents_from_dir(dir, &failures).empty());
         return std::pair{file, failures.empty() ? std::string() : failures[0].reason};
       }},
      {"skill", platform::kDefinitionFileBound,
       [](const fs::path& dir, std::uint64_t size) {
         const fs::path file = dir / "SKILL.md";
         sparse(file, size);
         auto skill = core::skills::Skill::from_file(file);
         EXPECT_FALSE(skill.ok());
         return std::pair{file, skill.ok() ? std::string() : skill.error().display()};
       }},
  };
}

TEST(BoundedReads, ASparseTerabyteOfEveryKindFailsAtOnceNamingTheFileAndTheBound) {
  for (const std::uint64_t size : {std::uint64_t{1} << 40, std::uint64_t{1'000'000'000}}) {
    for (const Kind& kind : kinds()) {
      SCOPED_TRACE(std::string(kind.name) + " of " + std::to_string(size) + " bytes");
      TempDir dir;
      const auto started = std::chrono::steady_clock::now();
      const auto [file, said] = kind.load(dir.path(), size);
      // At once: nothing of the file is read (a generous bound for a busy machine).
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
      EXPECT_NE(said.find(file.string()), std::string::npos) << said;
      EXPECT_NE(said.find(fmt::format("the {} {} is larger than the limit of {} bytes",
                                      kind.bound.kind, file.string(), kind.bound.max_bytes)),
                std::string::npos)
          << said;
    }
  }
}

// Below its bound a file is read as before: the bound takes nothing from what real files hold.
TEST(BoundedReads, AFileJustBelowItsBoundIsReadWhole) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  const platform::FileBound bound{"test file", 1 << 20};
  for (const std::size_t size : {std::size_t{0}, bound.max_bytes - 1, bound.max_bytes}) {
    write_text(file, std::string(size, 'x'));
    auto text = platform::read_file(file, bound);
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(text->size(), size);
  }
  write_text(file, std::string(bound.max_bytes + 1, 'x'));
  auto over = platform::read_file(file, bound);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "Failed to read " + file.string() + ": the test file " +
                                        file.string() +
                                        " is larger than the limit of 1048576 bytes");
}

}  // namespace
}  // namespace kelvra::testing
