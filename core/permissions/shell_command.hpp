// A shell-like reading of a bash command line, for deciding what the line would run: the simple
// commands it holds (also those inside "$(...)", backticks, "<(...)" and subshells) and their words
// after the shell's quote and backslash removal, with the program found behind leading
// assignments, reserved words and the command/env/exec/builtin wrappers.
//
// The line is outside input (the model writes it). It is read in one pass with an explicit stack,
// so time and memory stay linear in its length however deeply it nests; nesting deeper than
// kMaxNesting stops the reading and marks it not confident.
//
// This is not a shell: nothing is expanded (variables, globs, aliases, functions). Where what runs
// cannot be known without running the line (an unbalanced quote, a here-document, a program named
// by an expansion or a glob, eval, a shell given a command string with -c, ...), `confident` is
// false and the commands found are only a best effort.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::core::permissions::shell {

inline constexpr size_t kMaxNesting = 256;

struct Word {
  std::string text;         // after quote, backslash and $'...' removal
  bool quoted = false;      // a quote or backslash took part, so never a reserved word
  bool expands = false;     // holds $name, ${...}, $(...), `...` or <(...): known only when run
  bool globs = false;       // holds an unquoted *, ?, [, { or a leading ~
  bool assignment = false;  // NAME=value, NAME+=value or NAME[...]=value with the name unquoted
};

struct SimpleCommand {
  // Every word as the shell would pass it; redirection operators and their targets left out.
  std::vector<Word> words;
  // The program's word: the first one after leading assignments, reserved words ("!", "{",
  // "then", "do", "time" ...) and the wrappers command, env, exec and builtin with their options.
  // words.size() when the command only assigns.
  size_t program = 0;
};

struct CommandLine {
  std::vector<SimpleCommand> commands;  // in no particular order; empty commands left out
  // Anything beyond one plain command: ";", "&", "|", newlines, "(", ")", redirections,
  // substitutions of any kind.
  bool compound = false;
  bool confident = true;
};

CommandLine parse_command_line(std::string_view line);

// Every word-like run of the line with quotes and backslashes dropped, cut at white space and at
// the characters that separate or expand in a shell (";&|()<>`$={},"): the "every word" reading
// for a line that does not parse with confidence.
std::vector<std::string> loose_words(std::string_view line);

// The last component of a program path ("/bin/rm" and "ls/../rm/" give "rm").
std::string_view last_path_component(std::string_view program);

}  // namespace kelvra::core::permissions::shell
