/*
 * Turns HCL text into a Body tree by recursive descent, pulling tokens from the lexer on demand.
 * Control runs from parse() through bodies and structures to expressions, and quoted strings and
 * heredocs switch to character scanning that re-enters the expression parser at each
 * interpolation. What the next token is depends on three pieces of shared state: the cursor, the
 * scan limit and a stack of newline modes, so the order in which they change matters. Errors
 * travel as a thrown SyntaxError carrying a byte offset, which parse() alone turns into an Error
 * with line and column. Recursion and tree height are bounded separately, since loops can build
 * tall trees without recursing.
 */
#include "platform/hcl/hcl.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "platform/hcl/internal/lexer.hpp"

namespace kelvra::platform::hcl {
namespace {

using internal::Lexer;
using internal::SyntaxError;
using internal::Tok;
using internal::Token;

// Shared by the two depth checks, the Nesting guard and make(). Kept out of line so that the
// formatting does not enlarge the frames of the recursive functions.
[[gnu::noinline]] std::string too_deep() {
  return fmt::format("nesting is too deep (more than {} levels)", kMaxNesting);
}

// An expression with the depth of its tree, so that no tree can outgrow what recursive walkers
// (the destructor included) handle on an ordinary stack. The expression is on the heap from the
// start, so that the recursive functions carry a pointer in their frames, not a whole expression.
struct Node {
  Box<Expression> expr;
  int depth = 1;
};

// An absent part counts as 0, so it cannot win the maximum that parse_for takes over its children.
int depth_of(const std::optional<Node>& n) { return n ? n->depth : 0; }

// A higher number binds tighter. The -1 for other tokens is what ends the loop in
// parse_operations, so a closing bracket, a newline or a `?` stops an operand chain.
int binary_precedence(Tok t) {
  switch (t) {
    case Tok::kOr:
      return 1;
    case Tok::kAnd:
      return 2;
    case Tok::kEq:
    case Tok::kNotEq:
      return 3;
    case Tok::kLess:
    case Tok::kLessEq:
    case Tok::kGreater:
    case Tok::kGreaterEq:
      return 4;
    case Tok::kPlus:
    case Tok::kMinus:
      return 5;
    case Tok::kStar:
    case Tok::kSlash:
    case Tok::kPercent:
      return 6;
    default:
      return -1;
  }
}

// The default stands for `%`. Call this just for tokens that binary_precedence accepts, because
// anything else would silently become kMod.
BinaryOperator binary_operator(Tok t) {
  switch (t) {
    case Tok::kOr:
      return BinaryOperator::kOr;
    case Tok::kAnd:
      return BinaryOperator::kAnd;
    case Tok::kEq:
      return BinaryOperator::kEq;
    case Tok::kNotEq:
      return BinaryOperator::kNotEq;
    case Tok::kLess:
      return BinaryOperator::kLess;
    case Tok::kLessEq:
      return BinaryOperator::kLessEq;
    case Tok::kGreater:
      return BinaryOperator::kGreater;
    case Tok::kGreaterEq:
      return BinaryOperator::kGreaterEq;
    case Tok::kPlus:
      return BinaryOperator::kAdd;
    case Tok::kMinus:
      return BinaryOperator::kSub;
    case Tok::kStar:
      return BinaryOperator::kMul;
    case Tok::kSlash:
      return BinaryOperator::kDiv;
    default:
      return BinaryOperator::kMod;
  }
}

// Returns -1 for a character that is not a hexadecimal digit; decode_escape uses the same value
// for running out of input.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses one text once. The source is held as a view, so it must outlive the parser, but names and
// strings are copied into the tree, which does not refer back to it.
class Parser {
 public:
  explicit Parser(std::string_view src) : lex_(src), src_(src), limit_(src.size()) {}

  Body parse_document() {
    // A byte order mark is an editor's artefact, not content.
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    Body body = parse_body(/*top=*/true);
    return body;
  }

  Position position_of(size_t offset) const { return lex_.position_of(offset); }

 private:
  // ---- token access -------------------------------------------------------------------------

  bool skipping_newlines() const { return !skip_newlines_.empty() && skip_newlines_.back(); }

  // Remembers the last token scanned. The key holds the cursor, the limit and the newline mode,
  // because the same position can give a different token when newlines are skipped or the limit is
  // narrowed. Code that assigns pos_ or limit_ directly therefore has no cache to reset.
  Token peek() {
    bool skip = skipping_newlines();
    if (!cache_valid_ || cache_pos_ != pos_ || cache_limit_ != limit_ || cache_skip_ != skip) {
      cache_ = lex_.scan(pos_, limit_, skip);
      cache_pos_ = pos_;
      cache_limit_ = limit_;
      cache_skip_ = skip;
      cache_valid_ = true;
    }
    return cache_;
  }

  // Puts the cursor right behind the token, with no look past it. Templates depend on this: after
  // the opening quote, pos_ is at the first character of the string, spaces included.
  Token next() {
    Token t = peek();
    pos_ = t.end;
    return t;
  }

  // The token after `t`, in the current newline mode.
  Token peek_after(const Token& t) { return lex_.scan(t.end, limit_, skipping_newlines()); }

  // Keywords reach the parser as plain identifiers and get meaning from where they stand, so `for
  // = 1` is still a valid attribute.
  bool is_keyword(const Token& t, std::string_view word) const {
    return t.kind == Tok::kIdent && lex_.text(t) == word;
  }

  // Checks before consuming, so the error points at the offending token and not behind it.
  Token expect(Tok kind, std::string_view what) {
    Token t = peek();
    if (t.kind != kind) fail_expected(t, what);
    return next();
  }

