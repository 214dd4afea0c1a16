/*
 * Checks the parser by turning trees back into compact text and comparing that text, or the error
 * message, with a literal. Two tables of input and expected output go through one helper, one for
 * accepted documents and one for rejected ones. Other tests walk the tree directly where the
 * rendering hides something: the number type chosen, the decoded parts of a template, source
 * positions, copying and equality. The last tests stress the nesting limit and feed in randomly
 * edited documents. The expected strings depend on the exact form of debug_string and of the error
 * messages, so changing either means updating the tables.
 */
#include "platform/hcl/hcl.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kelvra::platform::hcl {
namespace {

// Folds both outcomes into one string, so a table row needs a single expected value. The "error: "
// prefix makes an unexpected rejection show up as a readable mismatch, with its position, instead
// of a dereferenced error result.
std::string render(std::string_view text) {
  Result<Body> body = parse(text);
  if (!body.ok()) return "error: " + body.error().display();
  return debug_string(*body);
}

// Both views point at string literals, which live for the whole program, so the table owns no
// text. A view made from a plain literal stops at the first NUL byte, so a row with an embedded
// NUL would need an explicit length.
struct Case {
  std::string_view input;
  std::string_view want;
};

// The expected side is what debug_string prints, and it adds structure that the input leaves
// implicit: parentheses around each binary operation, "paren(...)" for parentheses that were
// really written, and escapes for special characters. So "1 + 2 * 3" must come out as "(1 + (2 *
// 3))", which proves the precedence.
TEST(HclParse, ValidSyntax) {
  // Mind the two literal forms. In an ordinary literal \n is a real newline handed to the parser,
  // while in a raw one it is a backslash and an n, which the parser has to decode. The expected
  // heredoc texts are raw because debug_string prints a newline as those two characters.
  const std::vector<Case> cases = {
      // Bodies: attributes, blocks, labels, one-line blocks, comments.
      {"", ""},
      {"\n\n  \n", ""},
      {"a = 1", "a = 1;"},
      {"a = 1\nb = 2\n", "a = 1; b = 2;"},
      {"a = 1\r\nb = 2\r\n", "a = 1; b = 2;"},
      {"\xEF\xBB\xBF"
       "a = 1",
       "a = 1;"},
      {"a = 1\na = 2", "a = 1; a = 2;"},  // repeated names are kept, in order
      {"b {\n}\n", "b {}"},
      {"b {}", "b {}"},
      {"b { x = 1 }", "b { x = 1; }"},
      {"b \"l1\" l2 {\n  x = true\n}", "b \"l1\" l2 { x = true; }"},
      {"b \"with \\\"quote\\\"\" {}", "b \"with \\\"quote\\\"\" {}"},
      {"outer {\n  inner {\n    x = null\n  }\n  y = 2\n}", "outer { inner { x = null; } y = 2; }"},
      {"# c\na = 1 # trailing\n// c2\nb = 2 // trailing\n/* block\ncomment */ c = 3",
       "a = 1; b = 2; c = 3;"},
      {"a = /* inline */ 1", "a = 1;"},
      {"a-b_c = 1", "a-b_c = 1;"},
      {"naïve = 1", "naïve = 1;"},
      // Literals.
      {"a = true\nb = false\nc = null", "a = true; b = false; c = null;"},
      {"a = 0\nb = 42\nc = 18446744073709551615", "a = 0; b = 42; c = 18446744073709551615;"},
      {"a = 18446744073709551616", "a = float(1.8446744073709552e+19);"},
      {"a = -5\nb = -9223372036854775808", "a = -5; b = -9223372036854775808;"},
      {"a = -9223372036854775809", "a = float(-9.223372036854776e+18);"},
      {"a = 1.5\nb = 1e3\nc = 2.5E-2\nd = -0.5",
       "a = float(1.5); b = float(1000); c = float(0.025); d = float(-0.5);"},
      {"a = 1e400\nb = 1e-400", "a = float(inf); b = float(0);"},
      {"a = -0", "a = 0;"},
      {"a = --1", "a = neg(-1);"},
      // Strings and escapes.
      {R"(a = "plain")", R"(a = "plain";)"},
      {R"(a = "")", R"(a = "";)"},
      {R"(a = "\n\r\t\"\\")", R"(a = "\n\r\t\"\\";)"},
      {R"(a = "\u00e9\U0001F600")", "a = \"\xC3\xA9\xF0\x9F\x98\x80\";"},
      {R"(a = "$${x} %%{y} $ % $$ 100%")", R"(a = "${x} %{y} $ % $$ 100%";)"},
      {R"(a = "# not a comment // nor /* this */")", R"(a = "# not a comment // nor /* this */";)"},
      // Templates keep their source text.
      {R"(a = "hi ${name}!")", R"(a = template("hi ${name}!");)"},
      {R"(a = "\n${x}")", R"(a = template("\\n${x}");)"},
      {R"(a = "${ "}" }")", R"(a = template("${ \"}\" }");)"},
      {R"(a = "%{ if x }yes%{ else }no%{ endif }")",
       R"(a = template("%{ if x }yes%{ else }no%{ endif }");)"},
      {R"(a = "%{ for k, v in m }${k}=${v} %{ endfor }")",
       R"(a = template("%{ for k, v in m }${k}=${v} %{ endfor }");)"},
      {"a = \"${\n  x\n}\"", R"(a = template("${\n  x\n}");)"},
      // Heredocs.
      {"a = <<EOF\nline 1\n  line 2\nEOF\n", R"(a = heredoc("line 1\n  line 2\n");)"},
      {"a = <<EOF\nEOF", R"(a = heredoc("");)"},
      {"a = <<-EOT\n    x\n      y\n    EOT\nb = 1", R"(a = heredoc("    x\n      y\n"); b = 1;)"},
      {"a = <<EOF\r\nwin\r\nEOF\r\n", R"(a = heredoc("win\r\n");)"},
      {"a = <<EOF\n\"quotes\" and \\n stay\nEOF", R"(a = heredoc("\"quotes\" and \\n stay\n");)"},
      {"a = [<<A\nx\nA\n, 2]", R"(a = [heredoc("x\n"), 2];)"},
      // Collections.
      {"a = []\nb = [1, \"two\", [3]]\nc = [\n  1,\n  2,\n]",
       R"(a = []; b = [1, "two", [3]]; c = [1, 2];)"},
      {"a = {}", "a = {};"},
      {R"(a = { k = 1, "q" = 2, r: 3, (v) = 4, 5 = 6 })",
       R"(a = {k = 1, ("q") = 2, r = 3, (paren(var(v))) = 4, (5) = 6};)"},
      {"a = {\n  x = 1\n  y = [\n    2,\n  ]\n\n  z = { w = 3 },\n}",
       "a = {x = 1, y = [2], z = {w = 3}};"},
      {R"(a = { k = 1, k = 2 })", "a = {k = 1, k = 2};"},
      {R"(a = { for = 1, if = 2 })", "a = {for = 1, if = 2};"},
      // Function calls.
      {R"(a = env("HOME"))", R"(a = call(env, "HOME");)"},
      {"a = f()\nb = g(1, 2,)\nc = h(xs...)",
       "a = call(f); b = call(g, 1, 2); c = call(h, var(xs)...);"},
      {"a = ns::f(1)\nb = a::b::c()", "a = call(ns::f, 1); b = call(a::b::c);"},
      {"a = f(\n  1,\n  2\n)", "a = call(f, 1, 2);"},
      // Variables and traversals.
      {"a = x", "a = var(x);"},
      {"a = x.y[0].z", "a = traversal(var(x), .y, [0], .z);"},
      {"a = x.0.1", "a = traversal(var(x), .0, .1);"},
      {"a = x.*.id\nb = x[*].id",
       "a = traversal(var(x), .*, .id); b = traversal(var(x), [*], .id);"},
      {"a = x[\"k\"][i + 1]", R"(a = traversal(var(x), ["k"], [(var(i) + 1)]);)"},
      {"a = f(1).out", "a = traversal(call(f, 1), .out);"},
      {"a = [1, 2][0]", "a = traversal([1, 2], [0]);"},
      // Operators with HCL precedence; all binary operators are left-associative.
      {"a = 1 + 2 * 3", "a = (1 + (2 * 3));"},
      {"a = (1 + 2) * 3", "a = (paren((1 + 2)) * 3);"},
      {"a = 1 - 2 - 3", "a = ((1 - 2) - 3);"},
      {"a = 8 / 4 % 3", "a = ((8 / 4) % 3);"},
      {"a = x || y && z", "a = (var(x) || (var(y) && var(z)));"},
      {"a = x == 1 && y != 2 || z", "a = (((var(x) == 1) && (var(y) != 2)) || var(z));"},
      {"a = 1 < 2 == 3 >= 4", "a = ((1 < 2) == (3 >= 4));"},
      {"a = 1 <= 2\nb = 1 > 2", "a = (1 <= 2); b = (1 > 2);"},
      {"a = !x && -y", "a = (not(var(x)) && neg(var(y)));"},
      {"a = -2 * 3", "a = (-2 * 3);"},
      {"a = -x.y", "a = neg(traversal(var(x), .y));"},
      {"a = x - 1", "a = (var(x) - 1);"},
      {"a = x-1", "a = var(x-1);"},  // '-' continues a name, as in HCL
      // Conditionals.
      {"a = x ? 1 : 2", "a = cond(var(x), 1, 2);"},
      {"a = x ? 1 : y ? 2 : 3", "a = cond(var(x), 1, cond(var(y), 2, 3));"},
      {"a = x > 1 ? \"big\" : \"small\"", R"(a = cond((var(x) > 1), "big", "small");)"},
      // For expressions.
      {"a = [for x in xs : x * 2]", "a = for(x in var(xs) : (var(x) * 2))list;"},
      {"a = [for i, x in xs : x if i > 0]",
       "a = for(i, x in var(xs) : var(x) if (var(i) > 0))list;"},
      {"a = {for k, v in m : k => v}", "a = for(k, v in var(m) : var(k) => var(v))object;"},
      {"a = {for v in l : v.k => v... if v.ok}",
       "a = for(v in var(l) : traversal(var(v), .k) => var(v)... "
       "if traversal(var(v), .ok))object;"},
      {"a = [\n  for x in xs :\n  x\n]", "a = for(x in var(xs) : var(x))list;"},
      {"a = [for, 1]", "a = [var(for), 1];"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the input is
  // printed because the line number reported is the same for the whole table.
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.input), c.want) << "input: " << c.input;
  }
}

