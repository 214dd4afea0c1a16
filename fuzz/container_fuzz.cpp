// ZIP containers and their XML: the input is written to a file that each container reader opens
// (DOCX, spreadsheet, presentation, OpenDocument, EPUB), and read as markup and XML text itself.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/docs/internal/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::core::docs::internal;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_markup_string(bytes, true);
  (void)extract_xml_text(bytes);

  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() /
                ("kelvra-container-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  const std::filesystem::path file = dir / "input.zip";
  if (FILE* out = std::fopen(file.c_str(), "wb")) {
    std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
  constexpr uint64_t kLimit = 8 << 20;
  (void)parse_docx(file, kLimit);
  (void)parse_spreadsheet(file, kLimit);
  (void)parse_presentation(file, kLimit);
  (void)parse_opendocument(file, kLimit);
  (void)parse_epub(file, kLimit);
  (void)parse_xml_document(file, kLimit);
  return 0;
}