  // The failure paths stay out of line: the recursive descent functions' frames then hold no
  // formatting buffers, which keeps the stack needed at the deepest nesting small.
  [[noreturn, gnu::noinline, gnu::cold]] void fail(const Token& t, std::string_view what) const {
    throw SyntaxError{t.begin, std::string(what)};
  }
  [[noreturn, gnu::noinline, gnu::cold]] void fail_at(size_t offset, std::string_view what) const {
    throw SyntaxError{offset, std::string(what)};
  }
  [[noreturn, gnu::noinline, gnu::cold]] void fail_expected(const Token& t,
                                                            std::string_view what) const {
    throw SyntaxError{t.begin, fmt::format("expected {}, found {}", what, lex_.describe(t))};
  }
  template <typename... Args>
  [[noreturn, gnu::noinline, gnu::cold]] void failf(const Token& t,
                                                    fmt::format_string<const Args&...> format,
                                                    const Args&... args) const {
    throw SyntaxError{t.begin, fmt::format(format, args...)};
  }
  template <typename... Args>
  [[noreturn, gnu::noinline, gnu::cold]] void failf_at(size_t offset,
                                                       fmt::format_string<const Args&...> format,
                                                       const Args&... args) const {
    throw SyntaxError{offset, fmt::format(format, args...)};
  }

  // Gives a second position inside a message, such as where an interpolation was opened, while the
  // thrown offset marks where the problem was found.
  std::string where(size_t offset) const {
    Position p = lex_.position_of(offset);
    return fmt::format("{}:{}", p.line, p.column);
  }

  // Newlines separate attributes and object items, but are plain space inside brackets,
  // parentheses and interpolations.
  class NewlineMode {
   public:
    // A stack is needed because modes nest: an object inside a list makes newlines count again,
    // and closing it must bring back the list's mode. Popping in the destructor covers early
    // returns and exceptions too.
    NewlineMode(Parser& p, bool skip) : p_(p) { p_.skip_newlines_.push_back(skip); }
    ~NewlineMode() { p_.skip_newlines_.pop_back(); }
    NewlineMode(const NewlineMode&) = delete;
    NewlineMode& operator=(const NewlineMode&) = delete;

   private:
    Parser& p_;
  };

  // Bounds the parser's own recursion.
  class Nesting {
   public:
    // Counts the levels open right now, unlike make(), which measures finished trees. When this
    // throws, the destructor does not run and the count stays raised, which has no effect because
    // the exception ends the parse.
    Nesting(Parser& p, size_t offset) : p_(p) {
      if (++p_.nesting_ > kMaxNesting) throw SyntaxError{offset, too_deep()};
    }
    ~Nesting() { --p_.nesting_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& p_;
  };

  // Wraps a value whose deepest child has child_depth levels. The check is needed besides Nesting
  // because a loop can grow the tree: `a + b + c` has depth 2 after the first operator and 3 after
  // the second, with no deeper recursion.
  template <typename T>
  Node make(T value, int child_depth, size_t offset) {
    int depth = child_depth + 1;
    if (depth > kMaxNesting) fail_at(offset, too_deep());
    return Node{Box<Expression>(Expression{std::move(value)}), depth};
  }

  // Hands over the expression and drops the depth, so the caller has to pass that depth on to
  // make() itself.
  static Box<Expression> box(Node&& n) { return std::move(n.expr); }

  // A leaf has no children, so its depth is 1 and it needs neither a check nor an offset to
  // report.
  template <typename T>
  static Node leaf(T value) {
    return Node{Box<Expression>(Expression{std::move(value)}), 1};
  }

  // ---- bodies ------------------------------------------------------------------------------

  Body parse_body(bool top) {
    // Newlines are significant in a body even when the surrounding mode skips them. A nested body
    // returns with its closing brace still unread, and parse_structure consumes it.
    NewlineMode mode(*this, false);
    Body body;
    while (true) {
      Token t = peek();
      if (t.kind == Tok::kNewline) {
        next();
        continue;
      }
      if (t.kind == Tok::kEof) {
        if (!top) fail(t, "expected '}' to close the block, found the end of the input");
        return body;
      }
      // At the top level a `}` is not accepted here and falls through to the error below.
      if (t.kind == Tok::kRBrace && !top) return body;
      if (t.kind != Tok::kIdent) {
        failf(t, "expected an attribute or a block, found {}", lex_.describe(t));
      }
      body.structures.push_back(parse_structure());
    }
  }

  // The end of the input counts as the end of a line, so the last line needs no newline. A `}`
  // does not count: in a block spread over lines, `a = 1 }` is an error.
  void expect_end_of_line(std::string_view after) {
    Token t = peek();
    if (t.kind == Tok::kNewline) {
      next();
    } else if (t.kind != Tok::kEof) {
      failf(t, "expected a newline after {}, found {}", after, lex_.describe(t));
    }
  }

  // The caller has already seen an identifier. The token after it decides: `=` makes an attribute,
  // anything else must be labels leading up to a `{`.
  Structure parse_structure() {
    Token name = next();
    Position pos = lex_.position_of(name.begin);
    std::string key(lex_.text(name));
    Token t = peek();
    if (t.kind == Tok::kAssign) {
      next();
      Node value = parse_expression();
      expect_end_of_line("the attribute's value");
      return Structure{Attribute{std::move(key), std::move(*value.expr), pos}};
    }
    Block block;
    block.identifier = std::move(key);
    block.pos = pos;
    while (true) {
      t = peek();
      if (t.kind == Tok::kIdent) {
        next();
        block.labels.push_back(
            BlockLabel{BlockLabel::Kind::kIdentifier, std::string(lex_.text(t))});
      } else if (t.kind == Tok::kQuote) {
        next();
        Node label = parse_quoted(t);
        const String* s = label.expr->get_if<String>();
        // parse_quoted returns a String just when the text had no interpolation or directive, so a
        // null pointer here means a real template.
        if (s == nullptr) fail(t, "a block label cannot hold interpolations or directives");
        block.labels.push_back(BlockLabel{BlockLabel::Kind::kString, s->value});
      } else if (t.kind == Tok::kLBrace) {
        break;
      } else {
        failf(t, "expected '=', a block label or '{{' after '{}', found {}", block.identifier,
              lex_.describe(t));
      }
    }
    Token open = next();
    // Nested blocks recurse through parse_body without passing parse_expression, so they need
    // their own guard.
    Nesting nesting(*this, open.begin);
    t = peek();
    if (t.kind == Tok::kNewline) {
      next();
      block.body = parse_body(/*top=*/false);
      expect(Tok::kRBrace, "'}'");
    } else if (t.kind != Tok::kRBrace) {
      // A one-line block: "name { attr = value }" with at most one attribute.
      if (t.kind != Tok::kIdent || peek_after(t).kind != Tok::kAssign) {
        // Looking two tokens ahead separates `{ a = 1 }` from `{ b {} }`: a nested block has to
        // start on a new line.
        failf(t, "expected a newline or a single attribute after '{{', found {}", lex_.describe(t));
      }
      Token attr = next();
      next();
      Node value = parse_expression();
      block.body.structures.push_back(Structure{Attribute{
          std::string(lex_.text(attr)), std::move(*value.expr), lex_.position_of(attr.begin)}});
      Token close = peek();
      if (close.kind != Tok::kRBrace) {
        failf(close,
              "expected '}}' to end the one-line block (it holds a single "
              "attribute), found {}",
              lex_.describe(close));
      }
      next();
    } else {
      // `name {}` on one line leaves the body empty.
      next();
    }
    // Blocks end their line as attributes do, so `a {} b {}` on one line is rejected.
    expect_end_of_line("the block");
    return Structure{std::move(block)};
  }