// Columns count characters, not bytes: in the row starting with "é", that letter takes two bytes
// but one column, so the broken sequence after "é = " is reported at 1:5.
TEST(HclParse, MalformedInputIsReportedWithItsPosition) {
  // An "expected ..." message carries the position of the token that was found instead. A string,
  // heredoc or comment that runs to the end of the input is reported where it opened, but a string
  // cut by a line break is reported at the break: in the row "abc, newline, d" the quote is column
  // 5 and the newline column 9. An interpolation left open gives both places, the opening one
  // inside the message.
  const std::vector<Case> cases = {
      {"{\"a\": 1}", "1:1: expected an attribute or a block, found '{'"},
      {"a", "1:2: expected '=', a block label or '{' after 'a', found the end of the input"},
      {"a = ", "1:5: expected an expression, found the end of the input"},
      {"a = 1 b = 2", "1:7: expected a newline after the attribute's value, found 'b'"},
      {"a = 1\n  = 2", "2:3: expected an attribute or a block, found '='"},
      {"a =\n1", "1:4: expected an expression, found a newline"},
      {"b {\n  x = 1\n", "3:1: expected '}' to close the block, found the end of the input"},
      {"b { x = 1 y = 2 }",
       "1:11: expected '}' to end the one-line block (it holds a single attribute), found 'y'"},
      {"b { c {} }", "1:5: expected a newline or a single attribute after '{', found 'c'"},
      {"b {} c = 1", "1:6: expected a newline after the block, found 'c'"},
      {"b \"${x}\" {}", "1:3: a block label cannot hold interpolations or directives"},
      {"b 1 {}", "1:3: expected '=', a block label or '{' after 'b', found the number 1"},
      {"}", "1:1: expected an attribute or a block, found '}'"},
      {"a = \"abc", "1:5: unterminated string: no closing '\"'"},
      {"a = \"abc\nd\"",
       "1:9: unterminated string: a quoted string cannot span lines (use a heredoc)"},
      {R"(a = "\q")", "1:6: invalid escape sequence '\\q'"},
      {R"(a = "\é")", "1:6: invalid escape sequence '\\é'"},
      {R"(a = "\u12")", "1:6: invalid escape: '\\u' takes 4 hexadecimal digits"},
      {R"(a = "\UFFFFFFFF")", "1:6: invalid escape: U+FFFFFFFF is not a Unicode scalar value"},
      {R"(a = "\uD800")", "1:6: invalid escape: U+D800 is not a Unicode scalar value"},
      {"a = \"x\\", "1:7: invalid escape: '\\' at the end of the line"},
      {"a = \"${x\"", "1:9: expected '}' to close the interpolation opened at 1:6, found a string"},
      {"a = \"${}\"", "1:8: expected an expression, found '}'"},
      {"a = \"%{ if x }\"", "1:6: '%{ if }' without a matching '%{ endif }'"},
      {"a = \"%{ endfor }\"", "1:6: '%{ endfor }' without a matching '%{ for }'"},
      {"a = \"%{ if x }%{ endfor }\"", "1:15: '%{ endfor }' without a matching '%{ for }'"},
      {"a = \"%{ if x }%{ else }%{ else }%{ endif }\"",
       "1:24: '%{ else }' without a matching '%{ if }'"},
      {"a = \"%{ while x }\"",
       "1:9: expected 'if', 'else', 'endif', 'for' or 'endfor' after '%{', found 'while'"},
      {"a = \"%{ for x of y }%{ endfor }\"",
       "1:15: expected 'in' in the for directive, found 'of'"},
      {"a = <<EOF\nno end\n", "1:5: unterminated heredoc: no line holding only 'EOF'"},
      {"a = <<EOF x\nEOF", "1:10: expected a newline after the heredoc marker"},
      {"a = [<<A, 2]\nx\nA\n", "1:9: expected a newline after the heredoc marker"},
      {"a = << EOF\nEOF", "1:5: expected a heredoc marker word after '<<'"},
      {"a = <<EOF\n${x\nEOF",
       "3:1: expected '}' to close the interpolation opened at 2:1, found the end of the input"},
      {"a = [1 2]", "1:8: expected ',' or ']' in the list, found the number 2"},
      {"a = [1,", "1:8: expected an expression, found the end of the input"},
      {"a = {x = 1 y = 2}",
       "1:12: expected ',', a newline or '}' after the object item, found 'y'"},
      {"a = {x 1}", "1:8: expected '=' or ':' after the object key, found the number 1"},
      {"a = {\n  x = 1", "2:8: expected '}' to close the object, found the end of the input"},
      {"a = {x = 1 +\n 2}", "1:13: expected an expression, found a newline"},
      {"a = f(1", "1:8: expected ',' or ')' in the arguments of f(), found the end of the input"},
      {"a = f(xs..., 1)",
       "1:12: expected ')' after '...' (only the last argument can be expanded), found ','"},
      {"a = ns::(1)", "1:9: expected a function name after '::', found '('"},
      {"a = ns::f", "1:10: expected '(' after the function name, found the end of the input"},
      {"a = x.",
       "1:7: expected an attribute name, an index or '*' after '.', found the end of the input"},
      {"a = x[1", "1:8: expected ']' after the index, found the end of the input"},
      {"a = x.99999999999999999999", "1:7: index is too large"},
      {"a = (1", "1:7: expected ')', found the end of the input"},
      {"a = x ? 1", "1:10: expected ':' in the conditional, found the end of the input"},
      {"a = [for x xs : x]", "1:12: expected 'in' in the for expression, found 'xs'"},
      {"a = [for x in xs x]",
       "1:18: expected ':' after the for expression's collection, found 'x'"},
      {"a = [for x in xs : x => x]", "1:22: expected ']' to end the for expression, found '=>'"},
      {"a = {for x in xs : x}",
       "1:21: expected '=>' after the key of an object for expression, found '}'"},
      {"a = 1 & 2", "1:7: invalid character '&'"},
      {"a = 1 | 2", "1:7: invalid character '|'"},
      {"a = 1\x01", "1:6: invalid character U+0001"},
      {"a = @", "1:5: invalid character '@'"},
      {"\xEF\xBB\xBF"
       "a = @",
       "1:5: invalid character '@'"},  // a byte order mark takes no column
      {"a = 1 /* open", "1:7: unterminated comment"},
      {"a = 1\nb = \xFF", "2:5: invalid UTF-8"},
      {"é = \xE2\x82", "1:5: invalid UTF-8"},
      {"a = \"\xC0\x80\"", "1:6: invalid UTF-8"},
  };
  // The whole message is compared, so rewording a diagnostic or moving its position by one column
  // fails here. The expected view is copied into a std::string because a literal and a string_view
  // cannot be joined with +.
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.input), "error: " + std::string(c.want)) << "input: " << c.input;
  }
}

