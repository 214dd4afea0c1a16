// kelvra_code_pdftext: reads a PDF on its standard input and writes the text of its pages, in
// reading order, to its standard output.
//
// The PDF library's calls cannot be stopped once begun, and a hostile page keeps one busy for as
// long as it likes; the engine runs the reader as a child process of its own, which ends (killed
// with its group) when the call that reads the document ends, at its deadline or its cancel.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/docs/internal/readers.hpp"

int main() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
  const std::string text = kelvra::core::docs::internal::pdf_document_text(bytes);
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, text.data() + at, text.size() - at);
    if (put < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    at += static_cast<size_t>(put);
  }
  return 0;
}
