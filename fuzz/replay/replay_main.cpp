// The main() of a fuzz target in the normal (and the sanitized) build, where libFuzzer is not
// linked: it replays inputs through the target's entry point, as an ordinary test. An input that
// once crashed a parser is kept in its corpus, and a new over-read on any of them fails here.
//
//   <target> <file or folder>...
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
#include <vector>

// The target's entry point, in the file it is linked with.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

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
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file or folder>...\n", argv[0]);
    return 2;
  }
  size_t ran = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::filesystem::path& input : inputs_of(argv[i])) {
      std::ifstream in(input, std::ios::binary);
      // The bytes in a buffer of their own size, so that a read past the end is an over-read.
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
      std::vector<uint8_t> data(bytes.begin(), bytes.end());
      std::printf("%s (%zu bytes)\n", input.c_str(), data.size());
      std::fflush(stdout);
      LLVMFuzzerTestOneInput(data.data(), data.size());
      ++ran;
    }
  }
  if (ran == 0) {
    std::fprintf(stderr, "%s: no input found\n", argv[0]);
    return 2;
  }
  std::printf("%zu inputs ran through %s\n", ran, argv[0]);
  return 0;
}