// The rendering prints signed and unsigned integers alike, so this test looks at the variant
// alternative itself.
TEST(HclParse, NumbersKeepTheirKind) {
  // The values sit on the edges of the integer types. The first is the largest unsigned 64-bit
  // value. The second has a magnitude of 9223372036854775808, one more than a signed 64-bit
  // integer can hold, so it is reachable only if the sign is taken into account before the range
  // check. The last has 20 digits and exceeds the unsigned maximum, so it must become a double.
  Result<Body> body = parse(
      "u = 18446744073709551615\n"
      "n = -9223372036854775808\n"
      "f = 0.1\n"
      "big = 99999999999999999999\n");
  // The lambda below dereferences the result, so a failed parse has to end the test here.
  ASSERT_TRUE(body.ok()) << body.error().display();
  // Indexes follow document order, 0 for "u" to 3 for "big". The attribute pointer is used without
  // a null check because the text above holds attributes only.
  auto number = [&](size_t i) {
    return std::get<Number>(body->structures[i].attribute()->expr.value).value;
  };
  // std::get throws when the variant holds a different alternative, so each of these four lines
  // checks the chosen type as well as the value.
  EXPECT_EQ(std::get<std::uint64_t>(number(0)), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::get<std::int64_t>(number(1)), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(std::get<double>(number(2)), 0.1);
  // Near 1e20 neighbouring doubles are 16384 apart, so 99999999999999999999 rounds to exactly 1e20
  // and an equality test is sound.
  EXPECT_EQ(std::get<double>(number(3)), 1e20);
}

// Finds a top-level attribute by a linear scan; attributes inside blocks are not searched, and of
// several with the same name the first wins. The result refers into the given body, which must
// outlive it.
const Expression& value_of(const Body& body, std::string_view key) {
  for (const Structure& s : body.structures) {
    if (const Attribute* a = s.attribute(); a != nullptr && a->key == key) return a->expr;
  }
  // Static, so that the returned reference stays valid after the function ends. It holds Null, the
  // first alternative of the variant.
  static const Expression kMissing;
  // Records the failure without leaving the test. A caller that then asks the placeholder for a
  // TemplateExpr gets an exception from std::get, which also ends the test.
  ADD_FAILURE() << "no attribute " << key;
  return kMissing;
}

// Uses one quoted template and one indented heredoc to compare the three views of a template: its
// source as written, its decoded parts, and the text rebuilt by template_text.
TEST(HclParse, TemplatePartsAreDecoded) {
  Result<Body> body = parse(
      "q = \"a\\tb ${~ x.y ~} $${lit} %{ if ok }yes%{ endif }\"\n"
      "h = <<-EOT\n"
      "    Hello ${name},\n"
      "      indented\n"
      "\n"
      "    done\n"
      "    EOT\n");
  ASSERT_TRUE(body.ok()) << body.error().display();

  const auto& q = std::get<TemplateExpr>(value_of(*body, "q").value);
  EXPECT_EQ(q.form, TemplateExpr::Form::kQuoted);
  // Here \t is still a backslash and a t and "$${" is still doubled, whereas the first part below
  // holds a real tab.
  EXPECT_EQ(q.source, R"(a\tb ${~ x.y ~} $${lit} %{ if ok }yes%{ endif })");
  // The parts are literal, interpolation, literal, directive, literal, directive. The count is
  // asserted because the following lines index up to 5.
  ASSERT_EQ(q.parts.size(), 6u);
  EXPECT_EQ(q.parts[0].kind, TemplatePart::Kind::kLiteral);
  // The trailing space survives although the next part begins with "${~": strip markers are only
  // recorded as flags, and the neighbouring literal is left untouched.
  EXPECT_EQ(q.parts[0].text, "a\tb ");
  EXPECT_EQ(q.parts[1].kind, TemplatePart::Kind::kInterpolation);
  EXPECT_EQ(q.parts[1].text, "${~ x.y ~}");
  EXPECT_TRUE(q.parts[1].strip_left);
  EXPECT_TRUE(q.parts[1].strip_right);
  // The first star opens the optional, the second the Box inside it.
  EXPECT_EQ(debug_string(**q.parts[1].expression), "traversal(var(x), .y)");
  // The escaped "$${lit}" is plain text, so it merges with the spaces around it into one literal
  // and does not start a part of its own.
  EXPECT_EQ(q.parts[2].text, " ${lit} ");
  EXPECT_EQ(q.parts[3].kind, TemplatePart::Kind::kDirective);
  EXPECT_EQ(q.parts[3].directive->kind, TemplateDirective::Kind::kIf);
  EXPECT_EQ(debug_string(**q.parts[3].directive->expression), "var(ok)");
  EXPECT_EQ(q.parts[4].text, "yes");
  EXPECT_EQ(q.parts[5].directive->kind, TemplateDirective::Kind::kEndIf);
  // In this joined text the escaped "${lit}" looks just like a real interpolation. Code that must
  // tell them apart has to read the parts.
  EXPECT_EQ(template_text(q), "a\tb ${~ x.y ~} ${lit} %{ if ok }yes%{ endif }");

  const auto& h = std::get<TemplateExpr>(value_of(*body, "h").value);
  EXPECT_EQ(h.form, TemplateExpr::Form::kHeredoc);
  EXPECT_EQ(h.heredoc_marker, "EOT");
  EXPECT_TRUE(h.heredoc_indented);
  // The source keeps the four leading spaces and the empty line, but not the closing marker line.
  EXPECT_EQ(h.source, "    Hello ${name},\n      indented\n\n    done\n");
  // The smallest indentation, four spaces, is removed from the lines, so the one indented by six
  // keeps two. The empty line is left out of that minimum; counting its zero would prevent any
  // removal.
  EXPECT_EQ(template_text(h), "Hello ${name},\n  indented\n\ndone\n");
}

// A configuration in the shape the engine reads.
TEST(HclParse, RealisticConfiguration) {
  const std::string_view text = R"hcl(
# KELVRA Code configuration
default_model   = "anthropic/claude-sonnet"
max_tool_rounds = 40
skill_dirs      = ["~/.kelvra/skills", "./skills"]

providers {
  name     = "anthropic"
  api_key  = env("ANTHROPIC_API_KEY")   // read at load time
  base_url = "https://api.anthropic.com"

  models {
    id         = "claude-sonnet"
    max_tokens = 8192
    tool_call  = true
  }
  models {
    id = "claude-haiku"
  }
}

providers "local" {
  name    = "ollama"
  api_key = null
  models { id = "qwen" }
}

/* Servers the agent connects to. */
mcp_servers {
  name    = "files"
  command = "npx"
  args    = ["-y", "@modelcontextprotocol/server-filesystem", "${HOME}/work"]
  env {
    NODE_ENV  = "production"
    LOG_LEVEL = "debug"
  }
}

system_prompt = <<-EOT
  You are a careful engineer.
  Answer briefly.
  EOT

memory {
  enabled = true
}
)hcl";
  Result<Body> parsed = parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().display();
  const Body& body = *parsed;

  // Reduces each top-level structure to "attr" or "block" plus its name, so kinds, names and order
  // are compared at once. A structure holds one of just two alternatives, so when attribute() is
  // null block() is not.
  std::vector<std::string> top;
  for (const Structure& s : body.structures) {
    top.push_back(s.attribute() ? "attr " + s.attribute()->key : "block " + s.block()->identifier);
  }
  // Two blocks with the same identifier stay two entries and are not merged. The parentheses
  // around the braced list are needed because the preprocessor would otherwise split the macro
  // arguments at its commas.
  EXPECT_EQ(top,
            (std::vector<std::string>{"attr default_model", "attr max_tool_rounds",
                                      "attr skill_dirs", "block providers", "block providers",
                                      "block mcp_servers", "attr system_prompt", "block memory"}));

  // Index 3 is the first "providers" entry in the list above, index 4 the labelled one and index 5
  // "mcp_servers".
  const Block& first = *body.structures[3].block();
  EXPECT_EQ(first.pos, (Position{7, 1}));
  EXPECT_EQ(debug_string(first.body),
            "name = \"anthropic\"; api_key = call(env, \"ANTHROPIC_API_KEY\"); "
            "base_url = \"https://api.anthropic.com\"; "
            "models { id = \"claude-sonnet\"; max_tokens = 8192; tool_call = true; } "
            "models { id = \"claude-haiku\"; }");
  const Block& second = *body.structures[4].block();
  ASSERT_EQ(second.labels.size(), 1u);
  EXPECT_EQ(second.labels[0].kind, BlockLabel::Kind::kString);
  EXPECT_EQ(second.labels[0].value, "local");
  EXPECT_EQ(debug_string(second.body),
            "name = \"ollama\"; api_key = null; models { id = \"qwen\"; }");

  // "env" followed by a brace is a nested block here, while "env" followed by a parenthesis in the
  // first block was a function call.
  EXPECT_EQ(debug_string(body.structures[5].block()->body),
            "name = \"files\"; command = \"npx\"; "
            "args = [\"-y\", \"@modelcontextprotocol/server-filesystem\", "
            "template(\"${HOME}/work\")]; "
            "env { NODE_ENV = \"production\"; LOG_LEVEL = \"debug\"; }");

  const auto& prompt = std::get<TemplateExpr>(value_of(body, "system_prompt").value);
  // The common two spaces are dropped, and the newline of the last line stays.
  EXPECT_EQ(template_text(prompt), "You are a careful engineer.\nAnswer briefly.\n");
}

