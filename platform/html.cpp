/*
 * Parses HTML with Gumbo, finds elements with a small CSS selector engine, and renders a page as
 * plain text or Markdown. Input first passes a count of open tags and then goes to Gumbo, whose
 * tree the Document owns; Elements refer to nodes of that tree and must not outlive it. Selectors
 * are compiled into alternatives and matched from their rightmost part up through the parents.
 * Searching, text extraction and rendering share one tree walk. The renderer gathers inline text
 * until a block boundary, stores it as a prefixed block, and joins the blocks at the end.
 */
#include "platform/html.hpp"

#include <gumbo.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::platform::html {
namespace {

const GumboNode* as_node(const void* node) { return static_cast<const GumboNode*>(node); }

bool is_element(const GumboNode* node) {
  // Gumbo gives template elements a node type of their own but stores them in the same v.element
  // member, so both types can be read alike.
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Call this only when has_children() holds: for text and comment nodes v.element is not the active
// member of the union.
const GumboVector& children_of(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

bool has_children(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT || is_element(node);
}

std::string tag_name(const GumboNode* node) {
  const GumboElement& element = node->v.element;
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  // Gumbo has no name for tags it does not know, so the name is cut out of the source text.
  // original_tag points into the buffer given to Document::parse(), which therefore must still
  // exist when this runs.
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return ascii_lowercase(std::string_view(piece.data, piece.length));
}

// Calls `visit(node, entering)` for every node below `root` (root included) in document order, on
// the way in and on the way out; `visit` returning false on the way in skips the node's subtree.
template <typename Visit>
void walk(const GumboNode* root, Visit&& visit) {
  // One open node and the index of its next child. Keeping these in a vector instead of recursing
  // means tree depth uses heap memory, not call stack.
  struct Frame {
    const GumboNode* node;
    unsigned int next;
  };
  std::vector<Frame> stack;
  // A node refused on the way in gets no call on the way out, so a visitor must not open any state
  // before it returns false.
  if (!visit(root, true)) return;
  if (!has_children(root)) {
    visit(root, false);
    return;
  }
  stack.push_back({root, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector& kids = children_of(top.node);
    if (top.next >= kids.length) {
      const GumboNode* done = top.node;
      stack.pop_back();
      visit(done, false);
      continue;
    }
    // The index moves on before the child is pushed, because push_back may reallocate the stack
    // and leave top dangling.
    const auto* child = static_cast<const GumboNode*>(kids.data[top.next++]);
    if (!visit(child, true)) continue;
    if (has_children(child)) {
      stack.push_back({child, 0});
    } else {
      visit(child, false);
    }
  }
}

bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

// --- nesting check ---------------------------------------------------------------------------

bool in_list(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that take no end tag, or whose end tag may be left out because the next sibling closes
// them: neither deepens the tree when repeated.
bool never_nests(std::string_view name) {
  return in_list(name,
                 {"area",   "base",     "br",       "col",     "embed", "hr",    "img",   "input",
                  "link",   "meta",     "param",    "source",  "track", "wbr",   "p",     "li",
                  "dt",     "dd",       "tr",       "td",      "th",    "thead", "tbody", "tfoot",
                  "option", "optgroup", "colgroup", "caption", "rb",    "rt",    "rp",    "rtc",
                  "html",   "head",     "body",     "frame",   "keygen"});
}

bool is_raw_text(std::string_view name) {
  return in_list(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                        "noframes", "plaintext"});
}

bool is_name_char(char c) {
  // Used for tag names and for selector identifiers. The cast matters because isalnum is undefined
  // for negative char values.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':';
}

// An upper bound of the tree's depth read from the tags alone: every start tag of an element that
// can nest opens a level, every end tag closes one. Comments, declarations and the content of raw
// text elements are skipped as the tokenizer skips them.
size_t tag_depth_bound(std::string_view html, size_t limit) {
  // Counts the levels open at the current point. In "<div><p><b>" the div and the b count and the
  // p does not, giving 2.
  size_t depth = 0;
  size_t i = 0;
  const size_t n = html.size();
  while (i < n) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= n) break;
    i = lt + 1;
    if (html.compare(i, 3, "!--") == 0) {
      size_t end = html.find("-->", i + 3);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    if (html[i] == '!' || html[i] == '?') {
      size_t end = html.find('>', i);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    bool closing = html[i] == '/';
    if (closing) ++i;
    // A '<' with no letter after it is ordinary text. The index is already past it, so the scan
    // still moves forward.
    if (i >= n || !std::isalpha(static_cast<unsigned char>(html[i]))) continue;
    size_t start = i;
    while (i < n && is_name_char(html[i])) ++i;
    const std::string name = ascii_lowercase(html.substr(start, i - start));
    // The rest of the tag, with quoted attribute values that may hold ">".
    char quote = 0;
    bool self_closing = false;
    while (i < n) {
      char c = html[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        self_closing = i > start && html[i - 1] == '/';
        break;
      }
      ++i;
    }
    if (i < n) ++i;
    if (closing) {
      if (!never_nests(name) && depth > 0) --depth;
      continue;
    }
    if (is_raw_text(name)) {
      // Up to the matching end tag, in any letter case.
      const std::string end_tag = "</" + name;
      size_t j = i;
      for (;;) {
        j = html.find("</", j);
        if (j == std::string_view::npos) {
          i = n;
          break;
        }
        if (ascii_lowercase(html.substr(j, end_tag.size())) == end_tag) {
          i = j;
          break;
        }
        j += 2;
      }
      continue;
    }
    if (self_closing || never_nests(name)) continue;
    // Scanning stops as soon as the limit is passed. Otherwise the result is the number of levels
    // still open at the end, not the peak, so it is meaningful only when compared with the limit.
    if (++depth > limit) return depth;
  }
  return depth;
}

}  // namespace

// --- Document ---------------------------------------------------------------------------------

struct Document::State {
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;
  ~State() {
    if (output != nullptr) gumbo_destroy_output(&options, output);
  }
};

Document::Document(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These members are defaulted here because State is complete only in this file. A moved-from
// Document has no state and may only be assigned to or destroyed.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::string_view html) {
  if (tag_depth_bound(html, kMaxNestingDepth) > kMaxNestingDepth) {
    return Error(ErrorKind::kParse,
                 fmt::format("HTML nests elements deeper than {} levels", kMaxNestingDepth));
  }
  // State is created before parsing so that its destructor frees the tree on every later way out.
  auto state = std::make_unique<State>();
  // The parser keeps a copy of its open-element stack with every error it records, which grows
  // with the square of the depth; no caller reads the errors.
  state->options.max_errors = 0;
  state->output = gumbo_parse_with_options(&state->options, html.data(), html.size());
  if (state->output == nullptr) return Error(ErrorKind::kParse, "the HTML parser gave no tree");
  return Document(std::move(state));
}

std::optional<Element> Document::root() const {
  if (state_->output->root == nullptr) return std::nullopt;
  return Element(state_->output->root);
}

// Walks from the document node and goes on below a match, so nested matches are returned too, in
// document order. The Elements point into this Document's tree.
std::vector<Element> Document::select(const Selector& selector) const {
  std::vector<Element> out;
  walk(state_->output->document, [&](const GumboNode* node, bool entering) {
    if (entering && is_element(node) && selector.matches(Element(node))) {
      out.push_back(Element(node));
    }
    return true;
  });
  return out;
}

// --- Element ----------------------------------------------------------------------------------

std::string Element::tag() const { return tag_name(as_node(node_)); }

// Names are compared without regard to ASCII case, and the first match wins. An attribute written
// without a value yields an empty string, which differs from nullopt for an absent one.
std::optional<std::string> Element::attribute(std::string_view name) const {
  const std::string wanted = ascii_lowercase(name);
  const GumboVector& attrs = as_node(node_)->v.element.attributes;
  for (unsigned int i = 0; i < attrs.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (ascii_lowercase(attr->name) == wanted) return std::string(attr->value);
  }
  return std::nullopt;
}

// Joins the text nodes with nothing in between, so "<p>a</p><p>b</p>" gives "ab". White space is
// trimmed at the two ends only, and the content of script elements is included.
std::string Element::text() const {
  std::string out;
  walk(as_node(node_), [&](const GumboNode* node, bool entering) {
    if (entering && is_text(node)) out += node->v.text.text;
    return true;
  });
  return std::string(trim_unicode(out));
}

// Searches the descendants and leaves the element itself out. Matching still looks at real
// ancestors, so for "div p" the div may lie above this element.
std::optional<Element> Element::select_first(const Selector& selector) const {
  std::optional<Element> found;
  const GumboNode* self = as_node(node_);
  walk(self, [&](const GumboNode* node, bool entering) {
    // The walk has no early exit. Once a match is found, refusing every further node keeps it from
    // entering more subtrees.
    if (found) return false;
    if (entering && node != self && is_element(node) && selector.matches(Element(node))) {
      found = Element(node);
      return false;
    }
    return true;
  });
  return found;
}

// --- Selector ---------------------------------------------------------------------------------

namespace {

enum class AttrOp { kExists, kEquals, kPrefix, kSuffix, kContains, kWord };

struct AttrTest {
  std::string name;  // lowercase
  AttrOp op = AttrOp::kExists;
  // Compared with case intact, unlike the name.
  std::string value;
};

// The words are views into text, so it must outlive the result. Runs of white space and blanks at
// the ends produce no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && kAsciiWhiteSpace.find(text[i]) != std::string_view::npos) ++i;
    size_t start = i;
    while (i < text.size() && kAsciiWhiteSpace.find(text[i]) == std::string_view::npos) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

struct Selector::Compound {
  std::optional<std::string> tag;  // lowercase; absent for "*" or no type
  std::vector<AttrTest> attrs;     // classes and ids are attribute tests too

  // The tag and every attribute test must hold; the first failure decides. A compound with
  // neither, from "*", matches any element.
  bool matches(const GumboNode* node) const {
    if (!is_element(node)) return false;
    if (tag && tag_name(node) != *tag) return false;
    Element element(node);
    for (const AttrTest& test : attrs) {
      std::optional<std::string> value = element.attribute(test.name);
      if (!value) return false;
      switch (test.op) {
        case AttrOp::kExists:
          break;
        case AttrOp::kEquals:
          if (*value != test.value) return false;
          break;
        case AttrOp::kPrefix:
          // Every string starts with, ends with and contains the empty string, so an empty operand
          // is made to match nothing in these three cases.
          if (test.value.empty() || !value->starts_with(test.value)) return false;
          break;
        case AttrOp::kSuffix:
          if (test.value.empty() || !value->ends_with(test.value)) return false;
          break;
        case AttrOp::kContains:
          if (test.value.empty() || value->find(test.value) == std::string::npos) return false;
          break;
        case AttrOp::kWord: {
          // Whole words are compared, so ".nav" matches class="top nav" but not class="navbar". An
          // operand that is empty or holds a space matches nothing, since no word is like that.
          auto words = split_words(*value);
          if (std::find(words.begin(), words.end(), test.value) == words.end()) return false;
          break;
        }
      }
    }
    return true;
  }
};

struct Selector::Complex {
  // compounds[0] is the leftmost; child[i] tells whether compounds[i] and compounds[i + 1] are
  // joined by ">" (else by a space).
  std::vector<Compound> compounds;
  // Holds one entry fewer than compounds, as compile() adds one for each compound after the first.
  std::vector<bool> child;

  // Whether compounds[0..=last] match with compounds[last] on `node`.
  bool matches_at(const GumboNode* node, size_t last) const {
    // The rightmost compound is tested first because it must fit the node itself; the ones to its
    // left are then looked for among the ancestors.
    if (!compounds[last].matches(node)) return false;
    if (last == 0) return true;
    const GumboNode* up = node->parent;
    if (child[last - 1]) {
      return up != nullptr && is_element(up) && matches_at(up, last - 1);
    }
    // Each ancestor has to be tried, not just the nearest that fits. For "main > div a" on an a
    // inside main > div > div, the inner div fails because its parent is a div, and the outer one
    // succeeds. The climb ends at the document node, which is no element.
    for (; up != nullptr && is_element(up); up = up->parent) {
      if (matches_at(up, last - 1)) return true;
    }
    return false;
  }
};

// Defaulted here because Compound and Complex are complete only in this file. A
// default-constructed Selector has no alternatives and matches nothing.
Selector::Selector() = default;
Selector::Selector(Selector&&) noexcept = default;
Selector& Selector::operator=(Selector&&) noexcept = default;
Selector::~Selector() = default;

bool Selector::matches(const Element& element) const {
  const GumboNode* node = as_node(element.node());
  return std::any_of(alternatives_.begin(), alternatives_.end(), [&](const Complex& complex) {
    // The subtraction relies on compile() storing no alternative without at least one compound.
    return complex.matches_at(node, complex.compounds.size() - 1);
  });
}

// Parses left to right in one pass, with i as the cursor shared by the lambdas below. Each turn of
// the loop reads one compound and then the combinator, comma or end that follows it. Empty text, a
// trailing comma and a trailing ">" all fail with "a selector expected", because a compound must
// come next.
Result<Selector> Selector::compile(std::string_view text) {
  size_t i = 0;
  auto fail = [&](std::string_view expected) {
    // Reports where the cursor stands at the moment of failure. For a missing closing quote that
    // is just after the opening one.
    return Error(ErrorKind::kParse, fmt::format("{} expected at offset {}", expected, i));
  };
  auto skip_space = [&] {
    bool any = false;
    while (i < text.size() && kAsciiWhiteSpace.find(text[i]) != std::string_view::npos) {
      ++i;
      any = true;
    }
    return any;
  };
  // May return an empty string without moving the cursor, so callers that need a name check for
  // that. Non-ASCII bytes are accepted, which keeps names in other scripts whole.
  auto ident = [&]() -> std::string {
    size_t start = i;
    while (i < text.size() &&
           (is_name_char(text[i]) || static_cast<unsigned char>(text[i]) >= 0x80))
      ++i;
    return std::string(text.substr(start, i - start));
  };

  Selector selector;
  Complex complex;
  // Set by ">" and used when the next compound is stored; a plain space leaves it false, meaning
  // any ancestor will do.
  bool pending_child = false;
  skip_space();
  while (true) {
    Compound compound;
    bool any = false;
    if (i < text.size() && text[i] == '*') {
      ++i;
      any = true;
    } else if (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
      compound.tag = ascii_lowercase(ident());
      any = true;
    }
    // Parts may follow each other freely, so "a.x#y[href]" becomes one tag and three attribute
    // tests.
    while (i < text.size() && (text[i] == '.' || text[i] == '#' || text[i] == '[')) {
      char c = text[i++];
      if (c == '.' || c == '#') {
        std::string name = ident();
        if (name.empty()) return fail(c == '.' ? "a class name" : "an id");
        // A class is one word of the class attribute, whereas an id must equal the whole value.
        compound.attrs.push_back(
            {c == '.' ? "class" : "id", c == '.' ? AttrOp::kWord : AttrOp::kEquals, name});
      } else {
        skip_space();
        AttrTest test;
        test.name = ascii_lowercase(ident());
        if (test.name.empty()) return fail("an attribute name");
        skip_space();
        // With "]" straight after the name the test keeps kExists. Otherwise an operator is
        // required: for "^=" the sign is taken first and the "=" is checked after it.
        if (i < text.size() && text[i] != ']') {
          static constexpr std::pair<char, AttrOp> kOps[] = {{'^', AttrOp::kPrefix},
                                                             {'$', AttrOp::kSuffix},
                                                             {'*', AttrOp::kContains},
                                                             {'~', AttrOp::kWord}};
          test.op = AttrOp::kEquals;
          // At most one operator sign, and only where the text has a character.
          for (auto [symbol, op] : kOps) {
            if (text[i] == symbol) {
              test.op = op;
              ++i;
              break;
            }
          }
          if (i >= text.size() || text[i] != '=') return fail("\"=\"");
          ++i;
          skip_space();
          if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
            char quote = text[i++];
            // Quoted values have no escapes: everything up to the next quote of the same kind is
            // taken as it stands.
            size_t end = text.find(quote, i);
            if (end == std::string_view::npos) return fail("a closing quote");
            test.value = std::string(text.substr(i, end - i));
            i = end + 1;
          } else {
            // An unquoted value is limited to identifier characters, so one holding a dot or slash
            // needs quotes.
            test.value = ident();
            if (test.value.empty()) return fail("an attribute value");
          }
          skip_space();
        }
        if (i >= text.size() || text[i] != ']') return fail("\"]\"");
        ++i;
        compound.attrs.push_back(std::move(test));
      }
      any = true;
    }
    if (!any) return fail("a selector");
    // Done before the compound is added, so the first compound of an alternative records no
    // combinator.
    if (!complex.compounds.empty()) complex.child.push_back(pending_child);
    complex.compounds.push_back(std::move(compound));
    pending_child = false;

    // White space may be a combinator or just padding around ",", ">" or the end, so it is skipped
    // first and remembered until the next character settles which.
    bool spaced = skip_space();
    if (i >= text.size()) break;
    if (text[i] == ',') {
      ++i;
      selector.alternatives_.push_back(std::move(complex));
      // The moved-from value is replaced so that the next alternative starts with empty lists.
      complex = Complex{};
      skip_space();
      continue;
    }
    if (text[i] == '>') {
      ++i;
      pending_child = true;
      skip_space();
      continue;
    }
    // Without a space, a character that cannot extend the compound is an error: "a*" fails while
    // "a *" means any descendant of a.
    if (!spaced) return fail("a combinator or \",\"");
  }
  selector.alternatives_.push_back(std::move(complex));
  return selector;
}

// --- rendering --------------------------------------------------------------------------------

namespace {

enum class Mode { kText, kMarkdown };

struct Block {
  std::string first_prefix;  // before the first line
  std::string rest_prefix;   // before every further line
  std::string text;          // "\n" marks a hard line break
  bool preformatted = false;
  bool tight = false;  // joined to a tight neighbour by one line feed instead of an empty line
};

// Each character counts as one column, whatever its display width.
size_t columns(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += utf8_char_length(text, i)) ++count;
  return count;
}

// These tags end the running paragraph when entered and when left. Table cells are absent, so the
// cells of a row gather in one line.
bool is_block(std::string_view tag) {
  return in_list(
      tag,
      {"p",        "div",    "section",    "article",    "header", "footer",  "main",    "nav",
       "aside",    "h1",     "h2",         "h3",         "h4",     "h5",      "h6",      "ul",
       "ol",       "li",     "blockquote", "pre",        "table",  "tr",      "hr",      "dl",
       "dt",       "dd",     "figure",     "figcaption", "form",   "address", "details", "summary",
       "fieldset", "center", "body",       "caption",    "thead",  "tbody",   "tfoot",   "menu"});
}

// The whole subtree of these tags is dropped, including any text in it.
bool is_skipped(std::string_view tag) {
  return in_list(tag, {"script", "style", "head", "template", "noscript", "iframe", "object",
                       "embed", "svg", "math", "canvas", "select", "button", "input", "textarea",
                       "title", "meta", "link", "base"});
}

// Holds the state of a single rendering. Nothing is reset afterwards, so each document needs a new
// Renderer.
class Renderer {
 public:
  Renderer(Mode mode, size_t width) : mode_(mode), width_(width) {}

  std::string render(const GumboNode* root) {
    walk(root, [&](const GumboNode* node, bool entering) {
      return entering ? enter(node) : (leave(node), true);
    });
    // Text that no block element closed is still in inline_ and would be lost without this.
    flush();
    return assemble();
  }

 private:
  struct List {
    bool ordered;
    // Number for the next item of an ordered list, counted from 1.
    size_t next;
  };

  bool md() const { return mode_ == Mode::kMarkdown; }

  void add_inline(std::string_view text) {
    // Preformatted text is kept exactly as written, apart from the white space handling below.
    if (pre_depth_ > 0) {
      pre_text_ += text;
      return;
    }
    for (size_t i = 0; i < text.size();) {
      size_t ws = unicode_white_space_at(text, i);
      if (ws > 0) {
        // Looks at what is already gathered, so white space also collapses across text nodes: "a "
        // followed by " b" gives "a b". Leading white space is dropped.
        if (!inline_.empty() && inline_.back() != ' ' && inline_.back() != '\n') inline_ += ' ';
        i += ws;
        continue;
      }
      size_t len = utf8_char_length(text, i);
      inline_.append(text.substr(i, len));
      i += len;
    }
  }

  // Markers skip the white space handling, which keeps their own spaces. Inside pre they are left
  // out, as they would show up as literal text.
  void add_marker(std::string_view marker) {
    if (pre_depth_ == 0) inline_ += marker;
  }

  std::string indent() const {
    // The outermost list is not indented; each level below it adds two spaces. The test for an
    // empty list avoids an unsigned wrap-around.
    return std::string(2 * (lists_.empty() ? 0 : lists_.size() - 1), ' ');
  }

  std::string quote_prefix() const {
    std::string prefix;
    for (int i = 0; i < quote_depth_; ++i) prefix += "> ";
    return prefix;
  }

  void emit(std::string text, bool tight, bool preformatted = false) {
    Block block;
    std::string base = quote_prefix() + indent();
    // With one quote level, a list at the second level and marker "10. ", the first line starts
    // with "> ", two spaces and the marker, and further lines have four spaces in place of the
    // marker.
    block.first_prefix = base + item_marker_;
    block.rest_prefix = base + std::string(columns(item_marker_), ' ');
    // The marker is used up here, so the item's later blocks do not repeat it.
    item_marker_.clear();
    block.text = std::move(text);
    block.tight = tight;
    block.preformatted = preformatted;
    blocks_.push_back(std::move(block));
  }

  // Ends the running paragraph: its text, tidied, becomes a block.
  void flush() {
    std::string text;
    // Spaces next to hard breaks are dropped.
    for (size_t i = 0; i < inline_.size(); ++i) {
      char c = inline_[i];
      if (c == ' ' && (text.empty() || text.back() == '\n' ||
                       (i + 1 < inline_.size() && inline_[i + 1] == '\n'))) {
        continue;
      }
      text += c;
    }
    inline_.clear();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    while (!text.empty() && text.front() == '\n') text.erase(0, 1);
    // Returning before emit() keeps a waiting item marker. In "<li><p>x</p></li>" entering the p
    // flushes nothing, and the marker then goes to the block for "x".
    if (text.empty()) return;
    // The tight flag is worked out before emit() runs and clears the marker. Table rows and list
    // content are therefore joined without empty lines.
    emit(std::move(text), in_row_ || !item_marker_.empty() || !lists_.empty());
  }

  bool enter(const GumboNode* node) {
    if (is_text(node)) {
      add_inline(node->v.text.text);
      return true;
    }
    if (node->type == GUMBO_NODE_DOCUMENT) return true;
    if (!is_element(node)) return false;  // comments
    const std::string tag = tag_name(node);
    // Returns before any state changes, as leave() is not called for a skipped node.
    if (is_skipped(tag)) return false;
    Element element(node);
    // Must come before the state changes below, so that text gathered so far is emitted with the
    // old indent and marker. In "<li>a<ul>" the "a" still belongs to the outer level.
    if (is_block(tag)) flush();
    if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
      // The digit gives the number of signs: h2 adds "## ".
      if (md()) add_marker(std::string(static_cast<size_t>(tag[1] - '0'), '#') + " ");
    } else if (tag == "ul" || tag == "ol" || tag == "menu") {
      lists_.push_back({tag == "ol", 1});
    } else if (tag == "li") {
      // An item outside any list gets an unordered one, so that back() has something to return.
      if (lists_.empty()) lists_.push_back({false, 1});
      List& list = lists_.back();
      item_marker_ =
          list.ordered ? fmt::format("{}. ", list.next++) : std::string(md() ? "- " : "* ");
    } else if (tag == "blockquote") {
      ++quote_depth_;
    } else if (tag == "pre") {
      // Nested pre elements are counted, and just the outermost one clears the buffer and later
      // emits it.
      if (pre_depth_++ == 0) pre_text_.clear();
    } else if (tag == "br") {
      if (pre_depth_ > 0) {
        pre_text_ += '\n';
      } else {
        inline_ += md() ? "  \n" : "\n";
      }
    } else if (tag == "hr") {
      emit("---", false);
    } else if (tag == "tr") {
      in_row_ = true;
      cells_ = 0;
      if (md()) add_marker("| ");
    } else if (tag == "td" || tag == "th") {
      // Plain text puts the separator before each cell but the first, giving "a | b". Markdown
      // opens the row with "| " and closes each cell in leave().
      if (!md() && cells_ > 0) add_marker(" | ");
      ++cells_;
    } else if (tag == "table") {
      rows_ = 0;
    } else if (md() && (tag == "strong" || tag == "b")) {
      add_marker("**");
    } else if (md() && (tag == "em" || tag == "i")) {
      add_marker("*");
    } else if (md() && tag == "code") {
      add_marker("`");
    } else if (md() && tag == "a" && element.attribute("href")) {
      // An a without href gets no bracket here, and leave() makes the same test, so the brackets
      // stay paired.
      add_marker("[");
    } else if (tag == "img") {
      std::string alt = element.attribute("alt").value_or("");
      if (md()) {
        add_marker(fmt::format("![{}]({})", alt, element.attribute("src").value_or("")));
      } else {
        add_inline(alt);
      }
    }
    return true;
  }

  void leave(const GumboNode* node) {
    if (!is_element(node)) return;
    const std::string tag = tag_name(node);
    if (tag == "ul" || tag == "ol" || tag == "menu") {
      // Flushes while the list is still open, so its last item keeps its own indent.
      flush();
      if (!lists_.empty()) lists_.pop_back();
      return;
    }
    if (tag == "blockquote") {
      // The remaining text must be emitted before the depth drops, or it would lose its "> ".
      flush();
      if (quote_depth_ > 0) --quote_depth_;
      return;
    }
    if (tag == "pre") {
      if (pre_depth_ == 0) return;
      --pre_depth_;
      if (pre_depth_ == 0) {
        std::string text = std::move(pre_text_);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // Marked as preformatted so that assemble() neither wraps it nor merges its spaces. It is
        // not tight, so an empty line sets it off from its neighbours.
        if (!text.empty()) emit(md() ? "```\n" + text + "\n```" : text, false, true);
      }
      return;
    }
    if (tag == "td" || tag == "th") {
      if (md()) add_marker(" | ");
      return;
    }
    if (tag == "tr") {
      while (md() && !inline_.empty() && inline_.back() == ' ') inline_.pop_back();
      // in_row_ is still set here, which makes the row tight and puts consecutive rows on adjacent
      // lines.
      flush();
      // Markdown needs a rule after the header row, so the first row of a table is treated as one.
      // Two cells give "| --- | --- |".
      if (md() && rows_ == 0 && cells_ > 0) {
        std::string rule = "|";
        for (size_t i = 0; i < cells_; ++i) rule += " --- |";
        emit(rule, true);
      }
      ++rows_;
      in_row_ = false;
      return;
    }
    if (md() && (tag == "strong" || tag == "b")) {
      add_marker("**");
    } else if (md() && (tag == "em" || tag == "i")) {
      add_marker("*");
    } else if (md() && tag == "code") {
      add_marker("`");
    } else if (md() && tag == "a") {
      if (auto href = Element(node).attribute("href")) add_marker("](" + *href + ")");
    }
    if (is_block(tag)) flush();
  }

  // Words of one line packed into lines of at most `room` columns (a longer word stands alone).
  static std::vector<std::string> wrap(std::string_view line, size_t room) {
    // Fills each line greedily. With room 7, "aa bbb cc" gives "aa bbb" (6 columns), as adding "
    // cc" would make 9, and then "cc". A line without words gives an empty result.
    std::vector<std::string> out;
    std::string current;
    size_t current_cols = 0;
    for (std::string_view word : split_words(line)) {
      size_t cols = columns(word);
      if (!current.empty() && current_cols + 1 + cols > room) {
        out.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        current.clear();
        current_cols = 0;
      }
      if (!current.empty()) {
        current += ' ';
        ++current_cols;
      }
      current += word;
      current_cols += cols;
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
  }

  std::string assemble() const {
    std::string out;
    const Block* previous = nullptr;
    for (const Block& block : blocks_) {
      // Both neighbours must be tight; a list next to a plain paragraph still gets an empty line
      // between.
      if (previous != nullptr) out += (previous->tight && block.tight) ? "\n" : "\n\n";
      previous = &block;
      std::vector<std::string> lines;
      size_t start = 0;
      // Using <= lets an empty last line through as well. For "a\nb" start takes the values 0 and
      // 2, then 4, which ends the loop.
      while (start <= block.text.size()) {
        size_t end = block.text.find('\n', start);
        if (end == std::string::npos) end = block.text.size();
        std::string_view line(block.text.data() + start, end - start);
        // A width of 0 turns wrapping off.
        if (block.preformatted || width_ == 0) {
          lines.emplace_back(line);
        } else {
          size_t prefix = std::max(columns(block.first_prefix), columns(block.rest_prefix));
          // Width 10 with a prefix of 4 leaves room for 6. If the prefix uses up the width, room
          // is 1 and each word gets its own line; the test also keeps the subtraction from
          // wrapping around.
          size_t room = width_ > prefix + 1 ? width_ - prefix : 1;
          for (std::string& piece : wrap(line, room)) lines.push_back(std::move(piece));
        }
        start = end + 1;
      }
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += i == 0 ? block.first_prefix : block.rest_prefix;
        out += lines[i];
      }
    }
    return out;
  }

  Mode mode_;
  size_t width_;
  std::vector<Block> blocks_;
  std::string inline_;
  // Raw content of the open pre element, kept apart from inline_ so that its spaces and line
  // breaks survive.
  std::string pre_text_;
  // Waits for the next emitted block, or until another li replaces it.
  std::string item_marker_;
  std::vector<List> lists_;
  int quote_depth_ = 0;
  int pre_depth_ = 0;
  bool in_row_ = false;
  // Cells seen in the current row; sets the length of the Markdown rule.
  size_t cells_ = 0;
  // Rows finished since the last table start; zero marks the row that gets the rule.
  size_t rows_ = 0;
};

Result<std::string> render(std::string_view html, Mode mode, size_t width) {
  // The document stays alive in this scope until rendering is done, as the renderer works on bare
  // node pointers.
  KELVRA_ASSIGN_OR_RETURN(Document document, Document::parse(html));
  std::optional<Element> root = document.root();
  if (!root) return std::string();
  return Renderer(mode, width).render(as_node(root->node()));
}

}  // namespace

Result<std::string> html_to_text(std::string_view html, size_t width) {
  return render(html, Mode::kText, width);
}

Result<std::string> html_to_markdown(std::string_view html) {
  // Width 0 because wrapping would split table rows and headings, which Markdown needs on one
  // line.
  return render(html, Mode::kMarkdown, 0);
}

}  // namespace kelvra::platform::html
