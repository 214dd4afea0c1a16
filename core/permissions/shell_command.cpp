/*
 * Splits a shell command line into its simple commands and finds the program each one runs,
 * without running or expanding anything. A reader walks the text one character at a time, keeping
 * a stack of quoting modes and a stack of command frames. Finished words collect in the innermost
 * frame, and the end of a command moves them into the result, so commands in a substitution come
 * before the one that holds them. Doubt is recorded in one confidence flag that is only ever
 * cleared here. A cruder splitter, which ignores quoting and structure, stands beside it.
 */
#include "core/permissions/shell_command.hpp"

#include <cstdint>

#include "platform/utf8.hpp"

namespace kelvra::core::permissions::shell {

namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// NAME=..., NAME+=... or NAME[...]=... at the start of the unquoted part of a word.
bool is_assignment(std::string_view plain) {
  // `plain` is the part before any quote or expansion, so X=$(id) arrives as "X=" and counts,
  // while 'X'=1 arrives empty and does not.
  if (plain.empty() || !is_name_start(plain[0])) return false;
  size_t i = 1;
  while (i < plain.size() && is_name_char(plain[i])) ++i;
  if (i < plain.size() && plain[i] == '[') {
    const size_t close = plain.find(']', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  }
  // Accepts += as well; a "+" without "=" after it fails the last test.
  if (i < plain.size() && plain[i] == '+') ++i;
  return i < plain.size() && plain[i] == '=';
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of $'...' starting at `i` (just after the opening quote) up to the closing
// quote, as bash does. Returns the index after the closing quote, or npos when it never closes.
size_t decode_ansi_c(std::string_view s, size_t i, std::string& out) {
  // Running off the end means the quote never closed. A lone backslash as the last character is
  // copied as it is and ends there too.
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'') return i + 1;
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      ++i;
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    // The one-letter escapes and what they stand for.
    static constexpr std::string_view kLetters = "abeEfnrtv\\'\"?";
    // Parallel to kLetters: the index found there is used here, so both must keep the same order
    // and length. Both "e" and "E" give ESC.
    static constexpr std::string_view kMeanings = "\a\b\x1b\x1b\f\n\r\t\v\\'\"?";
    if (const size_t k = kLetters.find(e); k != std::string_view::npos) {
      out += kMeanings[k];
      continue;
    }
    switch (e) {
      case 'c':
        // Control characters keep the low five bits: \cA is 0x41 & 0x1F = 1.
        if (i < s.size()) out += static_cast<char>(s[i++] & 0x1F);
        break;
      case 'x':
      case 'u':
      case 'U': {
        // These are upper limits; the number ends early at the first character that is not a hex
        // digit. For $'\x72m' it reads 7 and 2, giving 7 * 16 + 2 = 114, "r", and the word becomes
        // rm.
        const size_t max_digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t value = 0;
        size_t n = 0;
        while (n < max_digits && i < s.size() && hex_value(s[i]) >= 0) {
          value = value * 16 + static_cast<uint32_t>(hex_value(s[i]));
          ++i;
          ++n;
        }
        // Without a digit it is no escape, and both characters stay.
        if (n == 0) {
          out += '\\';
          out += e;
        } else if (e == 'x') {
          out += static_cast<char>(value);
        } else {
          platform::append_utf8(out, static_cast<char32_t>(value));
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t value = static_cast<uint32_t>(e - '0');
          // One to three octal digits in all: \162 is (1 * 8 + 6) * 8 + 2 = 114, "r". Three digits
          // can reach 511, hence the mask to one byte below.
          for (int n = 0; n < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n) {
            value = value * 8 + static_cast<uint32_t>(s[i++] - '0');
          }
          out += static_cast<char>(value & 0xFF);
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  return std::string_view::npos;
}

bool in(std::string_view word, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (word == s) return true;
  }
  return false;
}

// Shell keywords that a command may follow directly. Quoting takes the special meaning away, so
// '{' in quotes is an ordinary program name.
bool is_reserved_prefix(const Word& w) {
  return !w.quoted && in(w.text, {"!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done",
                                  "while", "until", "time", "coproc"});
}

// Options of a single dash ("-abc", not "--x"): whether one of them is `letter`.
bool short_options_hold(std::string_view word, char letter) {
  return word.size() >= 2 && word[0] == '-' && word[1] != '-' &&
         word.find(letter) != std::string_view::npos;
}

// Steps over what stands before the program and reports, through `confident`, whether the
// program could be known from the words alone.
size_t find_program(const std::vector<Word>& words, bool& confident) {
  const size_t n = words.size();
  size_t k = 0;
  auto stepped_over = [&](size_t i) {
    // A wrapper's option or argument that only an expansion gives could name another program.
    if (words[i].expands || words[i].globs) confident = false;
  };
  for (;;) {
    while (k < n && words[k].assignment) ++k;
    if (k >= n) return k;
    if (is_reserved_prefix(words[k])) {
      const bool is_time = words[k].text == "time";
      ++k;
      if (is_time && k < n && words[k].text == "-p") ++k;
      continue;
    }
    // Wrappers are known by their last path component, so /usr/bin/env is stepped over like env.
    const std::string_view name = last_path_component(words[k].text);
    if (name == "command" || name == "builtin") {
      stepped_over(k++);
      while (k < n && words[k].text.size() > 1 && words[k].text[0] == '-') {
        stepped_over(k);
        if (words[k++].text == "--") break;
      }
      continue;
    }
    if (name == "exec") {
      stepped_over(k++);
      while (k < n && words[k].text.size() > 1 && words[k].text[0] == '-') {
        stepped_over(k);
        const std::string& w = words[k++].text;
        if (w == "--") break;
        if (short_options_hold(w, 'a') && k < n) stepped_over(k++);  // -a NAME
      }
      continue;
    }
    if (name == "env") {
      stepped_over(k++);
      while (k < n) {
        const std::string& w = words[k].text;
        if (w == "--" || w == "-") {
          ++k;
          continue;
        }
        if (w.size() > 1 && w[0] == '-') {
          stepped_over(k++);
          // -S / --split-string make env split a text into a command line of its own.
          if (short_options_hold(w, 'S') || w.starts_with("--s")) confident = false;
          // These take their argument as a separate word, which would otherwise be mistaken for
          // the program.
          if (in(w, {"-u", "-C", "--unset", "--chdir"}) && k < n) stepped_over(k++);
          continue;
        }
        // env takes NAME=value words before the program, and they are recognised here by text
        // alone, so quoted ones are skipped too.
        if (w.find('=') != std::string::npos && w[0] != '=') {
          ++k;
          continue;
        }
        break;
      }
      continue;
    }
    break;
  }
  // The loop is left only with k < n, so this index is valid.
  const Word& program = words[k];
  if (program.expands || program.globs) confident = false;
  const std::string_view name = last_path_component(program.text);
  // eval runs its arguments as new shell text, which the words alone do not show.
  if (name == "eval") confident = false;
  if (in(name, {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"})) {
    // Looks at every later word, not just the first, since other options may come before -c. A
    // bundle such as -xc counts as well.
    for (size_t i = k + 1; i < n; ++i) {
      if (short_options_hold(words[i].text, 'c')) confident = false;
    }
  }
  return k;
}

// Decides how the next character is read. kBraceParam is the inside of ${ }, where spaces and
// separators do not end the word.
enum class Mode : uint8_t { kCommand, kDoubleQuote, kBraceParam };
enum class Closer : uint8_t { kNone, kParen, kBacktick };  // what ends a command frame

// A command context: the whole line, or the inside of $( ), ` ` or <( ).
struct Frame {
  Closer closer = Closer::kNone;
  std::vector<Word> words;  // of the simple command being read
  Word word;
  // Kept apart from the text being empty: '' is a word with no characters, and an expansion may
  // add no text either.
  bool in_word = false;
  bool plain = true;  // nothing quoted or expanded yet in `word`
  // Length of the leading unquoted part of `word`. It stops growing at the first quote or
  // expansion and is what the assignment test looks at.
  size_t plain_len = 0;
  int parens = 0;            // subshells open inside this frame
  bool skip_target = false;  // the next word is a redirection target
};

// Runs once over a line. Each step consumes input by moving `i_`, or gives up; the text is only
// viewed, so it must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) { frames_.emplace_back(); }

  CommandLine run() {
    while (i_ < s_.size() && !stopped_) step();
    if (!stopped_) {
      // The line ended inside a quote, ${ }, a substitution or a subshell.
      if (modes_.size() > 1 || frames_.size() > 1 || f().parens != 0) line_.confident = false;
    }
    // Also runs after giving up, innermost frame first, so that what was read so far is still
    // reported: "rm 'x" yields the command rm with confidence cleared.
    while (!frames_.empty()) {
      end_command();
      frames_.pop_back();
    }
    return std::move(line_);
  }

 private:
  Frame& f() { return frames_.back(); }

  // Stops the main loop after the current step. Callers that do not return at once must do nothing
  // further that relies on the state.
  void give_up() {
    line_.confident = false;
    stopped_ = true;
  }

  void append(char c, bool quoted) {
    Frame& fr = f();
    fr.in_word = true;
    fr.word.text += c;
    if (quoted) {
      fr.word.quoted = true;
      fr.plain = false;
    } else if (fr.plain) {
      ++fr.plain_len;
    }
  }

  void mark_quoted() {
    f().in_word = true;
    f().word.quoted = true;
    f().plain = false;
  }

  // A substitution adds no text of its own, so $(id) alone leaves an empty word that is marked as
  // expanding.
  void mark_expands() {
    f().in_word = true;
    f().word.expands = true;
    f().plain = false;
  }

  void end_word() {
    Frame& fr = f();
    if (!fr.in_word) return;
    // A redirection target is dropped from the words: "ls > out" leaves only ls. Commands
    // substituted inside the target were already recorded by their own frame.
    if (fr.skip_target) {
      fr.skip_target = false;
    } else {
      fr.word.assignment = is_assignment(std::string_view(fr.word.text).substr(0, fr.plain_len));
      fr.words.push_back(std::move(fr.word));
    }
    fr.word = Word{};
    fr.in_word = false;
    fr.plain = true;
    fr.plain_len = 0;
  }

  void end_command() {
    // Must come first: the pending word may be the very target that the next check finds missing.
    end_word();
    Frame& fr = f();
    if (fr.skip_target) {
      line_.confident = false;  // a redirection without its target
      fr.skip_target = false;
    }
    // Nothing between two separators makes no command, which is why "&&" and "||" can be handled
    // as two separators in a row.
    if (fr.words.empty()) return;
    SimpleCommand cmd;
    cmd.words = std::move(fr.words);
    fr.words.clear();
    cmd.program = find_program(cmd.words, line_.confident);
    line_.commands.push_back(std::move(cmd));
  }

  void separator() {
    line_.compound = true;
    end_command();
  }

  bool push(Mode mode) {
    // Both stacks count, so a substitution uses two levels and a quote or ${ } one. Past the limit
    // the line is given up.
    if (modes_.size() + frames_.size() >= kMaxNesting) {
      give_up();
      return false;
    }
    modes_.push_back(mode);
    return true;
  }

  // Opens a command frame inside the current word.
  void open_frame(Closer closer) {
    // Marks the enclosing word before the new frame goes on, since f() then means the new one.
    // That word stays open, and text after the closing character continues it.
    mark_expands();
    line_.compound = true;
    if (!push(Mode::kCommand)) return;
    Frame fr;
    fr.closer = closer;
    frames_.push_back(std::move(fr));
  }

  void close_frame() {
    end_command();
    // The closing character came while a subshell in this frame was still open.
    if (f().parens != 0) line_.confident = false;
    frames_.pop_back();
    modes_.pop_back();
  }

  // At "$" (in a command or inside double quotes).
  void dollar(bool in_double_quote) {
    const char n = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (n == '(') {
      i_ += 2;
      open_frame(Closer::kParen);
    } else if (n == '{') {
      i_ += 2;
      mark_expands();
      // The text of ${ } is kept in the word as written, though its value is unknown.
      f().word.text += "${";
      push(Mode::kBraceParam);
    } else if (n == '\'' && !in_double_quote) {
      mark_quoted();
      std::string decoded;
      // Starts past the $' and returns the index after the closing quote. The decoded text counts
      // as quoted.
      const size_t end = decode_ansi_c(s_, i_ + 2, decoded);
      if (end == std::string_view::npos) return give_up();
      f().word.text += decoded;
      i_ = end;
    } else if (n == '"' && !in_double_quote) {
      i_ += 2;
      mark_quoted();
      push(Mode::kDoubleQuote);
    } else if (is_name_char(n) || std::string_view("@*#?$!-").find(n) != std::string_view::npos) {
      mark_expands();
      f().word.text += '$';
      f().word.text += n;
      i_ += 2;
    } else {
      // A "$" that introduces nothing stands for itself.
      append('$', in_double_quote);
      ++i_;
    }
  }

  // "$" and "`" start an expansion wherever they stand (but inside single quotes); true when `c`
  // was one of them.
  bool expansion(char c, bool in_double_quote) {
    if (c == '$') {
      dollar(in_double_quote);
      return true;
    }
    if (c == '`') {
      backtick();
      return true;
    }
    return false;
  }

  void backtick() {
    ++i_;
    // The same character opens and closes, so the innermost frame's closer tells which it is.
    if (f().closer == Closer::kBacktick) {
      if (modes_.back() != Mode::kCommand) return give_up();  // closes inside an open quote
      close_frame();
    } else {
      open_frame(Closer::kBacktick);
    }
  }

  void single_quote() {
    const size_t close = s_.find('\'', i_ + 1);
    if (close == std::string_view::npos) return give_up();
    mark_quoted();
    f().word.text.append(s_.substr(i_ + 1, close - i_ - 1));
    i_ = close + 1;
  }

  // At "<" or ">" in a command.
  void redirection() {
    const char c = s_[i_];
    // Process substitution, <( ) or >( ), is part of a word and holds commands of its own; it is
    // not a redirection.
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
      i_ += 2;
      open_frame(Closer::kParen);
      return;
    }
    Frame& fr = f();
    // "2>" and "{fd}>" name the descriptor, not a word of the command.
    const std::string& w = fr.word.text;
    // Only a wholly unquoted word that touches the operator qualifies: in "echo 2>f" the 2 is
    // dropped, in "echo 2 >f" the space has already made it an argument.
    const bool fd = fr.in_word && fr.plain && fr.plain_len == w.size() && !w.empty() &&
                    (w.find_first_not_of("0123456789") == std::string::npos ||
                     (w.size() > 2 && w.front() == '{' && w.back() == '}'));
    if (fd) {
      fr.word = Word{};
      fr.in_word = false;
      fr.plain = true;
      fr.plain_len = 0;
    } else {
      end_word();
    }
    line_.compound = true;
    ++i_;
    // Tested before the here-document, whose "<<" is also how "<<<" begins.
    if (c == '<' && s_.substr(i_).starts_with("<<")) {
      i_ += 2;  // a here-string: its word is the input
    } else if (c == '<' && i_ < s_.size() && s_[i_] == '<') {
      // The delimiter is skipped as the target and the body is then read like commands, so "cat
      // <<EOF" followed by "rm x" reports rm too.
      line_.confident = false;  // a here-document: its lines are not commands of their own
      ++i_;
      if (i_ < s_.size() && s_[i_] == '-') ++i_;
    } else if (i_ < s_.size() &&
               (s_[i_] == '>' || s_[i_] == '&' || s_[i_] == '|' || (c == '<' && s_[i_] == '>'))) {
      ++i_;
    }
    f().skip_target = true;
  }

  void step_command() {
    const char c = s_[i_];
    switch (c) {
      case ' ':
      case '\t':
        end_word();
        ++i_;
        return;
      case '\n':
      case ';':
      case '|':
        separator();
        ++i_;
        return;
      case '&':
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
          ++i_;  // "&>" and "&>>" redirect both outputs
          redirection();
          return;
        }
        separator();
        ++i_;
        return;
      case '(':
        separator();
        ++f().parens;
        ++i_;
        return;
      case ')':
        ++i_;
        // Subshells opened in this frame close first; only then can ")" end the $( ) or <( )
        // around them.
        if (f().parens > 0) {
          --f().parens;
          separator();
        } else if (f().closer == Closer::kParen) {
          close_frame();
        } else {
          // An unmatched ")", as after a case pattern.
          line_.confident = false;
          separator();
        }
        return;
      case '<':
      case '>':
        redirection();
        return;
      case '#':
        // "#" starts a comment only where a word could start; a#b is one word. The newline is left
        // in place so that it still separates commands.
        if (!f().in_word) {
          const size_t nl = s_.find('\n', i_);
          i_ = nl == std::string_view::npos ? s_.size() : nl;
          return;
        }
        break;
      case '\\':
        if (i_ + 1 >= s_.size()) {
          line_.confident = false;
          ++i_;
          return;
        }
        if (s_[i_ + 1] == '\n') {
          // The word is not ended: "r", a backslash, a newline and "m" join into rm.
          i_ += 2;  // a line continuation
          return;
        }
        // An escaped backtick inside backticks starts a nested substitution, which is not
        // followed.
        if (s_[i_ + 1] == '`' && f().closer == Closer::kBacktick) return give_up();
        append(s_[i_ + 1], true);
        i_ += 2;
        return;
      case '\'':
        single_quote();
        return;
      case '"':
        mark_quoted();
        push(Mode::kDoubleQuote);
        ++i_;
        return;
      case '`':
      case '$':
        expansion(c, false);
        return;
      case '*':
      case '?':
      case '[':
      case '{':
        // These may expand to other words. A lone "{" gets the mark too, but it is stepped over as
        // a keyword without costing confidence.
        f().word.globs = true;
        break;
      case '~':
        // "~" expands only at the start of a word.
        if (!f().in_word) f().word.globs = true;
        break;
      default:
        break;
    }
    append(c, false);
    ++i_;
  }

  void step_double_quote() {
    const char c = s_[i_];
    switch (c) {
      case '"':
        modes_.pop_back();
        ++i_;
        return;
      case '\\':
        // Inside double quotes a backslash escapes only these characters; before others it stays
        // in the text. An escaped newline disappears.
        if (i_ + 1 < s_.size() &&
            std::string_view("$`\"\\\n").find(s_[i_ + 1]) != std::string_view::npos) {
          if (s_[i_ + 1] == '`' && f().closer == Closer::kBacktick) return give_up();
          if (s_[i_ + 1] != '\n') append(s_[i_ + 1], true);
          i_ += 2;
          return;
        }
        break;
      default:
        if (expansion(c, true)) return;
    }
    append(c, true);
    ++i_;
  }

  // Quotes and expansions nest in here, so a command inside ${x:-$(rm y)} is still found and
  // recorded.
  void step_brace_param() {
    const char c = s_[i_];
    switch (c) {
      case '}':
        modes_.pop_back();
        f().word.text += '}';
        ++i_;
        return;
      case '\\':
        if (i_ + 1 < s_.size()) {
          append(s_[i_ + 1], true);
          i_ += 2;
          return;
        }
        break;
      case '\'':
        single_quote();
        return;
      case '"':
        push(Mode::kDoubleQuote);
        ++i_;
        return;
      default:
        if (expansion(c, false)) return;
    }
    append(c, true);
    ++i_;
  }

  void step() {
    switch (modes_.back()) {
      case Mode::kCommand:
        return step_command();
      case Mode::kDoubleQuote:
        return step_double_quote();
      case Mode::kBraceParam:
        return step_brace_param();
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  bool stopped_ = false;
  // Holds one kCommand for each entry of `frames_`; opening and closing a frame changes both
  // stacks together.
  std::vector<Mode> modes_{Mode::kCommand};
  std::vector<Frame> frames_;
  CommandLine line_;
};

}  // namespace

CommandLine parse_command_line(std::string_view line) { return Reader(line).run(); }

// Splits without regard to quoting, for finding a word anywhere in the text: quotes and
// backslashes vanish and operators cut, so sh -c "true;rm x" gives sh, -c, true, rm, x.
std::vector<std::string> loose_words(std::string_view line) {
  static constexpr std::string_view kCuts = " \t\n\r\v\f;&|()<>`$={},";
  std::vector<std::string> words;
  std::string current;
  for (const char c : line) {
    if (c == '\'' || c == '"' || c == '\\') continue;
    if (kCuts.find(c) != std::string_view::npos) {
      if (!current.empty()) words.push_back(std::move(current));
      // The string may have been moved from, and clearing it makes it empty again for the next
      // word.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// "/bin/rm" gives "rm", "rm/" gives "rm", and "/" stays "/". The result is a view into the
// argument and lives no longer than its text.
std::string_view last_path_component(std::string_view program) {
  while (program.size() > 1 && program.back() == '/') program.remove_suffix(1);
  const size_t slash = program.rfind('/');
  if (slash == std::string_view::npos || program.size() == 1) return program;
  return program.substr(slash + 1);
}

}  // namespace kelvra::core::permissions::shell
