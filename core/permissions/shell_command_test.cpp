#include "core/permissions/shell_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvra::core::permissions::shell {
namespace {

// Each command as its words joined by one space, the program's word marked with a leading "^";
// sorted, so the table does not depend on the order nested commands are found in.
std::vector<std::string> render(const CommandLine& line) {
  std::vector<std::string> out;
  for (const auto& cmd : line.commands) {
    std::string text;
    for (size_t i = 0; i < cmd.words.size(); ++i) {
      if (i > 0) text += ' ';
      if (i == cmd.program) text += '^';
      text += cmd.words[i].text;
    }
    out.push_back(text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ShellCommand, ReadsWhatTheShellWouldRun) {
  struct Case {
    const char* line;
    std::vector<std::string> commands;
    bool compound;
  };
  const Case cases[] = {
      {"rm -rf x", {"^rm -rf x"}, false},
      {" \t rm  x ", {"^rm x"}, false},
      {"\\rm x", {"^rm x"}, false},
      {"'rm' x", {"^rm x"}, false},
      {"r\"\"m x", {"^rm x"}, false},
      {"\"r\"'m' 'a b'", {"^rm a b"}, false},
      {"/bin/rm x", {"^/bin/rm x"}, false},
      {"r\\\nm x", {"^rm x"}, false},  // a line continuation joins the word
      {"$'\\x72\\u006d' x", {"^rm x"}, false},
      {"echo $'a\\'b\\tc\\101\\cA\\q'", {"^echo a'b\tcA\x01\\q"}, false},
      {"command rm x", {"command ^rm x"}, false},
      {"command -p -- rm x", {"command -p -- ^rm x"}, false},
      {"builtin cd /", {"builtin ^cd /"}, false},
      {"env rm x", {"env ^rm x"}, false},
      {"env -i -u HOME A=1 -- rm x", {"env -i -u HOME A=1 -- ^rm x"}, false},
      {"/usr/bin/env A=1 rm x", {"/usr/bin/env A=1 ^rm x"}, false},
      {"exec -a name -cl rm x", {"exec -a name -cl ^rm x"}, false},
      {"X=1 Y+=2 a[1]=3 rm x", {"X=1 Y+=2 a[1]=3 ^rm x"}, false},
      {"\"X\"=1 rm", {"^X=1 rm"}, false},  // a quoted name is no assignment: the program is X=1
      {"X=1", {"X=1"}, false},             // assignments only: no program
      {"time -p ! rm x", {"time -p ! ^rm x"}, false},
      {"'time' rm", {"^time rm"}, false},
      {"true; rm x", {"^rm x", "^true"}, true},
      {"true && rm x || rm y", {"^rm x", "^rm y", "^true"}, true},
      {"true | rm x |& rm y", {"^rm x", "^rm y", "^true"}, true},
      {"true & rm x", {"^rm x", "^true"}, true},
      {"true\nrm x", {"^rm x", "^true"}, true},
      {"(rm x)", {"^rm x"}, true},
      {"{ rm x; }", {"{ ^rm x", "}"}, true},
      {"if true; then rm x; fi", {"fi", "if ^true", "then ^rm x"}, true},
      {"f() { rm x; }", {"^f", "{ ^rm x", "}"}, true},
      // A substitution stands in its word as nothing: its value is known only when run.
      {"echo $(rm x)", {"^echo ", "^rm x"}, true},
      {"echo \"a $(rm x) b\"", {"^echo a  b", "^rm x"}, true},
      {"echo `rm x`", {"^echo ", "^rm x"}, true},
      {"x=$(rm y) ls", {"^rm y", "x= ^ls"}, true},
      {"cat <(rm x) >(rm y)", {"^cat  ", "^rm x", "^rm y"}, true},
      {"echo $(echo $(rm x))", {"^echo ", "^echo ", "^rm x"}, true},
      {"echo ${X:-$(rm x)}", {"^echo ${X:-}", "^rm x"}, true},
      {"ls 2>/dev/null >>out <in", {"^ls"}, true},
      {">out rm x", {"^rm x"}, true},
      {"ls 2>&1 &>all {fd}>x", {"^ls"}, true},
      {"cat <<< 'rm x'", {"^cat"}, true},
      {"ls # ; rm x", {"^ls"}, false},
      {"echo a#b", {"^echo a#b"}, false},
      {"echo '$(rm x)' \\$(rm)", {"^echo $(rm x) $", "^rm"}, true},
      {"", {}, false},
      {"   ", {}, false},
  };
  for (const auto& c : cases) {
    const CommandLine line = parse_command_line(c.line);
    EXPECT_TRUE(line.confident) << c.line;
    EXPECT_EQ(render(line), c.commands) << c.line;
    EXPECT_EQ(line.compound, c.compound) << c.line;
  }
}

TEST(ShellCommand, NotConfidentWhereWhatRunsIsUnknown) {
  const char* lines[] = {
      "rm 'x",  // unbalanced quotes
      "rm \"x",
      "echo $(rm x",  // unclosed substitution
      "echo `rm x",
      "echo ${x",
      "rm x)",
      "rm x \\",               // a trailing backslash
      "cat <<EOF\nrm x\nEOF",  // a here-document
      "cat <<-EOF\nrm x\nEOF",
      "eval rm x",
      "/usr/bin/eval 'rm x'",
      "bash -c 'rm x'",
      "sh -ec 'rm x'",
      "env -S 'rm x'",
      "env --split-string='rm x'",
      "env $OPTS rm x",
      "command $X rm",
      "$CMD x",  // a program named by an expansion
      "\"$CMD\" x",
      "$(echo rm) x",
      "r* x",  // ... or by a glob
      "{rm,x}",
      "~/bin/rm x",
      "ls >",  // a redirection without its target
      "echo `a \\`b\\` c`",
  };
  for (const char* l : lines) EXPECT_FALSE(parse_command_line(l).confident) << l;
}

TEST(ShellCommand, DeepNestingStopsBoundedAndUnsure) {
  for (const char* opener : {"$(", "\"$(", "`$(", "<(", "${", "(", "\"${"}) {
    std::string line;
    for (int i = 0; i < 100000; ++i) line += opener;
    line += "rm x";
    const CommandLine parsed = parse_command_line(line);
    if (std::string_view(opener) == "(") {
      // Plain subshells are only counted, so they nest without bound; left open, they make the
      // reading unsure.
      EXPECT_FALSE(parsed.confident);
      EXPECT_EQ(render(parsed), std::vector<std::string>{"^rm x"});
    } else {
      EXPECT_FALSE(parsed.confident) << opener;
    }
  }
  // Nesting within the limit reads to the end.
  std::string line = "rm x";
  for (int i = 0; i < 50; ++i) line = "echo $(" + line + ")";
  const CommandLine parsed = parse_command_line(line);
  EXPECT_TRUE(parsed.confident);
  EXPECT_EQ(parsed.commands.size(), 51u);
}

TEST(ShellCommand, LooseWordsAndLastComponent) {
  EXPECT_EQ(loose_words("eval \"r\"m 'x;y' $(a)`b`{c,d} e=f\\ g"),
            (std::vector<std::string>{"eval", "rm", "x", "y", "a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_TRUE(loose_words(" ;|&").empty());
  struct Case {
    const char* program;
    const char* last;
  };
  const Case cases[] = {{"rm", "rm"},    {"/bin/rm", "rm"}, {"ls/../../usr/bin/touch", "touch"},
                        {"./rm/", "rm"}, {"/", "/"},        {"", ""},
                        {"a//", "a"},    {"//", "/"}};
  for (const auto& c : cases) EXPECT_EQ(last_path_component(c.program), c.last) << c.program;
}

}  // namespace
}  // namespace kelvra::core::permissions::shell