  // ---- expressions -------------------------------------------------------------------------

  // Each function on the recursive path keeps its common case small and hands the rest to an
  // out-of-line helper, so that one level of nesting costs little stack.
  [[gnu::noinline]] Node parse_expression() {
    // Brackets, calls, conditionals and interpolations come back through here, so one guard at
    // this point bounds their recursion.
    Token start = peek();
    Nesting nesting(*this, start.begin);
    Node cond = parse_binary();
    if (peek().kind != Tok::kQuestion) return cond;
    return parse_conditional(std::move(cond), start.begin);
  }

  // Both branches are full expressions, which makes chains group to the right: `a ? b : c ? d : e`
  // is `a ? b : (c ? d : e)`. The caller's Nesting is still held, so a long chain counts towards
  // the limit.
  [[gnu::noinline]] Node parse_conditional(Node cond, size_t offset) {
    next();  // ?
    Node yes = parse_expression();
    expect(Tok::kColon, "':' in the conditional");
    Node no = parse_expression();
    int depth = std::max({cond.depth, yes.depth, no.depth});
    return make(Conditional{box(std::move(cond)), box(std::move(yes)), box(std::move(no))}, depth,
                offset);
  }

  // Binary operators by operator precedence, with explicit stacks rather than one recursion per
  // precedence level, so that an operand nested in parentheses costs one level of the C++ stack.
  [[gnu::noinline]] Node parse_binary() {
    // Taken before the operand is parsed, since the cursor has moved on by the time an operator
    // shows up.
    size_t start = peek().begin;
    Node first = parse_unary();
    if (binary_precedence(peek().kind) < 0) return first;
    return parse_operations(std::move(first), start);
  }

  // At the top of the loop there is one operand more than there are operators, and starts runs
  // parallel to operands. For `a - b * c - d`, `*` (6) outranks the waiting `-` (5) and is pushed;
  // the second `-` then reduces `b * c` and, because equal precedence also reduces, the first `-`,
  // giving `((a - (b * c)) - d)`. Comparing with `>` would group `a - b - c` from the right.
  [[gnu::noinline]] Node parse_operations(Node first, size_t start) {
    struct Pending {
      Tok op;
      int precedence;
      size_t offset;  // of the left operand, where a too-deep error points
    };
    std::vector<Node> operands;
    std::vector<Pending> operators;
    std::vector<size_t> starts;  // offset of each operand
    // The right operand is on top, so it comes off first. starts loses just the right entry; the
    // one left is the left operand's offset, which is also where the combined operand begins.
    auto reduce = [&] {
      Pending p = operators.back();
      operators.pop_back();
      Node rhs = std::move(operands.back());
      operands.pop_back();
      starts.pop_back();
      Node lhs = std::move(operands.back());
      operands.pop_back();
      int depth = std::max(lhs.depth, rhs.depth);
      operands.push_back(
          make(BinaryOp{box(std::move(lhs)), binary_operator(p.op), box(std::move(rhs))}, depth,
               p.offset));
    };
    starts.push_back(start);
    operands.push_back(std::move(first));
    while (true) {
      Token op = peek();
      int precedence = binary_precedence(op.kind);
      if (precedence < 0) break;
      // Every binary operator is left-associative.
      while (!operators.empty() && operators.back().precedence >= precedence) reduce();
      next();
      // Read after the reductions above, so starts.back() is the beginning of the whole left side
      // and not of its last operand.
      operators.push_back(Pending{op.kind, precedence, starts.back()});
      starts.push_back(peek().begin);
      operands.push_back(parse_unary());
    }
    while (!operators.empty()) reduce();
    return std::move(operands.back());
  }

  // Unary operators bind tighter than binary ones and looser than postfix ones: `-a.b + c` negates
  // `a.b` and then adds `c`.
  [[gnu::noinline]] Node parse_unary() {
    Token t = peek();
    if (t.kind != Tok::kMinus && t.kind != Tok::kBang) return parse_postfix();
    return parse_unary_operation(t);
  }

