/*
 * Pins down the selector subset, the two renderings and the nesting limit, with small pages
 * written inline. Selector tests go through two helpers that unwrap a parsed page or a compiled
 * selector; the others call the library directly, since they check the result itself. Rendering
 * tests compare whole outputs, so a change to spacing or block separation shows up here.
 */
#include "platform/html.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kelvra::platform::html {
namespace {

// gtest's ASSERT macros need a function returning void, so a failure is only recorded here and
// value() is still called: pass only markup that must parse.
Document parse(std::string_view text) {
  auto document = Document::parse(text);
  EXPECT_TRUE(document.ok());
  return std::move(document).value();
}

Selector compile(std::string_view text) {
  auto selector = Selector::compile(text);
  EXPECT_TRUE(selector.ok()) << text << ": " << (selector.ok() ? "" : selector.error().display());
  return std::move(selector).value();
}

TEST(HtmlSelectorTest, SelectsInDocumentOrderWithTheSubset) {
  Document doc = parse(
      "<div class='result'><h3><a href='https://a.test/' data-mdurl=''>A &amp; B</a></h3>"
      "<p class='snip x'> one\n two </p></div>"
      "<div class='snippet' data-type='web'><a href='/rel'>rel</a><a href='http://b.test'>b</a>"
      "<div class='result'>nested</div></div>");
  struct Case {
    std::string selector;
    std::vector<std::string> texts;
  };
  // Texts are joined without separators, hence "relbnested"; the space in "A & B one" is the
  // paragraph's own leading one, while its trailing space is trimmed. The "$=" case skips the
  // first link, whose address ends in a slash.
  const Case cases[] = {
      {".result", {"A & B one\n two", "nested"}},
      {".result h3 a", {"A & B"}},
      {"div.snippet[data-type=\"web\"]", {"relbnested"}},
      {"a[href^=\"http\"]", {"A & B", "b"}},
      {"h3 a, .snip", {"A & B", "one\n two"}},
      {"div > p.x", {"one\n two"}},
      {"DIV > A[HREF$='.test']", {"b"}},
      {"[data-mdurl]", {"A & B"}},
      {"p.missing", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (const Element& element : doc.select(compile(c.selector))) texts.push_back(element.text());
    EXPECT_EQ(texts, c.texts) << c.selector;
  }
  std::vector<Element> items = doc.select(compile(".result"));
  // Stops the test before the indexing below could go out of range.
  ASSERT_EQ(items.size(), 2u);
  auto link = items[0].select_first(compile("a"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->attribute("href"), "https://a.test/");
  EXPECT_EQ(link->attribute("data-mdurl"), "");
  EXPECT_EQ(link->attribute("title"), std::nullopt);
  // Matching counts ancestors outside the item; the item is never its own match.
  EXPECT_TRUE(items[1].select_first(compile(".snippet .result")) == std::nullopt);
  // The outer element is itself a div, so getting "nested" shows that the search starts below it.
  auto outer = doc.select(compile(".snippet"))[0];
  EXPECT_EQ(outer.select_first(compile("div"))->text(), "nested");
}

TEST(HtmlSelectorTest, RejectsWhatItDoesNotKnow) {
  // Many of these end inside a bracket, an operator or a quoted value, where the text runs out
  // before the parser has what it needs.
  for (const char* bad : {"", "a[", "a[href^]", ":hover", "a >", ".", "a[x='y", "Y[a$", "Y[a^",
                          "[a^$=x]", "[a$*=x]", "[a~", "a[b=", "a[b=']"}) {
    EXPECT_FALSE(Selector::compile(bad).ok()) << bad;
  }
}

TEST(HtmlTextTest, PlainRenderingWrapsAtTheWidth) {
  const std::string html =
      "<html><head><title>T</title><style>p{}</style></head><body>"
      "<h1>Heading</h1><p>alpha beta gamma delta epsilon zeta eta theta</p>"
      "<ul><li>one</li><li>two<ol><li>inner</li></ol></li></ul>"
      "<pre>  keep   this\n  as is</pre>"
      "<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>"
      "<p>line<br>break <a href='x'>link</a></p><script>hidden()</script></body></html>";
  auto text = html_to_text(html, 20);
  ASSERT_TRUE(text.ok());
  // At width 20, "alpha beta gamma" takes 16 columns and " delta" would make 22, so the line
  // breaks there. Preformatted text keeps its spaces.
  EXPECT_EQ(*text,
            "Heading\n\nalpha beta gamma\ndelta epsilon zeta\neta theta\n\n* one\n* two\n  1. "
            "inner\n\n  keep   this\n  as is\n\na | b\n1 | 2\n\nline\nbreak link");
  // Widths 1 and 5 are narrower than words such as "epsilon"; rendering must still succeed.
  for (size_t width : {1u, 5u, 80u, 120u}) {
    auto wrapped = html_to_text(html, width);
    ASSERT_TRUE(wrapped.ok());
    EXPECT_EQ(wrapped->find("hidden"), std::string::npos);
  }
}

TEST(HtmlMarkdownTest, ConvertsTheCommonElements) {
  auto md = html_to_markdown(
      "<h2>Title</h2><p>Some <strong>bold</strong>, <em>em</em> and <code>x</code> with "
      "<a href='https://e.test'>a link</a> <img src='i.png' alt='pic'>.</p>"
      "<blockquote><p>quoted</p></blockquote><ul><li>a</li><li>b</li></ul>"
      "<pre><code>int x;\n</code></pre><table><tr><th>h1</th><th>h2</th></tr>"
      "<tr><td>c1</td><td>c2</td></tr></table>");
  ASSERT_TRUE(md.ok());
  // The newline ending the code block adds no empty line before the closing fence.
  EXPECT_EQ(*md,
            "## Title\n\nSome **bold**, *em* and `x` with [a link](https://e.test) "
            "![pic](i.png).\n\n> quoted\n\n- a\n- b\n\n```\nint x;\n```\n\n| h1 | h2 |\n"
            "| --- | --- |\n| c1 | c2 |");
}

TEST(HtmlParseTest, HostileNestingIsRefusedQuickly) {
  const auto start = std::chrono::steady_clock::now();
  std::string deep;
  // Each unclosed div nests in the one before, a million levels against a limit of 4096.
  for (int i = 0; i < 1000000; ++i) deep += "<div>";
  auto refused = Document::parse(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "HTML nests elements deeper than 4096 levels");
  EXPECT_FALSE(html_to_text(deep, 80).ok());

  // Elements that close themselves, or are closed by their next sibling, never deepen the tree.
  std::string flat;
  // Counting start tags without an end tag would reach 400,000 here and wrongly refuse the page.
  for (int i = 0; i < 100000; ++i) flat += "<p>x<li>y<br><img src=a>";
  // Tags inside a script are text, so they add no depth.
  flat += "<script><div><div><div></script>";
  EXPECT_TRUE(Document::parse(flat).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kelvra::platform::html