// The text mixes nodes that hold their children in a Box, because a Box must copy and compare what
// it points to and not the pointer.
TEST(HclParse, TreesCopyAndCompare) {
  const std::string_view text =
      "a = {for k, v in m : k => f(v, \"${k}\")...}\nb { c = x.y[*].z ? 1 : -2 }";
  // Two separate parses give trees that share no heap memory, so their equality can only come from
  // comparing contents.
  Result<Body> one = parse(text);
  Result<Body> two = parse(text);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(*one, *two);
  Body copy = *one;
  EXPECT_EQ(copy, *one);
  // Editing the copy must leave the original alone. The lookup of "a" in the original below also
  // depends on that.
  std::get<Attribute>(copy.structures[0].value).key = "changed";
  EXPECT_NE(copy, *one);
  EXPECT_EQ(value_of(*one, "a").kind(), ExpressionKind::kFor);
  EXPECT_EQ(kind_name(value_of(*one, "a").kind()), "for expression");
}

TEST(HclParse, NestingIsBounded) {
  // Builds "a = ", n openings, a 1 and n closings: n = 2 with "[" gives "a = [[1]]". The prefix
  // operators pass an empty closing.
  auto nested = [](int n, std::string_view open, std::string_view close) {
    std::string s = "a = ";
    for (int i = 0; i < n; ++i) s += open;
    s += "1";
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // Moderate nesting works for every construct.
  for (const auto& [open, close] : std::vector<std::pair<std::string, std::string>>{{"[", "]"},
                                                                                    {"(", ")"},
                                                                                    {"{k = ", "}"},
                                                                                    {"f(", ")"},
                                                                                    {"\"${", "}\""},
                                                                                    {"-", ""},
                                                                                    {"!", ""},
                                                                                    {"x[", "]"}}) {
    // 100 levels lie well inside the limit of 256. The 100000 tried next would risk exhausting the
    // call stack in a parser that recursed for each level without counting.
    EXPECT_TRUE(parse(nested(100, open, close)).ok()) << open;
    Result<Body> deep = parse(nested(100000, open, close));
    ASSERT_FALSE(deep.ok()) << open;
    // Only the fixed part of the message is searched for, since the column depends on the length
    // of the opening text.
    EXPECT_NE(deep.error().display().find("nesting is too deep"), std::string::npos)
        << deep.error().display();
  }
  // The limit is exact: the attribute's value is the first level.
  EXPECT_TRUE(parse(nested(kMaxNesting - 1, "[", "]")).ok());
  // 255 lists plus the number inside make exactly 256 levels. With 256 lists the number is level
  // 257, and it stands after 4 characters of prefix and 256 brackets, hence column 261.
  EXPECT_EQ(parse(nested(kMaxNesting, "[", "]")).error().display(),
            "1:261: nesting is too deep (more than 256 levels)");
  // Long operator chains build deep trees without any brackets.
  std::string chain = "a = 1";
  // Operators group to the left, so every further "+ 1" puts the whole tree so far under a new
  // node. Even if the parser handled such a chain in a loop, copying, comparing or destroying the
  // result would recurse once per level, so the depth must be limited here too.
  for (int i = 0; i < 100000; ++i) chain += " + 1";
  EXPECT_FALSE(parse(chain).ok());
  std::string blocks;
  for (int i = 0; i < 100000; ++i) blocks += "b {\n";
  EXPECT_FALSE(parse(blocks).ok());
  // Wide is fine: a long list and many attributes.
  std::string wide = "a = [";
  // Elements of one list are siblings at the same depth, so their number does not count towards
  // the limit. The comma after the last one is allowed.
  for (int i = 0; i < 100000; ++i) wide += "1,";
  wide += "]\n";
  for (int i = 0; i < 10000; ++i) wide.append("k").append(std::to_string(i)).append(" = \"v\"\n");
  Result<Body> body = parse(wide);
  ASSERT_TRUE(body.ok()) << body.error().display();
  // One list attribute plus the 10000 generated ones.
  EXPECT_EQ(body->structures.size(), 10001u);
}

// A quick stand-in for the fuzz target that runs with every test build: mutated documents either
// parse or fail with a positioned message.
TEST(HclParse, MutatedDocumentsNeverBreakTheParser) {
  // Packs many constructs into a few lines, so that a random edit is likely to land in a different
  // part of the grammar each time.
  const std::string seed =
      "a = [for i, x in xs : x * 2 if i > 0]\n"
      "b = {for k, v in m : k => v... if v != null}\n"
      "c = x.y[0].*.z[*].w.0 ? ns::f(1, \"t${v}\", rest...) : -1.5e3\n"
      "d \"l\" { e = \"\\u00e9 $${x} %{ if y }z%{ endif }\" }\n"
      "f = <<-EOT\n  ${ g } /* not a comment */\n  EOT\n"
      "h {\n  i = (1 + 2) * !j || k >= 4 # note\n}\n";
  // The unedited text has to parse; otherwise most mutants would fail at the same spot and
  // exercise little else.
  ASSERT_TRUE(parse(seed).ok()) << parse(seed).error().display();
  const std::string_view alphabet = "{}[]()=:,.*?!-+/%<>&|\"$~#\\\n \t ab01eE_";
  // A fixed seed makes a failure repeatable. The C++ standard fixes the output of mt19937 but not
  // that of its distributions, so the plain remainders below keep the documents the same across
  // standard libraries.
  std::mt19937 rng(12345);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    // Each round makes one to four edits. Deletions could empty the text, and the remainder by its
    // size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          // Removes one to three bytes; erase stops at the end of the string when fewer are left.
          text.erase(at, 1 + rng() % 3);
          break;
        case 1:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          // Any byte value can appear, including NUL and control characters. The seed is pure
          // ASCII, so a lone byte of 128 or more makes the text invalid UTF-8.
          text[at] = static_cast<char>(rng() % 256);
          break;
      }
    }
    Result<Body> body = parse(text);
    if (body.ok()) {
      ++parsed;
      // An accepted tree must also survive being copied, compared and rendered. Comparing is sound
      // even for a number that overflowed, as infinity equals itself.
      Body copy = *body;
      ASSERT_EQ(copy, *body);
      // The text is dropped on purpose; the call only has to finish for whatever tree came out.
      debug_string(copy);
    } else {
      const std::string message = body.error().display();
      // Lines count from 1, so a positioned message such as "2:5: invalid UTF-8" begins with a
      // digit from 1 to 9, never 0, and has ": " after the column.
      ASSERT_TRUE(message.find(": ") != std::string::npos && message[0] >= '1' && message[0] <= '9')
          << message;
    }
  }
  // Printed for information and not checked. A count near zero would mean that the tree checks
  // above hardly ran.
  std::cout << "mutated documents that still parse: " << parsed << " of 20000\n";
}

}  // namespace
}  // namespace kelvra::platform::hcl