  // The token is the caller's own copy, so it stays valid when next() and the recursion overwrite
  // the cache. `!!!a` recurses without going through parse_expression, hence the guard.
  [[gnu::noinline]] Node parse_unary_operation(const Token& t) {
    next();
    Nesting nesting(*this, t.begin);
    Node operand = parse_unary();
    if (t.kind == Tok::kMinus) {
      // A minus written before a literal makes a negative literal.
      if (const Number* n = operand.expr->get_if<Number>()) {
        if (const auto* u = std::get_if<std::uint64_t>(&n->value)) {
          // The magnitude 2^63 is one more than the largest int64_t, so it cannot be cast and then
          // negated; it maps straight to the minimum. Smaller values become signed integers (`-5`
          // is int64_t -5), larger ones fall back to a double, and zero stays unsigned.
          constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
          if (*u == 0) return operand;
          if (*u < kMinMagnitude) {
            return leaf(Number{-static_cast<std::int64_t>(*u)});
          }
          if (*u == kMinMagnitude) {
            return leaf(Number{std::numeric_limits<std::int64_t>::min()});
          }
          return leaf(Number{-static_cast<double>(*u)});
        }
        // signbit also recognises -0.0 as already negative. Signed integers and negative doubles
        // are not folded a second time, so `- -1` becomes a negation around the literal -1.
        if (const auto* d = std::get_if<double>(&n->value); d != nullptr && !std::signbit(*d)) {
          return leaf(Number{-*d});
        }
      }
    }
    // Reached for `!`, and for a minus before something other than a foldable literal, such as
    // `-a` or `-(1)`, where the operand is a Parenthesis.
    UnaryOperator op = t.kind == Tok::kMinus ? UnaryOperator::kNegate : UnaryOperator::kNot;
    int depth = operand.depth;
    return make(UnaryOp{op, box(std::move(operand))}, depth, t.begin);
  }

  // In a body the newline token ends the operand here, but inside brackets newlines are skipped,
  // so a `.name` on the next line continues it.
  [[gnu::noinline]] Node parse_postfix() {
    Token start = peek();
    Node base = parse_term();
    Tok next_kind = peek().kind;
    if (next_kind != Tok::kDot && next_kind != Tok::kLBrack) return base;
    return parse_traversal(std::move(base), start.begin);
  }

  // Operators go into one flat list, so `a.b.c.d` adds a single level however long it gets. Index
  // expressions are trees of their own and do count: `a[0]` has depth 2.
  [[gnu::noinline]] Node parse_traversal(Node base, size_t start) {
    std::vector<TraversalOperator> ops;
    int depth = base.depth;
    while (true) {
      Token t = peek();
      if (t.kind == Tok::kDot) {
        next();
        // Digits after the dot are read by hand and not as a number token, so that `a.0.1` means
        // index 0 and then index 1 instead of the number 0.1.
        if (pos_ < limit_ && src_[pos_] >= '0' && src_[pos_] <= '9') {
          size_t end = pos_;
          while (end < limit_ && src_[end] >= '0' && src_[end] <= '9') ++end;
          Number n = internal::decode_number(src_.substr(pos_, end - pos_));
          const auto* u = std::get_if<std::uint64_t>(&n.value);
          if (u == nullptr) fail_at(pos_, "index is too large");
          TraversalOperator op;
          op.kind = TraversalOperator::Kind::kLegacyIndex;
          op.legacy_index = *u;
          ops.push_back(std::move(op));
          pos_ = end;
          continue;
        }
        Token attr = next();
        TraversalOperator op;
        if (attr.kind == Tok::kStar) {
          op.kind = TraversalOperator::Kind::kAttrSplat;
        } else if (attr.kind == Tok::kIdent) {
          op.kind = TraversalOperator::Kind::kGetAttr;
          op.name = std::string(lex_.text(attr));
        } else {
          failf(attr, "expected an attribute name, an index or '*' after '.', found {}",
                lex_.describe(attr));
        }
        ops.push_back(std::move(op));
      } else if (t.kind == Tok::kLBrack) {
        next();
        // Lives until the end of this branch. The token after `]` is thus read in the outer mode,
        // where a newline may end the attribute.
        NewlineMode mode(*this, true);
        TraversalOperator op;
        Token star = peek();
        // A star counts as a splat just when `]` follows directly. Otherwise it goes to
        // parse_expression, which reports it as no valid start of an expression.
        if (star.kind == Tok::kStar && peek_after(star).kind == Tok::kRBrack) {
          next();
          next();
          op.kind = TraversalOperator::Kind::kFullSplat;
        } else {
          Node index = parse_expression();
          expect(Tok::kRBrack, "']' after the index");
          depth = std::max(depth, index.depth);
          op.kind = TraversalOperator::Kind::kIndex;
          op.index = box(std::move(index));
        }
        ops.push_back(std::move(op));
      } else {
        break;
      }
    }
    return make(Traversal{box(std::move(base)), std::move(ops)}, depth, start);
  }

  // Consumes the first token and lets it choose the form. The helpers get that token for the
  // offset in their errors and expect the cursor right behind it.
  [[gnu::noinline]] Node parse_term() {
    Token t = next();
    switch (t.kind) {
      case Tok::kNumber:
        return leaf(internal::decode_number(lex_.text(t)));
      case Tok::kIdent: {
        std::string_view word = lex_.text(t);
        // These three words are tested before the call syntax, so they cannot name a function or a
        // variable, though they can still be attribute names or bare object keys.
        if (word == "null") return leaf(Null{});
        if (word == "true") return leaf(Bool{true});
        if (word == "false") return leaf(Bool{false});
        Token after = peek();
        if (after.kind == Tok::kLParen || after.kind == Tok::kDoubleColon) return parse_call(t);
        return leaf(Variable{std::string(word)});
      }
      case Tok::kQuote:
        return parse_quoted(t);
      case Tok::kHeredoc:
        return parse_heredoc(t);
      case Tok::kLBrack:
        return parse_tuple(t);
      case Tok::kLBrace:
        return parse_object(t);
      case Tok::kLParen:
        return parse_parenthesis(t);
      default:
        failf(t, "expected an expression, found {}", lex_.describe(t));
    }
  }

  // `)` is consumed while newlines are skipped, but the token after it is scanned once the guard
  // is gone, so a newline there still ends the line. The parentheses stay in the tree and add one
  // level.
  [[gnu::noinline]] Node parse_parenthesis(const Token& open) {
    NewlineMode mode(*this, true);
    Node inner = parse_expression();
    expect(Tok::kRParen, "')'");
    int depth = inner.depth;
    return make(Parenthesis{box(std::move(inner))}, depth, open.begin);
  }

