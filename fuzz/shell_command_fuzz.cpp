// Feeds arbitrary bytes to the bash-command reader the permission rules use, and to the lexical
// path placing beside it. Besides the sanitizers' findings, it traps when what is read is larger
// than what was given (every word's text comes from the line, at most one byte per byte), when a
// command is empty or its program index lies past its words, or when a placed path loses its
// place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/permissions/internal/lexical_path.hpp"
#include "core/permissions/shell_command.hpp"

namespace {

namespace shell = kelvra::core::permissions::shell;
namespace internal = kelvra::core::permissions::internal;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const shell::CommandLine parsed = shell::parse_command_line(line);
  size_t total = 0;
  for (const auto& cmd : parsed.commands) {
    check(!cmd.words.empty());
    check(cmd.program <= cmd.words.size());
    for (const auto& w : cmd.words) total += w.text.size();
    if (cmd.program < cmd.words.size()) {
      const std::string& program = cmd.words[cmd.program].text;
      const std::string_view last = shell::last_path_component(program);
      check(last.size() <= program.size());
    }
  }
  check(total <= size);
  // Text without an operator, quote or expansion is at most one plain command.
  if (line.find_first_of(";&|()<>`$'\"\\#\n") == std::string_view::npos) {
    check(!parsed.compound && parsed.commands.size() <= 1);
  }

  size_t loose = 0;
  for (const auto& w : shell::loose_words(line)) {
    check(!w.empty());
    loose += w.size();
  }
  check(loose <= size);

  const internal::PlacedPath placed = internal::place_path(line, "/ws");
  check(placed.inside.has_value() != placed.outside);
  check(!placed.inside || placed.tails.empty());
  check(!placed.absolute || placed.absolute->starts_with('/'));
  const internal::PlacedPath unplaced = internal::place_path(line, "");
  check(!unplaced.inside || unplaced.given == *unplaced.inside || line.empty());
  return 0;
}
