// Replays the inputs of the fuzz targets' corpora through each target's own entry point, as an
// ordinary test of the normal (and the sanitized) build: an input that once crashed a parser is
// kept in its corpus, and a new over-read on any of them fails here without libFuzzer.
//
//   fuzz_replay <target> <file or folder>...
//
// Every file named, and every file in a folder named (sorted, not descending), is handed to the
// target once. Exits 0 when all ran; 2 on a usage error or when no input was found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define KELVRA_FUZZ_TARGETS(X) \
  X(config_fuzz)               \
  X(container_fuzz)            \
  X(hcl_fuzz)                  \
  X(html_fuzz)                 \
  X(mail_fuzz)                 \
  X(mcp_message_fuzz)          \
  X(planner_fuzz)              \
  X(shell_command_fuzz)        \
  X(skill_fuzz)                \
  X(tovrin_fuzz)

#define KELVRA_DECLARE(name) extern "C" int name##_entry(const uint8_t* data, size_t size);
KELVRA_FUZZ_TARGETS(KELVRA_DECLARE)
#undef KELVRA_DECLARE

namespace {

using Entry = int (*)(const uint8_t*, size_t);

struct Target {
  std::string_view name;
  Entry entry;
};

#define KELVRA_ENTRY(name) Target{#name, &name##_entry},
constexpr Target kTargets[] = {KELVRA_FUZZ_TARGETS(KELVRA_ENTRY)};
#undef KELVRA_ENTRY

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& named) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (std::filesystem::is_directory(named, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(named, ec)) {
      if (entry.is_regular_file(ec)) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
  } else if (std::filesystem::is_regular_file(named, ec)) {
    out.push_back(named);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <file or folder>...\n");
    return 2;
  }
  const std::string_view wanted = argv[1];
  const Target* target = nullptr;
  for (const Target& t : kTargets) {
    if (t.name == wanted) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "fuzz_replay: no target %s\n", argv[1]);
    return 2;
  }
  size_t ran = 0;
  for (int i = 2; i < argc; ++i) {
    for (const std::filesystem::path& input : inputs_of(argv[i])) {
      std::ifstream in(input, std::ios::binary);
      // The bytes in a buffer of their own size, so that a read past the end is an over-read.
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
      std::vector<uint8_t> data(bytes.begin(), bytes.end());
      std::printf("%s %s (%zu bytes)\n", argv[1], input.c_str(), data.size());
      std::fflush(stdout);
      target->entry(data.data(), data.size());
      ++ran;
    }
  }
  if (ran == 0) {
    std::fprintf(stderr, "fuzz_replay: no input found\n");
    return 2;
  }
  std::printf("%zu inputs ran through %s\n", ran, argv[1]);
  return 0;
}