  // The last name read is the function; each `::` moves the previous one to the namespace.
  // `a::b::f` goes from name `a` to [a] and `b`, then to [a, b] and `f`.
  [[gnu::noinline]] Node parse_call(const Token& first) {
    FuncCall call;
    call.name = std::string(lex_.text(first));
    while (peek().kind == Tok::kDoubleColon) {
      next();
      Token part = expect(Tok::kIdent, "a function name after '::'");
      call.name_space.push_back(std::move(call.name));
      call.name = std::string(lex_.text(part));
    }
    expect(Tok::kLParen, "'(' after the function name");
    // Starts once `(` is consumed, so a newline between the name and the parenthesis is not
    // skipped on this call's account.
    NewlineMode mode(*this, true);
    // Without arguments this stays 0 and the call ends up with depth 1, the same as a leaf.
    int depth = 0;
    // Testing for `)` before each argument allows an empty list and a trailing comma, while `f(,)`
    // fails in parse_expression.
    while (peek().kind != Tok::kRParen) {
      Node arg = parse_expression();
      depth = std::max(depth, arg.depth);
      call.args.push_back(std::move(*arg.expr));
      Token sep = peek();
      if (sep.kind == Tok::kEllipsis) {
        next();
        call.expand_final = true;
        Token close = peek();
        if (close.kind != Tok::kRParen) {
          failf(close,
                "expected ')' after '...' (only the last argument can be "
                "expanded), found {}",
                lex_.describe(close));
        }
        break;
      }
      if (sep.kind == Tok::kComma) {
        next();
        continue;
      }
      if (sep.kind != Tok::kRParen) {
        failf(sep, "expected ',' or ')' in the arguments of {}(), found {}", call.name,
              lex_.describe(sep));
      }
    }
    next();
    return make(std::move(call), depth, first.begin);
  }

  // Looks ahead without consuming. Requiring a name after `for` keeps `[for]` a list with one
  // variable and `{for = 1}` an object with a key called `for`.
  bool at_for_intro() {
    Token t = peek();
    return is_keyword(t, "for") && peek_after(t).kind == Tok::kIdent;
  }

  // The newline mode is set before the lookahead, so `for` may stand on the line after `[`. A
  // trailing comma is accepted because the loop tests for `]` first.
  [[gnu::noinline]] Node parse_tuple(const Token& open) {
    NewlineMode mode(*this, true);
    if (at_for_intro()) return parse_for(open, /*object=*/false);
    Array array;
    int depth = 0;
    while (peek().kind != Tok::kRBrack) {
      Node element = parse_expression();
      depth = std::max(depth, element.depth);
      array.elements.push_back(std::move(*element.expr));
      Token sep = peek();
      if (sep.kind == Tok::kComma) {
        next();
      } else if (sep.kind != Tok::kRBrack) {
        failf(sep, "expected ',' or ']' in the list, found {}", lex_.describe(sep));
      }
    }
    next();
    return make(std::move(array), depth, open.begin);
  }

  [[gnu::noinline]] Node parse_object(const Token& open) {
    {
      // Skips newlines just for the lookahead, so `for` may start on the line after `{`. Nothing
      // has been consumed if it is a plain object, and the same position is scanned again with
      // newlines significant, as object items need.
      NewlineMode probe(*this, true);
      if (at_for_intro()) return parse_for(open, /*object=*/true);
    }
    NewlineMode mode(*this, false);
    Object object;
    int depth = 0;
    while (true) {
      Token t = peek();
      if (t.kind == Tok::kNewline) {
        next();
        continue;
      }
      if (t.kind == Tok::kRBrace) break;
      if (t.kind == Tok::kEof) {
        fail(t, "expected '}' to close the object, found the end of the input");
      }
      ObjectItem item;
      // One token of lookahead separates a bare key from an expression: in `a = 1` the key is the
      // name `a`, while `"a" = 1`, `(a) = 1` and `a.b = 1` go through parse_expression. kEof just
      // means that no identifier is there.
      Tok after = t.kind == Tok::kIdent ? peek_after(t).kind : Tok::kEof;
      if (after == Tok::kAssign || after == Tok::kColon) {
        next();
        item.key.value = std::string(lex_.text(t));
      } else {
        Node key = parse_expression();
        depth = std::max(depth, key.depth);
        item.key.value = box(std::move(key));
      }
      Token assign = peek();
      if (assign.kind != Tok::kAssign && assign.kind != Tok::kColon) {
        failf(assign, "expected '=' or ':' after the object key, found {}", lex_.describe(assign));
      }
      next();
      Node value = parse_expression();
      depth = std::max(depth, value.depth);
      item.value = std::move(*value.expr);
      object.items.push_back(std::move(item));
      Token sep = peek();
      // One separator is taken here, and newlines after it are skipped at the top of the loop, so
      // a comma at the end of a line works. A `}` stays unread, and the top of the loop stops on
      // it.
      if (sep.kind == Tok::kComma || sep.kind == Tok::kNewline) {
        next();
      } else if (sep.kind == Tok::kEof) {
        fail(sep, "expected '}' to close the object, found the end of the input");
      } else if (sep.kind != Tok::kRBrace) {
        failf(sep, "expected ',', a newline or '}}' after the object item, found {}",
              lex_.describe(sep));
      }
    }
    next();
    return make(std::move(object), depth, open.begin);
  }

