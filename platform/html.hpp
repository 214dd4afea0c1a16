// HTML: a tolerant HTML5 parse (gumbo), a subset of CSS selectors over it, and two renderings of a
// page, as plain text wrapped at a width and as Markdown.
//
// Every walk over the tree is iterative, so no page nests deep enough to exhaust the stack. The
// parser's own cost grows with the square of the nesting depth, so a page that nests elements
// deeper than kMaxNestingDepth is refused before it is parsed.
//
// Selectors: type (`div`, `*`), `.class`, `#id`, `[attr]`, `[attr=v]`, `[attr^=v]`, `[attr$=v]`,
// `[attr*=v]`, `[attr~=v]` (values quoted or bare), compounds of these, the descendant (space) and
// child (`>`) combinators, and lists (`a, b`). Type and attribute names match without regard to
// ASCII case; values, classes and ids match exactly.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kelvra::platform::html {

inline constexpr size_t kMaxNestingDepth = 4096;

class Selector;

// One element of a parsed document; valid while its Document lives.
class Element {
 public:
  // The lowercase tag name ("div"; an unknown tag as written, lowercased).
  std::string tag() const;
  // The attribute's value as the parser decoded it (character references resolved), untrimmed.
  std::optional<std::string> attribute(std::string_view name) const;
  // All text below the element, joined without separators, trimmed of Unicode white space at both
  // ends; inner white space stays.
  std::string text() const;
  // The first descendant (not the element itself) in document order that matches, the match
  // judged within the whole document.
  std::optional<Element> select_first(const Selector& selector) const;

  // The parser's node behind the element, for the toolkit's own walks.
  explicit Element(const void* node) : node_(node) {}
  const void* node() const { return node_; }
  friend bool operator==(const Element& a, const Element& b) { return a.node_ == b.node_; }

 private:
  const void* node_;
};

class Document {
 public:
  // Never fails on malformed markup; fails only on nesting deeper than kMaxNestingDepth.
  static Result<Document> parse(std::string_view html);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // Every element matching, in document order, nested matches included.
  std::vector<Element> select(const Selector& selector) const;
  std::optional<Element> root() const;

 private:
  struct State;
  explicit Document(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Selector {
 public:
  // Fails with the position and what was expected when `text` is outside the subset.
  static Result<Selector> compile(std::string_view text);
  bool matches(const Element& element) const;

  struct Compound;
  struct Complex;
  Selector(Selector&&) noexcept;
  Selector& operator=(Selector&&) noexcept;
  ~Selector();

 private:
  Selector();
  std::vector<Complex> alternatives_;
};

// The page as plain text: blocks separated by empty lines, list items marked "* " or "1. ",
// table cells separated by " | ", links and emphasis as their text; lines wrapped at `width`
// columns where words allow.
Result<std::string> html_to_text(std::string_view html, size_t width);

// The page as Markdown: ATX headings, "**" and "*" emphasis, inline code and fenced blocks,
// "[text](href)" links and "![alt](src)" images, "-" and "1." lists, "> " quotes and pipe tables.
// Script, style and other non-content elements are left out in both renderings.
Result<std::string> html_to_markdown(std::string_view html);

}  // namespace kelvra::platform::html