  // After "[" or "{", at the "for" keyword.
  [[gnu::noinline]] Node parse_for(const Token& open, bool object) {
    NewlineMode mode(*this, true);
    next();  // for
    std::string key_var;
    // at_for_intro has already checked that this token is a name, so it is taken without expect().
    std::string value_var(lex_.text(next()));
    if (peek().kind == Tok::kComma) {
      next();
      // With a single name that name is the value. A comma shows that the first name was the key,
      // so it moves over; otherwise key_var stays empty.
      key_var = std::move(value_var);
      value_var = std::string(lex_.text(expect(Tok::kIdent, "a name after ','")));
    }
    Token in = peek();
    if (!is_keyword(in, "in")) {
      failf(in, "expected 'in' in the for expression, found {}", lex_.describe(in));
    }
    next();
    Node collection = parse_expression();
    expect(Tok::kColon, "':' after the for expression's collection");
    std::optional<Node> key;
    // For a list this is the result. For an object it turns out to be the key, and is moved to key
    // once `=>` is seen.
    Node value = parse_expression();
    bool grouping = false;
    if (object) {
      expect(Tok::kFatArrow, "'=>' after the key of an object for expression");
      key = std::move(value);
      value = parse_expression();
      if (peek().kind == Tok::kEllipsis) {
        next();
        grouping = true;
      }
    }
    std::optional<Node> condition;
    if (is_keyword(peek(), "if")) {
      next();
      condition = parse_expression();
    }
    expect(object ? Tok::kRBrace : Tok::kRBrack,
           object ? "'}' to end the for expression" : "']' to end the for expression");
    int depth = std::max({collection.depth, value.depth, depth_of(key), depth_of(condition)});
    ForExpr expr{.key_var = std::move(key_var),
                 .value_var = std::move(value_var),
                 .collection = box(std::move(collection)),
                 .key_expr = std::nullopt,
                 .value_expr = box(std::move(value)),
                 .grouping = grouping,
                 .condition = std::nullopt};
    // These two may be missing, so they start as nullopt and are filled just when they were
    // parsed.
    if (key) expr.key_expr = box(std::move(*key));
    if (condition) expr.condition = box(std::move(*condition));
    return make(std::move(expr), depth, open.begin);
  }

  // ---- templates ---------------------------------------------------------------------------

  // Scans template characters from pos_ up to its end: the closing quote of a quoted template, or
  // limit_ for a heredoc (whose lines the caller has already delimited).
  struct TemplateScan {
    std::vector<TemplatePart> parts;
    // Deepest expression found in the parts; 0 for pure text.
    int depth = 0;
    bool plain = true;  // no interpolation, no directive
  };

  // An "if" or "for" directive waiting for its "endif" or "endfor".
  struct OpenDirective {
    TemplateDirective::Kind kind;
    size_t offset;
    // Lets a second `else` for the same `if` be refused.
    bool seen_else;
  };

  // Directives must pair up within their template.
  void track_directive(const TemplateDirective& d, size_t offset,
                       std::vector<OpenDirective>& open) const {
    using K = TemplateDirective::Kind;
    // Directives must nest, so a closing tag is compared with the innermost open one: `%{ if a }%{
    // for x in y }%{ endif }` fails at `endif`, because the `for` is on top of the stack.
    switch (d.kind) {
      case K::kIf:
      case K::kFor:
        open.push_back({d.kind, offset, false});
        return;
      case K::kElse:
        if (open.empty() || open.back().kind != K::kIf || open.back().seen_else) {
          fail_at(offset, "'%{ else }' without a matching '%{ if }'");
        }
        open.back().seen_else = true;
        return;
      case K::kEndIf:
        if (open.empty() || open.back().kind != K::kIf) {
          fail_at(offset, "'%{ endif }' without a matching '%{ if }'");
        }
        open.pop_back();
        return;
      case K::kEndFor:
        if (open.empty() || open.back().kind != K::kFor) {
          fail_at(offset, "'%{ endfor }' without a matching '%{ for }'");
        }
        open.pop_back();
        return;
    }
  }

  // Walks characters and not tokens, since spaces, newlines and comment signs are content here;
  // the lexer takes over just between `${` or `%{` and its `}`. On return the cursor is behind the
  // closing quote, or at limit_ for a heredoc.
  [[gnu::noinline]] TemplateScan scan_template(const Token& open, bool quoted, size_t indent) {
    TemplateScan scan;
    std::string literal;
    std::vector<OpenDirective> open_directives;
    // Plain text and decoded escapes gather in literal and become one part at the next
    // interpolation or at the end. Empty text adds no part, so a plain template has at most one,
    // which parse_quoted relies on.
    auto flush = [&] {
      if (!literal.empty()) {
        TemplatePart part;
        part.kind = TemplatePart::Kind::kLiteral;
        part.text = std::move(literal);
        scan.parts.push_back(std::move(part));
        // A moved-from string has no guaranteed content, so it is emptied before text is added to
        // it again.
        literal.clear();
      }
    };
    bool line_start = !quoted;
    while (true) {
      // Removes up to indent blanks. A shorter line of blanks loses what it has, and the loop
      // stops at its newline.
      if (line_start && indent > 0) {
        size_t skipped = 0;
        while (skipped < indent && pos_ < limit_ && (src_[pos_] == ' ' || src_[pos_] == '\t')) {
          ++pos_;
          ++skipped;
        }
      }
      line_start = false;
      if (pos_ >= limit_) {
        if (quoted) fail(open, "unterminated string: no closing '\"'");
        break;
      }
      char c = src_[pos_];
      // Answers NUL beyond the limit, so lookahead cannot run from a heredoc's body into its
      // marker line.
      auto at = [&](size_t k) -> char { return pos_ + k < limit_ ? src_[pos_ + k] : '\0'; };
      if (quoted && c == '"') {
        ++pos_;
        break;
      }
      if (quoted && c == '\n') {
        fail_at(pos_, "unterminated string: a quoted string cannot span lines (use a heredoc)");
      }
      // Heredocs have no backslash escapes: there `\n` remains two characters.
      if (quoted && c == '\\') {
        decode_escape(literal);
        continue;
      }
      // Must be tested before the interpolation case. In `$${a}` the first `$` would otherwise be
      // plain text and the second would open an interpolation; taking three characters leaves `a}`
      // as text.
      if ((c == '$' || c == '%') && at(1) == c && at(2) == '{') {
        // "$${" and "%%{" stand for the literal sequences.
        literal.push_back(c);
        literal.push_back('{');
        pos_ += 3;
        continue;
      }
      if ((c == '$' || c == '%') && at(1) == '{') {
        flush();
        scan.plain = false;
        TemplatePart part = c == '$' ? scan_interpolation(scan.depth) : scan_directive(scan.depth);
        if (part.kind == TemplatePart::Kind::kDirective) {
          // The cursor is already behind the tag, and text holds the tag's whole source, so
          // subtracting its length gives the offset of the `%`. This has to run before part is
          // moved away.
          track_directive(*part.directive, pos_ - part.text.size(), open_directives);
        }
        scan.parts.push_back(std::move(part));
        continue;
      }
      if (c == '\n') line_start = true;
      literal.push_back(c);
      ++pos_;
    }
    if (!open_directives.empty()) {
      // The innermost unclosed directive is the one reported.
      const OpenDirective& d = open_directives.back();
      fail_at(d.offset, d.kind == TemplateDirective::Kind::kIf
                            ? "'%{ if }' without a matching '%{ endif }'"
                            : "'%{ for }' without a matching '%{ endfor }'");
    }
    flush();
    return scan;
  }

  // Starts at the backslash and leaves the cursor behind the escape, with the decoded bytes
  // appended to out. What the switch does not handle ends in an error.
  void decode_escape(std::string& out) {
    size_t start = pos_;
    char e = pos_ + 1 < limit_ ? src_[pos_ + 1] : '\0';
    pos_ += 2;
    switch (e) {
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case '"':
        out.push_back('"');
        return;
      case '\\':
        out.push_back('\\');
        return;
      case 'u':
      case 'U': {
        size_t digits = e == 'u' ? 4 : 8;
        char32_t cp = 0;
        for (size_t i = 0; i < digits; ++i) {
          int v = pos_ < limit_ ? hex_value(src_[pos_]) : -1;
          if (v < 0) {
            failf_at(start, "invalid escape: '\\{}' takes {} hexadecimal digits", e, digits);
          }
          cp = cp * 16 + static_cast<char32_t>(v);
          ++pos_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          failf_at(start, "invalid escape: U+{:04X} is not a Unicode scalar value",
                   static_cast<std::uint32_t>(cp));
        }
        internal::append_utf8(out, cp);
        return;
      }
      default:
        break;
    }
    if (e == '\0' || e == '\n') fail_at(start, "invalid escape: '\\' at the end of the line");
    // The lead byte gives the length of a UTF-8 character, so the message quotes it whole: 0xE2
    // means three bytes. Cutting it short would put invalid UTF-8 in the error.
    size_t len = 1;
    auto b = static_cast<unsigned char>(e);
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    failf_at(start, "invalid escape sequence '\\{}'", src_.substr(start + 1, len));
  }

  // At "${": the interpolation up to its closing "}".
  [[gnu::noinline]] TemplatePart scan_interpolation(int& depth) {
    size_t begin = pos_;
    TemplatePart part;
    part.kind = TemplatePart::Kind::kInterpolation;
    pos_ += 2;
    // Checked on the raw character before tokens are read. The strip flags are recorded for later
    // use; neighbouring text is left untrimmed here.
    if (pos_ < limit_ && src_[pos_] == '~') {
      part.strip_left = true;
      ++pos_;
    }
    NewlineMode mode(*this, true);
    Node expr = parse_expression();
    depth = std::max(depth, expr.depth);
    part.expression = box(std::move(expr));
    // Has to come before the text is copied, because it moves the cursor past the `}` that belongs
    // to it.
    part.strip_right = close_template_sequence(begin, "interpolation");
    part.text = std::string(src_.substr(begin, pos_ - begin));
    return part;
  }

  // At "%{": one directive tag up to its closing "}".
  [[gnu::noinline]] TemplatePart scan_directive(int& depth) {
    // One tag makes one part. The text between an `if` and its `endif` stays in the same flat list
    // of parts; the tags are checked for pairing but not built into a tree.
    size_t begin = pos_;
    TemplatePart part;
    part.kind = TemplatePart::Kind::kDirective;
    pos_ += 2;
    if (pos_ < limit_ && src_[pos_] == '~') {
      part.strip_left = true;
      ++pos_;
    }
    NewlineMode mode(*this, true);
    Token word = next();
    TemplateDirective d;
    using K = TemplateDirective::Kind;
    std::string_view w = word.kind == Tok::kIdent ? lex_.text(word) : std::string_view();
    if (w == "if") {
      d.kind = K::kIf;
      Node cond = parse_expression();
      depth = std::max(depth, cond.depth);
      d.expression = box(std::move(cond));
    } else if (w == "else") {
      d.kind = K::kElse;
    } else if (w == "endif") {
      d.kind = K::kEndIf;
    } else if (w == "endfor") {
      d.kind = K::kEndFor;
    } else if (w == "for") {
      d.kind = K::kFor;
      d.value_var = std::string(lex_.text(expect(Tok::kIdent, "a name after 'for'")));
      if (peek().kind == Tok::kComma) {
        next();
        d.key_var = std::move(d.value_var);
        d.value_var = std::string(lex_.text(expect(Tok::kIdent, "a name after ','")));
      }
      Token in = peek();
      if (!is_keyword(in, "in")) {
        failf(in, "expected 'in' in the for directive, found {}", lex_.describe(in));
      }
      next();
      Node collection = parse_expression();
      depth = std::max(depth, collection.depth);
      d.expression = box(std::move(collection));
    } else {
      failf(word,
            "expected 'if', 'else', 'endif', 'for' or 'endfor' after '%{{', "
            "found {}",
            lex_.describe(word));
    }
    part.directive = std::move(d);
    part.strip_right = close_template_sequence(begin, "directive");
    part.text = std::string(src_.substr(begin, pos_ - begin));
    return part;
  }

  // Consumes an optional "~" and the "}" closing an interpolation or directive; returns whether the
  // "~" was there.
  bool close_template_sequence(size_t begin, std::string_view what) {
    bool strip = false;
    if (peek().kind == Tok::kTilde) {
      next();
      strip = true;
    }
    Token close = peek();
    if (close.kind != Tok::kRBrace) {
      failf(close, "expected '}}' to close the {} opened at {}, found {}", what, where(begin),
            lex_.describe(close));
    }
    next();
    return strip;
  }

  // After the opening quote.
  [[gnu::noinline]] Node parse_quoted(const Token& open) {
    // The cursor is just behind the opening quote, so this is where the source text begins.
    size_t begin = pos_;
    TemplateScan scan = scan_template(open, /*quoted=*/true, 0);
    if (scan.plain) {
      // A plain scan yields no part for `""` and one part otherwise, so reading parts[0] covers
      // the whole value.
      std::string value = scan.parts.empty() ? std::string() : std::move(scan.parts[0].text);
      return leaf(String{std::move(value)});
    }
    TemplateExpr tmpl;
    tmpl.form = TemplateExpr::Form::kQuoted;
    // Leaves out the closing quote, which has already been consumed. Escapes stay as written here,
    // while the parts hold the decoded text.
    tmpl.source = std::string(src_.substr(begin, pos_ - 1 - begin));
    tmpl.parts = std::move(scan.parts);
    return make(std::move(tmpl), scan.depth, open.begin);
  }

  // After "<<EOF" or "<<-EOF".
  [[gnu::noinline]] Node parse_heredoc(const Token& open) {
    // Works in two passes: the first finds the marker line and the smallest indentation, the
    // second scans the body as a template with the limit set to its end. The token's text includes
    // `<<`, which is dropped here.
    std::string_view marker_text = lex_.text(open).substr(2);
    bool indented = !marker_text.empty() && marker_text[0] == '-';
    if (indented) marker_text.remove_prefix(1);
    size_t p = pos_;
    if (p < limit_ && src_[p] == '\r') ++p;
    if (p >= limit_ || src_[p] != '\n') {
      fail_at(pos_, "expected a newline after the heredoc marker");
    }
    const size_t body_begin = p + 1;

    // The template ends before the first line holding only the marker (indentation allowed).
    size_t body_end = std::string_view::npos;
    size_t after = 0;
    size_t min_indent = std::numeric_limits<size_t>::max();
    for (size_t line = body_begin; line <= limit_;) {
      // The search is cut at limit_ and not at the end of the source, so a heredoc inside another
      // heredoc's interpolation cannot find its marker outside the enclosing body. A last line
      // without a newline ends at the limit.
      size_t eol = src_.substr(0, limit_).find('\n', line);
      if (eol == std::string_view::npos) eol = limit_;
      std::string_view text = src_.substr(line, eol - line);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      size_t lead = text.find_first_not_of(" \t");
      if (lead != std::string_view::npos && text.substr(lead) == marker_text) {
        // The body stops where the marker's line starts, so it keeps the newline before it. The
        // cursor later resumes at the newline after the marker and not behind it, because
        // expect_end_of_line needs that token.
        body_end = line;
        after = eol;
        break;
      }
      // Blank lines do not count, and the marker's line has already left the loop. With lines
      // indented by 4 and 2, `<<-` removes 2 from both, leaving 2 and 0.
      if (lead != std::string_view::npos) min_indent = std::min(min_indent, lead);
      if (eol >= limit_) break;
      line = eol + 1;
    }
    if (body_end == std::string_view::npos) {
      failf(open, "unterminated heredoc: no line holding only '{}'", marker_text);
    }
    // Plain `<<` keeps the indentation. The untouched maximum means that no line had content, so
    // there is nothing to measure.
    if (!indented || min_indent == std::numeric_limits<size_t>::max()) min_indent = 0;

    // Narrowing the limit makes the template, and any expression inside it, treat the body's end
    // as the end of the input. It must be restored before the cursor moves on, or the rest of the
    // text would be out of reach.
    size_t saved_limit = limit_;
    limit_ = body_end;
    pos_ = body_begin;
    TemplateScan scan = scan_template(open, /*quoted=*/false, min_indent);
    limit_ = saved_limit;
    pos_ = after;

    TemplateExpr tmpl;
    tmpl.form = TemplateExpr::Form::kHeredoc;
    // The source keeps its indentation; just the parts have it removed.
    tmpl.source = std::string(src_.substr(body_begin, body_end - body_begin));
    tmpl.parts = std::move(scan.parts);
    tmpl.heredoc_marker = std::string(marker_text);
    tmpl.heredoc_indented = indented;
    return make(std::move(tmpl), scan.depth, open.begin);
  }

  Lexer lex_;
  std::string_view src_;
  size_t pos_ = 0;
  // End of what may be scanned: the size of src_, or the end of the body while a heredoc is being
  // read.
  size_t limit_;
  int nesting_ = 0;
  // The innermost mode is at the back; an empty stack means newlines are significant.
  std::vector<bool> skip_newlines_;

  bool cache_valid_ = false;
  size_t cache_pos_ = 0;
  size_t cache_limit_ = 0;
  bool cache_skip_ = false;
  Token cache_;
};

}  // namespace

Result<Body> parse(std::string_view text) {
  size_t bad = internal::first_invalid_utf8(text);
  // Checked up front, so the parser can cut characters by their lead byte and copy source text
  // without testing it again.
  if (bad != std::string_view::npos) {
    Position p = Lexer(text).position_of(bad);
    return Error(ErrorKind::kParse, fmt::format("{}:{}: invalid UTF-8", p.line, p.column));
  }
  // Declared outside the try block because the handler needs it to turn an offset into a line and
  // column.
  Parser parser(text);
  try {
    return parser.parse_document();
  } catch (const SyntaxError& e) {
    Position p = parser.position_of(e.offset);
    return Error(ErrorKind::kParse, fmt::format("{}:{}: {}", p.line, p.column, e.what));
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to stand before the general one to
    // be reached.
    return Error("out of memory while parsing HCL");
  } catch (const std::exception& e) {
    return Error(fmt::format("HCL parser failure: {}", e.what()));
  }
}

}  // namespace kelvra::platform::hcl
